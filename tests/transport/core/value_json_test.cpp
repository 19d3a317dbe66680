/*
 * Tests the JSON bridge for Map and Value. Encoding is compact and keeps insertion order. It
 * escapes quotes, backslashes and control characters but leaves '/' and UTF-8 bytes as they are.
 * Parsed text encodes back to the identical string, and malformed text or a non-object is refused
 * with a FormatError.
 */
#include "core/value_json.h"

#include <gtest/gtest.h>

using namespace zorim;

namespace {

TEST(ValueJsonTest, EncodingIsCompactOrderedAndEscaped) {
    const Map map{{"z", 1},
                  {"a", List{true, nullptr, 1.5, -7}},
                  {"text", std::string("q\"\\\n\t\x01/\xC3\xA9")},
                  {"bytes", Bytes{0, 255}},
                  {"nested", Map{{"k", 2.0}}}};
    // Bytes come out as an array of numbers, and the double 2.0 keeps its ".0" while the integer 1
    // does not.
    EXPECT_EQ(encodeJson(map), R"({"z":1,"a":[true,null,1.5,-7],"text":"q\"\\\n\t\u0001/)"
                               "\xC3\xA9"
                               R"(","bytes":[0,255],"nested":{"k":2.0}})");
}

TEST(ValueJsonTest, ParsedTextEncodesBackToTheSameCompactText) {
    // -9007199254740991 is -(2^53 - 1) and must stay an integer, while 1e-07 must stay a double
    // and print back in the same exponent form.
    const std::string text = R"({"b":{"y":[1,2.25,"x"],"x":null},"a":false,"n":-9007199254740991,"e":1e-07})";
    const Map map = parseJsonObject(text);
    EXPECT_TRUE(map.at("n").isInt());
    EXPECT_TRUE(map.at("e").isDouble());
    // Keys keep the text's order ("b" before "a"), not sorted order.
    EXPECT_EQ(map.entries()[0].first, "b");
    EXPECT_EQ(fromOrderedJson(toOrderedJson(map)), Value(map));
    EXPECT_EQ(encodeJson(map), text);
    EXPECT_EQ(parseJsonObject(encodeJson(map)), map);
}

TEST(ValueJsonTest, MalformedOrNonObjectTextsAreRefused) {
    for (const char *text : {"", "{", "{\"a\":}", "\"\\ud800\"", "[1]"}) {
        try {
            parseJsonObject(text, "Not an object");
            ADD_FAILURE() << text;
        } catch (const FormatError &e) {
            // Only well-formed non-object text gets the caller's message; every syntax error,
            // including the lone surrogate escape, reports "Invalid JSON".
            EXPECT_STREQ(e.what(), std::string(text) == "[1]" ? "Not an object" : "Invalid JSON") << text;
        }
    }
}

} // namespace
