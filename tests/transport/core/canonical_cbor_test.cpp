/*
 * Checks the canonical CBOR writer and reader against each other and against fixed byte strings.
 * The cases cover the shortest integer form, the exact integer range, limits on entries, depth,
 * item count and packet size, map key order, strict UTF-8 and tagged byte strings. Most cases run
 * both ways: a value is encoded and compared as hex, then bytes are decoded and encoded again to
 * show they are the only accepted form. Errors are compared by their FormatError message text, so
 * changing a message in the codec breaks these tests.
 */
#include "core/canonical_cbor.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/encoding.h"
#include "spaced_hex.h"

using namespace zorim;
using zorim::test::h;

namespace {

std::string encodedHex(const CborValue &value) { return hexEncode(CanonicalCbor::encode(value)); }

// Returns the FormatError message, or "ok" when decoding succeeds. Any other exception type
// escapes and fails the test, so "ok" cannot hide a different error; encodeError below does the
// same for the writer.
std::string decodeError(ByteView bytes) {
    try {
        CanonicalCbor::decode(bytes);
    } catch (const FormatError &e) {
        return e.what();
    }
    return "ok";
}

std::string encodeError(const CborValue &value) {
    try {
        CanonicalCbor::encode(value);
    } catch (const FormatError &e) {
        return e.what();
    }
    return "ok";
}

// Wraps the integer 0 in one-element lists, once per level. Counting the outer list as depth 0, as
// the tag test does, nestedLists(16) puts the integer at depth 16 and nestedLists(17) puts it one
// level past the limit.
CborValue nestedLists(int levels) {
    CborValue value(0);
    for (int i = 0; i < levels; ++i) value = CborValue(CborList{std::move(value)});
    return value;
}

// Pads a list to an exact item count, each null adding one item.
CborValue withNulls(CborList list, int nulls) {
    list.insert(list.end(), static_cast<std::size_t>(nulls), CborValue());
    return CborValue(std::move(list));
}

/// A text item with a one- or two-byte head, whatever the bytes.
Bytes textItem(const std::string &text) {
    // Lengths under 24 go into the head byte as 0x60 + length; longer texts take 0x78 and one
    // length byte, so a text must stay under 256 bytes. Every text in the UTF-8 test is shorter
    // than that.
    Bytes out = text.size() < 24 ? Bytes{static_cast<std::uint8_t>(0x60 + text.size())}
                                 : Bytes{0x78, static_cast<std::uint8_t>(text.size())};
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// Keys ascend 0, 1, 2 and so on, which is also canonical order, because a larger integer never
// gets a shorter head.
CborMap intKeyMap(int entries) {
    CborMap map;
    for (int i = 0; i < entries; ++i) map.emplace_back(CborValue(i), CborValue(nullptr));
    return map;
}

TEST(CanonicalCborTest, PublishedExamplesDecodeOnlyInCanonicalForm) {
    // Each data line reads hex|expected|note, where expected is the reader's error message or
    // "ok". The note only labels failures through SCOPED_TRACE.
    std::ifstream file(std::string(ZORIM_TEST_VECTORS) + "/rfc8949_appendix_a.txt");
    ASSERT_TRUE(file.is_open());
    std::string line;
    int count = 0;
    while (std::getline(file, line)) {
        if (line.empty() || line[0] == '#') continue;
        const auto bar1 = line.find('|');
        const auto bar2 = line.find('|', bar1 + 1);
        ASSERT_NE(bar2, std::string::npos) << line;
        const Bytes bytes = h(line.substr(0, bar1));
        const std::string expected = line.substr(bar1 + 1, bar2 - bar1 - 1);
        SCOPED_TRACE(line.substr(bar2 + 1));
        EXPECT_EQ(decodeError(bytes), expected);
        if (expected == "ok") {
            // Decoding then encoding must give back the same bytes, so every accepted example is
            // already in canonical form.
            EXPECT_EQ(CanonicalCbor::encode(CanonicalCbor::decode(bytes)), bytes);
        }
        ++count;
    }
    // Keeps a missing or misread vectors file from passing with only a few lines checked.
    EXPECT_GT(count, 70);
}

TEST(CanonicalCborTest, NumbersTakeTheirShortestForm) {
    const std::int64_t max = CanonicalCbor::kMaxInteger;
    const struct {
        CborValue value;
        const char *hex;
    } cases[] = {
        {0, "00"},
        {23, "17"},
        {24, "1818"},
        {255, "18ff"},
        {256, "190100"},
        {65535, "19ffff"},
        {65536, "1a00010000"},
        {std::int64_t{4294967295}, "1affffffff"},
        {std::int64_t{4294967296}, "1b0000000100000000"},
        {max, "1b001fffffffffffff"},
        {-1, "20"},
        {-24, "37"},
        {-25, "3818"},
        {-max, "3b001ffffffffffffe"},
        {2.0, "02"},
        {-0.0, "00"},
        {-300.0, "39012b"},
        {1.5, "fb3ff8000000000000"},
        {-4.1, "fbc010666666666666"},
        {4503599627370495.5, "fb432fffffffffffff"},
    };
    // Whole-valued doubles such as 2.0, -0.0 and -300.0 are written as integers. Other doubles
    // stay eight-byte doubles even when a shorter float would hold them, as 1.5 shows.
    for (const auto &c : cases) {
        const std::string hex = encodedHex(c.value);
        EXPECT_EQ(hex, c.hex);
        EXPECT_EQ(CanonicalCbor::encode(CanonicalCbor::decode(h(hex))), h(c.hex)) << c.hex;
    }
    // A negative integer n is stored as -1 - n, so -max is stored as max - 1. The bytes
    // 3b001fffffffffffff would mean -max - 1, so the reader refuses them.
    EXPECT_EQ(CanonicalCbor::decode(h("3b001ffffffffffffe")), CborValue(-max));
    EXPECT_EQ(CanonicalCbor::decode(h("1b001fffffffffffff")), CborValue(max));
    // Values one past either end fail on writing, while max held as the double 9007199254740991.0
    // is still accepted.
    EXPECT_EQ(encodeError(max + 1), "CBOR number exceeds exact range");
    EXPECT_EQ(encodeError(-max - 1), "CBOR number exceeds exact range");
    EXPECT_EQ(encodeError(9007199254740991.0), "ok");
    EXPECT_EQ(decodeError(h("3b001fffffffffffff")), "CBOR integer exceeds exact range");
}

TEST(CanonicalCborTest, LimitsHoldAtTheirBoundariesOnWritingAndReading) {
    const struct {
        const char *what;
        CborValue inside;
        CborValue outside;
        const char *message;
    } cases[] = {
        {"list entries", CborList(256), CborList(257), "CBOR list too large"},
        {"map entries", intKeyMap(256), intKeyMap(257), "CBOR map too large"},
        {"depth", nestedLists(16), nestedLists(17), "CBOR complexity exceeded"},
        // 1 + 16 lists + 16 * 255 = 4097 items; one element fewer fits exactly.
        {"items", [] {
             // Starts from the over-limit tree and drops one element of the last inner list, which
             // lands exactly on the item limit.
             CborList list(16, CborValue(CborList(255)));
             list.back().as<CborList>()->pop_back();
             return CborValue(list);
         }(),
         CborList(16, CborValue(CborList(255))), "CBOR complexity exceeded"},
        // Map keys count as items: 1 + 8 maps of (1 + 255 keys + 255 values) + 7 nulls = 4096.
        {"items with keys", withNulls(CborList(8, CborValue(intKeyMap(255))), 7),
         withNulls(CborList(8, CborValue(intKeyMap(255))), 8), "CBOR complexity exceeded"},
        // A tag and its byte string count two: 1 + 16 lists of (1 + 127 * 2) + 15 nulls = 4096.
        {"items with tags", withNulls(CborList(16, CborValue(CborList(127, CborValue(CborBytesTag{22, {}})))), 15),
         withNulls(CborList(16, CborValue(CborList(127, CborValue(CborBytesTag{22, {}})))), 16),
         "CBOR complexity exceeded"},
        // A byte string with a three-byte head: 65532 + 3 = 65535 bytes.
        {"size", Bytes(65532), Bytes(65533), "CBOR packet too large"},
    };
    // Each inside tree must round-trip unchanged, and the writer must refuse each outside tree
    // with the given message.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Bytes encoded = CanonicalCbor::encode(c.inside);
        EXPECT_EQ(CanonicalCbor::decode(encoded), c.inside);
        EXPECT_EQ(encodeError(c.outside), c.message);
    }
    // The reader refuses the same trees from bytes that only a lax writer would give.
    Bytes list257 = h("99 0101");
    list257.resize(list257.size() + 257, 0x00);
    EXPECT_EQ(decodeError(list257), "CBOR list too large");
    // Seventeen 0x81 heads nest one-element lists around a final 0x00, one level too deep;
    // dropping one head brings the tree back within the limit.
    Bytes deep = Bytes(17, 0x81);
    deep.push_back(0x00);
    EXPECT_EQ(decodeError(deep), "CBOR complexity exceeded");
    deep.erase(deep.begin());
    EXPECT_EQ(decodeError(deep), "ok");
    Bytes items = h("90"); // 16 lists of 255 items: 4097 items in all
    for (int i = 0; i < 16; ++i) {
        const Bytes head = h("98 ff");
        items.insert(items.end(), head.begin(), head.end());
        items.insert(items.end(), 255, 0x00);
    }
    EXPECT_EQ(decodeError(items), "CBOR complexity exceeded");
    // 0x59 heads a byte string with the two-byte length 0xfffd = 65533. With its three-byte head
    // the item takes 65536 bytes, one past the limit, and resize fills the body with zeros.
    Bytes size = h("59 fffd");
    size.resize(65536);
    EXPECT_EQ(decodeError(size), "CBOR packet too large");
}

TEST(CanonicalCborTest, MapKeysSortShorterFirstThenBytewise) {
    const CborMap map = {{"zz", 1}, {"b", 2}, {CborValue(24), 3}, {CborValue(0), 4}, {CborValue(-1), 5},
                         {CborValue(23), 6}, {"", 7}, {CborValue(256), 8}};
    // 00, 17, 20, 60 (one byte); 1818, 6162 (two bytes); 190100, 627a7a (three bytes).
    EXPECT_EQ(encodedHex(map), "a8" "0004" "1706" "2005" "6007" "181803" "616202" "19010008" "627a7a01");
    // The reader keeps canonical order, so the first decoded key is 0 even though it was listed
    // fourth.
    const CborValue decoded = CanonicalCbor::decode(CanonicalCbor::encode(map));
    EXPECT_EQ((*decoded.as<CborMap>())[0].first, CborValue(0));

    // _compare orders encoded keys by length first, so a two-byte integer key comes before a
    // two-byte text key only by byte value. Equal bytes, including two empty inputs, compare as 0.
    EXPECT_LT(CanonicalCbor::_compare(h("17"), h("1818")), 0);
    EXPECT_LT(CanonicalCbor::_compare(h("1849"), h("6161")), 0);
    EXPECT_LT(CanonicalCbor::_compare(h("6161"), h("6162")), 0);
    EXPECT_GT(CanonicalCbor::_compare(h("627a7a"), h("6162")), 0);
    EXPECT_EQ(CanonicalCbor::_compare(h("6161"), h("6161")), 0);
    EXPECT_EQ(CanonicalCbor::_compare({}, {}), 0);

    // The writer refuses a tree that would need the same key twice: no reader would accept it.
    EXPECT_EQ(encodeError(CborMap{{"a", 1}, {"a", 2}}), "Duplicate or noncanonical CBOR key");
    // The duplicate is found even when another key stands between the two copies in the given
    // order.
    EXPECT_EQ(encodeError(CborMap{{CborValue(1), 1}, {"b", 0}, {CborValue(1), 2}}),
              "Duplicate or noncanonical CBOR key");
}

TEST(CanonicalCborTest, NestedMapsKeepTheirOwnKeysApart) {
    // Each map sorts its own keys, also when inner maps stand among the outer map's values.
    const CborMap inner = {{"y", 1}, {"x", CborMap{{"d", 1}, {"c", 2}}}};
    const CborMap outer = {{"b", inner}, {"a", CborList{inner, CborMap{{"k", 0}}}}};
    // Keys inside sort as x before y and c before d. One string matches both places the inner map
    // appears, which shows its encoding does not depend on its position.
    const std::string innerHex = "a2" "6178a2616302616401" "617901";
    // Outer key a (6161) sorts before b (6162). Key a holds a two-entry list of the inner map and
    // {k: 0}.
    EXPECT_EQ(encodedHex(outer), "a2" "6161" "82" + innerHex + "a1616b00" + "6162" + innerHex);
}

TEST(CanonicalCborTest, TextsAreStrictUtf8BothWays) {
    const struct {
        const char *what;
        std::string text;
        bool valid;
    } cases[] = {
        {"ascii", "plain ASCII text that is long enough for the word loop", true},
        {"two bytes", "\xc3\xbc", true},
        {"three bytes", "\xe6\xb0\xb4", true},
        {"four bytes", "\xf0\x90\x85\x91", true},
        {"last code point", "\xf4\x8f\xbf\xbf", true},
        {"stray continuation", "abcdefgh\x80", false},
        {"overlong two-byte", "\xc0\x80", false},
        {"overlong three-byte", "\xe0\x80\x80", false},
        {"overlong four-byte", "\xf0\x80\x80\x80", false},
        {"high surrogate", "\xed\xa0\x80", false},
        {"low surrogate", "\xed\xbf\xbf", false},
        {"above U+10FFFF", "\xf4\x90\x80\x80", false},
        {"invalid lead byte", "\xf5\x80\x80\x80", false},
        {"truncated", "abc\xe6\xb0", false},
        {"missing continuation", "\xe6\x41\x41", false},
    };
    // Each text is checked three ways: by the standalone validator, by the writer and by the
    // reader. The writer and reader report invalid text with different messages.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(isValidUtf8(c.text), c.valid);
        EXPECT_EQ(encodeError(c.text), c.valid ? "ok" : "Invalid Unicode text");
        EXPECT_EQ(decodeError(textItem(c.text)), c.valid ? "ok" : "Invalid UTF-8 text");
    }
}

TEST(CanonicalCborTest, TaggedBytesCountAsTwoItemsOneLevelDeeper) {
    // 0xd6 is tag 22 in a single byte, and 0x43 is a byte string of three bytes.
    EXPECT_EQ(encodedHex(CborBytesTag{22, {0, 1, 2}}), "d643000102");
    EXPECT_EQ(CanonicalCbor::decode(h("d643000102")), CborValue(CborBytesTag{22, {0, 1, 2}}));
    // A tag as the innermost element at depth 16 puts its byte string at depth 17.
    CborValue deep(CborBytesTag{23, Bytes(32)});
    for (int i = 0; i < 16; ++i) deep = CborValue(CborList{std::move(deep)});
    EXPECT_EQ(encodeError(deep), "CBOR complexity exceeded");
    // The same tree as bytes: sixteen 0x81 heads, then tag 23 as 0xd7, then an empty byte string
    // 0x40.
    Bytes deepBytes(16, 0x81);
    deepBytes.push_back(0xd7);
    deepBytes.push_back(0x40);
    EXPECT_EQ(decodeError(deepBytes), "CBOR complexity exceeded");
}

} // namespace
