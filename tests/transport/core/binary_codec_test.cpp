/*
 * Tests BinaryCodec framing (frame, parse, isBinary) and its packing of maps into canonical CBOR
 * (encodeMap, decodeMap and the _pack, _unpack and _ids helpers), plus the error messages of both
 * layers. Expected bytes are written as hex built with h, withText and concat, and compared as hex
 * through hexOf. Each map case is checked both ways: exact encoded bytes, and sameEntries after
 * decoding. The failure table pairs every input with the operation it goes through and checks the
 * exception type and the exact message. Cases sent to CanonicalCbor test the CBOR layer alone;
 * those sent to decodeMap test the field rules built on it.
 */
#include "core/binary_codec.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>

#include "core/canonical_cbor.h"
#include "core/encoding.h"
#include "spaced_hex.h"

using namespace zorim;
using zorim::test::h;

namespace {

std::string hexOf(ByteView bytes) { return hexEncode(bytes); }

// Lets expected bytes hold readable text between hex pieces; the suffix may be left empty.
Bytes withText(std::string_view prefixHex, std::string_view text, std::string_view suffixHex = "") {
    return concat({h(prefixHex), asBytes(text), h(suffixHex)});
}

// 64 lower-case hex digits, the id form that packing sends as 32 bytes.
const std::string kLowerId = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// Wraps the value in levels single-element lists; nestedLists(17, 0) is seventeen lists deep,
// which the failure table expects to exceed the complexity limit.
CborValue nestedLists(int levels, CborValue innermost) {
    CborValue value = std::move(innermost);
    for (int i = 0; i < levels; ++i) value = CborValue(CborList{std::move(value)});
    return value;
}

TEST(BinaryCodecTest, FrameWritesHeaderAndParseGivesAViewOfThePayload) {
    EXPECT_EQ(hexOf(BinaryCodec::frame(6, {})), "5a54040600000000");

    const Bytes payload = h("a2 00 04 01 64 64 61 74 61");
    const Bytes framed = BinaryCodec::frame(BinaryCodec::kMeshEnvelope, payload);
    EXPECT_EQ(hexOf(framed), "5a54040400000009" + hexOf(payload));
    const auto parsed = BinaryCodec::parse(framed);
    EXPECT_EQ(parsed.kind, 4);
    // parse returns a view into framed rather than a copy, so framed must outlive parsed.
    EXPECT_EQ(parsed.payload.data(), framed.data() + 8); // no copy
    EXPECT_EQ(Bytes(parsed.payload.begin(), parsed.payload.end()), payload);

    // A zero-length payload parses to an empty view.
    const auto empty = BinaryCodec::parse(BinaryCodec::frame(1, {}));
    EXPECT_EQ(empty.kind, 1);
    EXPECT_TRUE(empty.payload.empty());

    // The largest frame: any kind up to 255 and a 65535-byte payload.
    const Bytes largest(65535, 0xAB);
    const Bytes big = BinaryCodec::frame(255, largest);
    EXPECT_EQ(hexOf(ByteView(big).first(8)), "5a5404ff0000ffff");
    const auto bigParsed = BinaryCodec::parse(big);
    EXPECT_EQ(bigParsed.kind, 255);
    EXPECT_EQ(bigParsed.payload.size(), 65535u);
}

TEST(BinaryCodecTest, IsBinaryLooksOnlyAtTheMagic) {
    // Only the first two bytes are compared, case-sensitively; one byte or none is not binary.
    EXPECT_TRUE(BinaryCodec::isBinary(toBytes("ZT")));
    EXPECT_TRUE(BinaryCodec::isBinary(toBytes("ZTanything")));
    EXPECT_FALSE(BinaryCodec::isBinary(toBytes("Z")));
    EXPECT_FALSE(BinaryCodec::isBinary(toBytes("zt")));
    EXPECT_FALSE(BinaryCodec::isBinary(toBytes("{\"type\":1}")));
    EXPECT_FALSE(BinaryCodec::isBinary({}));
}

TEST(BinaryCodecTest, WorkedExamplesAreByteExact) {
    struct Example {
        Map map;
        std::string hex;
    };
    // The last example inserts "zz" before "b", so its bytes check that output does not follow
    // insertion order.
    const Example examples[] = {
        {{{"version", 4}, {"kind", "data"}}, "a20004016464617461"},
        {{{"id", kLowerId}}, "a102d75820" + kLowerId},
        {{{"signature", "AAEC"}}, "a11824d643000102"},
        {{{"zz", 1}, {"b", 2}}, "a2616202627a7a01"},
    };
    for (const auto &example : examples) {
        const Bytes encoded = BinaryCodec::encodeMap(example.map);
        EXPECT_EQ(hexOf(encoded), example.hex) << debugString(example.map);
        EXPECT_TRUE(BinaryCodec::decodeMap(encoded).sameEntries(example.map)) << example.hex;
    }
}

TEST(BinaryCodecTest, PackingTurnsOnlyCanonicalFieldTextsIntoBytes) {
    struct Case {
        const char *what;
        Map map;
        std::string hex;
    };
    const std::string upperId = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
    // Only keys that name byte fields pack their texts into bytes, and only when the text is in
    // the exact canonical form; each what string names the rule a case covers.
    const Case cases[] = {
        {"lower-case id travels as 32 bytes", {{"to", kLowerId}}, "a10cd75820" + kLowerId},
        {"upper-case id stays a text", {{"id", upperId}}, "a1027840" + hexOf(asBytes(upperId))},
        {"63 digits stay a text", {{"id", kLowerId.substr(1)}}, "a102783f" + hexOf(asBytes(kLowerId.substr(1)))},
        {"id pattern under a plain key stays a text", {{"name", kLowerId}}, "a1077840" + hexOf(asBytes(kLowerId))},
        {"base64 under a plain key stays a text", {{"text", "AAEC"}}, "a1136441414543"},
        {"URL-safe base64 stays a text", {{"signature", "-_8="}}, "a11824642d5f383d"},
        {"base64 without padding stays a text", {{"key", "AAE"}}, "a1182863414145"},
        {"base64 with nonzero trailing bits stays a text", {{"key", "AB=="}}, "a118286441423d3d"},
        {"the empty text is tag 22 over no bytes", {{"nonce", ""}}, "a10ed640"},
        {"texts in lists stay texts", {{"data", List{"AAEC"}}}, "a10f816441414543"},
        {"byte arrays stay byte arrays", {{"data", Bytes{1, 2}}, {"x", Bytes{}}}, "a20f420102617840"},
        {"nested maps use the key table", {{"body", Map{{"kind", "x"}, {"proof", "AA=="}}}}, "a11823a2016178181ed64100"},
        {"integral doubles travel as integers", {{"age", 2.0}, {"reach", -0.0}}, "a2080212" "00"},
        {"other keys stay texts", {{"#3", true}, {"Version", nullptr}}, "a2622333f56756657273696f6ef6"},
    };
    for (const auto &c : cases) {
        const Bytes encoded = BinaryCodec::encodeMap(c.map);
        EXPECT_EQ(hexOf(encoded), c.hex) << c.what;
        // Whatever travels as bytes comes back as the same text.
        Map expected = c.map;
        // Integral doubles decode as integers, so the expected map converts them first: 2.0
        // becomes 2 and -0.0 becomes 0.
        for (auto &[key, value] : expected) {
            if (value.isDouble()) value = static_cast<std::int64_t>(value.asNumber());
        }
        EXPECT_TRUE(BinaryCodec::decodeMap(encoded).sameEntries(expected)) << c.what;
    }
}

TEST(BinaryCodecTest, DecodedMapsStandInEncodedKeyOrder) {
    const Map map = {{"zorimReceipt", true}, {"long text key", 1}, {"z", 2},
                     {"kind", "data"},       {"version", 4},      {"body", Map{{"to", kLowerId}, {"id", kLowerId}}}};
    // Decoding yields entries in encoded order, not in the order the map was built.
    const Map decoded = BinaryCodec::decodeMap(BinaryCodec::encodeMap(map));
    std::vector<std::string> keys;
    for (const auto &[key, value] : decoded) keys.push_back(key);
    // Codes 0..23 first, then two-byte keys (codes 24..73, then one-letter texts), then longer texts.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "kind", "body", "zorimReceipt", "z", "long text key"}));
    EXPECT_TRUE(decoded.sameEntries(map));
    // The nested map is reordered too: "to" was inserted first, but "id" comes back first.
    const Map &body = decoded.at("body").asMap();
    EXPECT_EQ(body.entries()[0].first, "id");
    EXPECT_EQ(body.entries()[1].first, "to");
}

TEST(BinaryCodecTest, ReaderAcceptsFormsTheWriterNeverProduces) {
    struct Case {
        const char *what;
        Bytes bytes;
        Map expected;
    };
    const Case cases[] = {
        {"integer key above the table", h("a1 18 4a 01"), {{"#74", 1}}},
        {"text key equal to a table name", withText("a1 67", "version", "04"), {{"version", 4}}},
        {"tags in a list judged by the list's key",
         concat({h("a1 0c 82 d7 58 20"), h(kLowerId), h("d7 58 20"), h(kLowerId)}),
         {{"to", List{kLowerId, kLowerId}}}},
        {"either tag under a key outside the table", concat({h("a2 61 61 d6 43 000102 61 62 d7 58 20"), h(kLowerId)}),
         {{"a", "AAEC"}, {"b", kLowerId}}},
        {"tag under a '#' key", h("a1 18 63 d6 41 ff"), {{"#99", "/w=="}}},
        {"tag under a text key that is a byte field", withText("a1 69", "signature", "d6 41 ff"),
         {{"signature", "/w=="}}},
    };
    for (const auto &c : cases) {
        // Each lenient form must decode to exactly the expected map; debugString shows what came
        // back instead.
        const Map decoded = BinaryCodec::decodeMap(c.bytes);
        EXPECT_EQ(decoded, c.expected) << c.what << ": " << debugString(decoded);
    }
}

TEST(BinaryCodecTest, PackAndUnpackWorkOnSingleValuesWithAKeyContext) {
    // The same text packs into tag-22 bytes under "signature", stays a text with no key, and stays
    // a text inside a list.
    EXPECT_EQ(BinaryCodec::_pack(Value("AAEC"), "signature"), CborValue(CborBytesTag{22, {0, 1, 2}}));
    EXPECT_EQ(BinaryCodec::_pack(Value("AAEC")), CborValue("AAEC"));
    EXPECT_EQ(BinaryCodec::_pack(Value(List{"AAEC"}), "signature"), CborValue(CborList{"AAEC"}));
    // Under "data", tagged bytes inside a list come back as base64 text; the same tag under "id"
    // is rejected.
    EXPECT_EQ(BinaryCodec::_unpack(CborValue(CborList{CborBytesTag{22, {0xff}}}), "data"), Value(List{"/w=="}));
    EXPECT_THROW(BinaryCodec::_unpack(CborValue(CborBytesTag{22, {0xff}}), "id"), FormatError);
    EXPECT_EQ(BinaryCodec::_ids("version"), 0);
    EXPECT_EQ(BinaryCodec::_ids("zorimReceipt"), 73);
    // _ids is case-sensitive and returns -1 for names outside the table.
    EXPECT_EQ(BinaryCodec::_ids("Version"), -1);
    EXPECT_EQ(BinaryCodec::_ids(""), -1);
    // Every table name must map back to its own index, so the table holds no duplicates.
    for (std::size_t code = 0; code < BinaryCodec::kKeyNames.size(); ++code) {
        EXPECT_EQ(BinaryCodec::_ids(BinaryCodec::kKeyNames[code]), static_cast<int>(code));
    }
}

TEST(BinaryCodecTest, SignedEnvelopeRoundTripsToTheSameEntriesAndBytes) {
    // Covers nested maps, every scalar kind, a null, a fractional double, and byte fields at
    // several depths and sizes.
    const Map envelope = {
        {"body", Map{{"version", 4},
                     {"kind", "data"},
                     {"id", kLowerId},
                     {"profile", Map{{"name", "Ada"}, {"age", 31}, {"visible", true}, {"location", nullptr},
                                     {"latitude", 48.8566}, {"identity", Map{{"signing", "AAEC"}}}}},
                     {"lifetimeMs", 3600000}}},
        {"signature", base64Encode(Bytes(64, 7))},
        {"data", base64Encode(Bytes(600, 9))},
    };
    const Bytes encoded = BinaryCodec::encodeMap(envelope);
    const Map decoded = BinaryCodec::decodeMap(encoded);
    EXPECT_TRUE(decoded.sameEntries(envelope)) << debugString(decoded);
    // A receiver re-encoding what it decoded gets the signed bytes again.
    EXPECT_EQ(BinaryCodec::encodeMap(decoded), encoded);
}

// Which exception type a failure case expects.
enum class ErrorKind { format, argument };

struct FailureCase {
    const char *message;
    ErrorKind kind;
    std::function<void()> run;
};

// These builders capture their input by value, so each std::function owns its data after the table
// is built.
std::function<void()> decodeMapOf(Bytes bytes) {
    return [bytes] { BinaryCodec::decodeMap(bytes); };
}
std::function<void()> decodeOf(Bytes bytes) {
    return [bytes] { CanonicalCbor::decode(bytes); };
}
std::function<void()> encodeOf(CborValue value) {
    return [value] { CanonicalCbor::encode(value); };
}
std::function<void()> encodeMapOf(Map map) {
    return [map] { BinaryCodec::encodeMap(map); };
}
std::function<void()> parseOf(Bytes bytes) {
    return [bytes] { BinaryCodec::parse(bytes); };
}

// Keys of application maps are texts by type, so "Non-text application key" cannot arise; neither can
// "Unsupported CBOR value", since the packed tree holds only the value kinds the encoder writes.
static_assert(std::is_same_v<Map::Entry::first_type, std::string>);

TEST(BinaryCodecTest, EveryFailureRaisesItsMessageFromItsOperation) {
    using enum ErrorKind;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // 2^53 (9007199254740992) is the first integer a double cannot always hold exactly, so it and
    // its negation must be refused.
    const std::int64_t tooBig = std::int64_t{1} << 53;
    // One byte short of the 32 bytes an id needs.
    const Bytes id31(31, 1);

    // Within each group, the cases follow the operation's order of checks; the last group gives
    // inputs that break two rules, so the check that runs first decides the message.
    const FailureCase cases[] = {
        // frame
        {"Invalid binary frame", argument, [] { BinaryCodec::frame(0, {}); }},
        {"Invalid binary frame", argument, [] { BinaryCodec::frame(256, {}); }},
        {"Invalid binary frame", argument, [] { BinaryCodec::frame(1, Bytes(65536)); }},
        // parse, checks in order
        {"Invalid binary header", format, parseOf(h("5a540401000000"))},
        {"Invalid binary header", format, parseOf(h("5a55040100000000"))},
        {"Update required: unsupported binary version", format, parseOf(h("5a5403010000000500"))},
        {"Invalid binary frame length or type", format, parseOf(h("5a54040000000000"))},
        {"Invalid binary frame length or type", format, parseOf(h("5a5404010000000000"))},
        {"Invalid binary frame length or type", format, parseOf(h("5a540401000000010000"))},
        {"Invalid binary frame length or type", format,
         parseOf(concat({h("5a54040100010000"), Bytes(65536)}))},
        // encode and encodeMap
        {"CBOR complexity exceeded", format, encodeOf(nestedLists(17, CborValue(0)))},
        {"CBOR complexity exceeded", format, encodeOf(CborList(16, CborValue(CborList(255, CborValue(0)))))},
        {"CBOR number exceeds exact range", format, encodeMapOf({{"n", tooBig}})},
        {"CBOR number exceeds exact range", format, encodeMapOf({{"n", -tooBig}})},
        {"CBOR number exceeds exact range", format, encodeMapOf({{"n", nan}})},
        {"CBOR number exceeds exact range", format, encodeMapOf({{"n", -inf}})},
        {"CBOR number exceeds exact range", format, encodeMapOf({{"n", 9007199254740992.0}})},
        {"Invalid Unicode text", format, encodeMapOf({{"t", "\xed\xa0\x80"}})}, // a lone surrogate
        {"Invalid Unicode text", format, encodeMapOf({{"\xff", 1}})},
        {"Unsupported CBOR tag", format, encodeOf(CborBytesTag{24, {}})},
        {"CBOR list too large", format, encodeOf(CborList(257))},
        {"CBOR map too large", format, encodeMapOf([] {
             // 257 entries, a size the table expects encodeMap to refuse.
             Map m;
             for (int i = 0; i < 257; ++i) m.append("k" + std::to_string(i), i);
             return m;
         }())},
        {"Unsupported CBOR key", format, encodeOf(CborMap{{CborValue(true), CborValue(1)}})},
        {"Unsupported CBOR key", format, encodeOf(CborMap{{CborValue(1.5), CborValue(1)}})},
        {"CBOR packet too large", format, encodeMapOf({{"x", Bytes(65530)}})},
        {"CBOR packet too large", format, encodeOf(CborList{Bytes(40000), Bytes(40000)})},
        // decode
        {"CBOR complexity exceeded", format, decodeOf(concat({Bytes(17, 0x81), h("00")}))},
        {"CBOR integer exceeds exact range", format, decodeOf(h("1b 0020000000000000"))},
        {"CBOR integer exceeds exact range", format, decodeOf(h("3b 001fffffffffffff"))},
        {"CBOR integer exceeds exact range", format, decodeOf(h("5b 0020000000000000"))},
        {"Unsupported CBOR tag", format, decodeOf(h("d8 18 40"))},
        {"CBOR list too large", format, decodeOf(h("99 0101"))},
        {"CBOR map too large", format, decodeOf(h("b9 0101"))},
        {"Unsupported CBOR key", format, decodeOf(h("a1 f5 00"))},
        {"Unsupported CBOR key", format, decodeOf(h("a1 40 00"))},
        {"CBOR packet too large", format, decodeOf(Bytes(65536))},
        {"Trailing CBOR bytes", format, decodeOf(h("00 00"))},
        {"Truncated CBOR", format, decodeOf({})},
        {"Truncated CBOR", format, decodeOf(h("19 01"))},
        {"Truncated CBOR", format, decodeOf(h("82 00"))},
        {"Truncated CBOR value", format, decodeOf(h("42 00"))},
        {"Truncated CBOR value", format, decodeOf(h("fb 3ff8"))},
        {"Unsupported CBOR simple value", format, decodeOf(h("f9 0000"))},
        {"Unsupported CBOR simple value", format, decodeOf(h("ff"))},
        {"Unsupported CBOR simple value", format, decodeOf(h("f8 20"))},
        {"Noncanonical CBOR float", format, decodeOf(h("fb 3ff0000000000000"))},
        {"Noncanonical CBOR float", format, decodeOf(h("fb 8000000000000000"))},
        {"Noncanonical CBOR float", format, decodeOf(h("fb 7ff8000000000000"))},
        {"Noncanonical CBOR float", format, decodeOf(h("fb 4340000000000001"))},
        {"Indefinite or invalid CBOR", format, decodeOf(h("9f ff"))},
        {"Indefinite or invalid CBOR", format, decodeOf(h("1c"))},
        {"Noncanonical CBOR integer", format, decodeOf(h("18 05"))},
        {"Noncanonical CBOR integer", format, decodeOf(h("39 00ff"))},
        {"Noncanonical CBOR integer", format, decodeOf(h("5a 0000ffff"))},
        {"Noncanonical CBOR integer", format, decodeOf(h("1b 00000000ffffffff"))},
        {"Duplicate or noncanonical CBOR key", format, decodeOf(h("a2 01 00 00 00"))},
        {"Duplicate or noncanonical CBOR key", format, decodeOf(h("a2 00 00 00 00"))},
        {"Duplicate or noncanonical CBOR key", format, decodeOf(h("a2 18 18 00 01 00"))},
        {"Duplicate or noncanonical CBOR key", format, decodeOf(h("a2 61 62 00 61 61 00"))},
        {"Invalid CBOR byte tag", format, decodeOf(h("d6 01"))},
        {"Invalid CBOR byte tag", format, decodeOf(h("d7 60"))},
        {"Invalid UTF-8 text", format, decodeOf(h("62 c0 80"))}, // the reader's own UTF-8 error
        // decodeMap
        {"Invalid binary field", format, decodeMapOf(h("a1 20 00"))},
        {"Ambiguous binary field", format, decodeMapOf(withText("a2 00 04 67", "version", "04"))},
        {"Ambiguous binary field", format, decodeMapOf(withText("a2 18 4a 01 63", "#74", "02"))},
        {"Invalid hexadecimal identity", format, decodeMapOf(concat({h("a1 02 d7 58 1f"), id31}))},
        {"Invalid hexadecimal identity", format, decodeMapOf(concat({h("a1 61 78 d7 58 1f"), id31}))},
        {"Noncanonical byte field", format, decodeMapOf(h("a1 02 d6 40"))},
        {"Noncanonical byte field", format, decodeMapOf(concat({h("a1 18 24 d7 58 20"), Bytes(32)}))},
        {"Noncanonical byte field", format, decodeMapOf(h("a1 07 d6 40"))},
        {"Noncanonical byte field", format, decodeMapOf(h("a1 17 81 d6 40"))}, // in a list under "ids"
        {"Expected binary map", format, decodeMapOf(h("80"))},
        {"Expected binary map", format, decodeMapOf(h("00"))},
        // The operations keep the order of their checks.
        {"Update required: unsupported binary version", format, parseOf(h("5a5403000000000000"))},
        {"CBOR packet too large", format, decodeOf(concat({h("00"), Bytes(65535)}))},
        {"CBOR map too large", format, decodeOf(h("b9 0101 f9"))},
        {"Unsupported CBOR key", format, decodeOf(h("a2 01 00 f5 00"))},
        {"Invalid binary field", format, decodeMapOf(h("a2 00 00 20 d6 40"))},
        {"Truncated CBOR", format, decodeMapOf(h("a2 00 00 20"))},
        {"Invalid hexadecimal identity", format, decodeMapOf(h("81 d7 40"))},
    };
    // SCOPED_TRACE names the expected message in any failure. An exception of some other type
    // escapes the try and fails the test.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        try {
            c.run();
            ADD_FAILURE() << "no error raised";
        } catch (const FormatError &e) {
            // The kind is checked as well, so the right message from the wrong exception type
            // still fails.
            EXPECT_EQ(c.kind, format);
            EXPECT_STREQ(e.what(), c.message);
        } catch (const ArgumentError &e) {
            EXPECT_EQ(c.kind, argument);
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

} // namespace
