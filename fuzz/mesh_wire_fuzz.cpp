// Feeds arbitrary bytes to the mesh envelope reader, as every relay does with what its links deliver.
// A frame is refused only by a format error; an envelope it accepts must encode to a frame that reads
// back to the same body bytes, never carries a local entry, and fails verification quietly. The body
// text is then read as the router reads it, and its profile as the router reads a sender.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "core/errors.h"
#include "mesh/mesh_wire.h"
#include "identity/peer_profile.h"
#include "core/value_json.h"

using namespace zorim;

namespace {

[[noreturn]] void fault(const char *what) {
    std::fprintf(stderr, "mesh envelope fault: %s\n", what);
    std::abort();
}

const Value *text(const Map &map, std::string_view key) {
    const Value *value = map.find(key);
    return value != nullptr && value->isText() ? value : nullptr;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    Map envelope;
    try {
        envelope = MeshWire::decode(ByteView(data, size));
    } catch (const FormatError &) {
        return 0; // refusing is always allowed
    }
    const Value *body = text(envelope, "body");
    const Value *canonical = text(envelope, "_canonicalBody");
    if (body == nullptr || canonical == nullptr) fault("accepted envelope without its body");

    // Keys that a profile could hold: verification must answer, never throw.
    const Map keys{{"signing", "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo="}};
    (void)MeshWire::verify(envelope, keys);

    Bytes again;
    try {
        again = MeshWire::encode(envelope);
    } catch (const FormatError &e) {
        fault(e.what());
    }
    Map back;
    try {
        back = MeshWire::decode(again);
    } catch (const FormatError &e) {
        fault(e.what());
    }
    const Value *backCanonical = text(back, "_canonicalBody");
    if (backCanonical == nullptr || backCanonical->asText() != canonical->asText()) fault("body bytes changed");
    for (const auto &[key, value] : back) {
        if (MeshWire::isLocalKey(key) && key != "_canonicalBody" && key != "_wireType") fault("local key travelled");
    }

    try {
        const Map parsed = parseJsonObject(body->asText(), "Invalid mesh body");
        if (const Value *profile = parsed.find("profile"); profile != nullptr && profile->isMap()) {
            (void)PeerProfile::fromJson(profile->asMap());
        }
    } catch (const FormatError &) {
    }
    return 0;
}
