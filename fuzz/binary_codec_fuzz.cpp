// Feeds arbitrary bytes to the frame reader and the map decoder. A map that decodes must encode again
// (unless its texts outgrew the size limit) and decode to the same entries; the re-encoded bytes are
// then a fixed point. The bytes may differ from the input: the reader accepts a few forms the writer
// never produces.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/binary_codec.h"

using namespace zorim;

namespace {

bool sameValue(const Value &a, const Value &b);

// Entry order may change on re-encoding (a text key "version" travels as code 0), so compare by key.
bool sameMap(const Map &a, const Map &b) {
    if (a.size() != b.size()) return false;
    for (const auto &[key, value] : a) {
        const Value *other = b.find(key);
        if (other == nullptr || !sameValue(value, *other)) return false;
    }
    return true;
}

bool sameValue(const Value &a, const Value &b) {
    if (const Map *m = a.ifMap()) return b.isMap() && sameMap(*m, b.asMap());
    if (const List *l = a.ifList()) {
        if (!b.isList() || l->size() != b.asList().size()) return false;
        for (std::size_t i = 0; i < l->size(); ++i) {
            if (!sameValue((*l)[i], b.asList()[i])) return false;
        }
        return true;
    }
    return a == b;
}

[[noreturn]] void fault(const char *what) {
    std::fprintf(stderr, "binary codec fault: %s\n", what);
    std::abort();
}

void checkMapRoundTrip(ByteView bytes) {
    Map map;
    try {
        map = BinaryCodec::decodeMap(bytes);
    } catch (const FormatError &) {
        return; // refusing is always allowed
    }
    Bytes again;
    try {
        again = BinaryCodec::encodeMap(map);
    } catch (const FormatError &e) {
        // Tagged bytes read as base64 texts inside lists stay texts, a third larger.
        if (std::strcmp(e.what(), "CBOR packet too large") == 0) return;
        fault(e.what());
    }
    Map back;
    try {
        back = BinaryCodec::decodeMap(again);
    } catch (const FormatError &e) {
        fault(e.what());
    }
    if (!sameMap(map, back)) fault("re-encoded map decodes to other entries");
    if (BinaryCodec::encodeMap(back) != again) fault("canonical encoding is not a fixed point");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const ByteView input(data, size);
    checkMapRoundTrip(input);
    try {
        const auto parsed = BinaryCodec::parse(input);
        if (parsed.payload.data() != data + BinaryCodec::kHeaderSize) fault("payload is not a view of the input");
        if (BinaryCodec::frame(parsed.kind, parsed.payload) != Bytes(input.begin(), input.end())) {
            fault("frame does not rebuild the parsed bytes");
        }
        checkMapRoundTrip(parsed.payload);
    } catch (const FormatError &) {
    }
    return 0;
}
