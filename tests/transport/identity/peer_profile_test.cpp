/*
 * Tests how PeerProfile::fromJson turns a map into a profile. Some fields are strict: a bad id,
 * name, recognition or identity throws FormatError. Others are lenient: age, gender and visible
 * fall back to defaults. Length limits are counted in UTF-16 units rather than bytes. The tests
 * also check that toJson produces a fixed key order that reads back to an equal profile, both
 * directly and through JSON text. The helpers build each input from the two required keys and
 * change one field at a time, so a failure points at that field.
 */
#include "identity/peer_profile.h"

#include <gtest/gtest.h>

#include "identity/mesh_identity.h"
#include "core/value_json.h"

using namespace zorim;

namespace {

// The smallest map the parser accepts. Every case starts from it so that only the field under test
// differs.
Map minimal() {
    return Map{{"id", "a"}, {"name", "b"}};
}

// The map is taken by value, so each call changes its own copy. The cases rely on set replacing a
// key that is already there, such as "id".
Map with(Map map, const std::string &key, Value value) {
    map.set(key, std::move(value));
    return map;
}

// Builds strings with exact unit counts. For example, repeat("\xC3\xA9", 80) is 160 bytes but only
// 80 UTF-16 units.
std::string repeat(const std::string &unit, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i)
        out += unit;
    return out;
}

// The defaults are age 0, gender "unspecified", no identity, no recognition tags and visible true.
TEST(PeerProfileTest, MinimalMapTakesDefaults) {
    const PeerProfile profile = PeerProfile::fromJson(minimal());
    EXPECT_EQ(profile.id(), "a");
    EXPECT_EQ(profile.name(), "b");
    EXPECT_EQ(profile.age(), 0);
    EXPECT_EQ(profile.gender(), "unspecified");
    EXPECT_FALSE(profile.identity().has_value());
    EXPECT_TRUE(profile.recognition().empty());
    EXPECT_TRUE(profile.visible());
}

TEST(PeerProfileTest, IdAndNameLimitsCountUtf16Units) {
    // This is 4 bytes in UTF-8 but 2 UTF-16 units, so 40 of them make exactly the 80-unit name
    // limit and 41 make 82.
    const std::string emoji = "\xF0\x9F\x98\x80"; // one code point, two UTF-16 units
    struct Case {
        const char *what;
        Map map;
        bool accepted;
    };
    // The id limit is 128 units and the name limit is 80 units. Byte length does not matter: 80
    // two-byte letters are 160 bytes and still pass. An empty text, a non-text or a missing key is
    // refused.
    const Case cases[] = {
        {"id of 128", with(minimal(), "id", std::string(128, 'x')), true},
        {"id of 129", with(minimal(), "id", std::string(129, 'x')), false},
        {"name of 80", with(minimal(), "name", std::string(80, 'x')), true},
        {"name of 81", with(minimal(), "name", std::string(81, 'x')), false},
        {"name of 80 two-byte letters", with(minimal(), "name", repeat("\xC3\xA9", 80)), true},
        {"name of 40 emoji (80 units)", with(minimal(), "name", repeat(emoji, 40)), true},
        {"name of 41 emoji (82 units)", with(minimal(), "name", repeat(emoji, 41)), false},
        {"empty name", with(minimal(), "name", ""), false},
        {"empty id", with(minimal(), "id", ""), false},
        {"id not a text", with(minimal(), "id", 5), false},
        {"name null", with(minimal(), "name", nullptr), false},
        {"id missing", Map{{"name", "b"}}, false},
    };
    for (const auto &c : cases) {
        if (c.accepted) {
            EXPECT_NO_THROW(PeerProfile::fromJson(c.map)) << c.what;
            continue;
        }
        // A refused case must throw FormatError with this exact message. Another exception type
        // escapes the loop and fails the test, and no throw at all reaches ADD_FAILURE.
        try {
            PeerProfile::fromJson(c.map);
            ADD_FAILURE() << "accepted " << c.what;
        } catch (const FormatError &e) {
            EXPECT_STREQ(e.what(), "Invalid peer profile") << c.what;
        }
    }
}

TEST(PeerProfileTest, LenientFieldsFallBackToDefaults) {
    struct Case {
        const char *key;
        Value value;
        std::int64_t age;
        const char *gender;
        bool visible;
    };
    // Age is taken only from an integer, so 30.0 and "30" both give 0. Gender is taken only from a
    // text. Visible changes only for a real boolean: "no", 0 and null all keep true.
    const Case cases[] = {
        {"age", 30, 30, "unspecified", true},         {"age", 30.0, 0, "unspecified", true},
        {"age", "30", 0, "unspecified", true},        {"gender", "female", 0, "female", true},
        {"gender", 1, 0, "unspecified", true},        {"visible", false, 0, "unspecified", false},
        {"visible", "no", 0, "unspecified", true},    {"visible", 0, 0, "unspecified", true},
        {"visible", nullptr, 0, "unspecified", true},
    };
    for (const auto &c : cases) {
        const auto profile = PeerProfile::fromJson(with(minimal(), c.key, c.value));
        EXPECT_EQ(profile.age(), c.age) << c.key << " " << debugString(c.value);
        EXPECT_EQ(profile.gender(), c.gender) << c.key << " " << debugString(c.value);
        EXPECT_EQ(profile.visible(), c.visible) << c.key << " " << debugString(c.value);
    }
}

// Only texts of exactly 24 units are kept: the 23- and 25-character tags, 7 and null are all
// dropped. The 48-byte tag passes because it has 24 units. Of the 300 generated tags, indices
// 0..254 fill places 1..255, which gives 256 in all, so index 255 holds tag "254".
TEST(PeerProfileTest, RecognitionKeepsFirst256TagsOf24Units) {
    List tags;
    tags.push_back(std::string(23, 's'));
    tags.push_back(std::string(25, 'l'));
    tags.push_back(7);
    tags.push_back(nullptr);
    tags.push_back(repeat("\xC3\xA9", 24)); // 24 units in 48 bytes
    for (int i = 0; i < 300; ++i) {
        std::string tag = std::to_string(i);
        tags.push_back(tag + std::string(24 - tag.size(), 't'));
    }
    const auto profile = PeerProfile::fromJson(with(minimal(), "recognition", tags));
    ASSERT_EQ(profile.recognition().size(), 256u);
    EXPECT_EQ(profile.recognition()[0], repeat("\xC3\xA9", 24));
    EXPECT_EQ(profile.recognition()[1], "0" + std::string(23, 't'));
    EXPECT_EQ(profile.recognition()[255], "254" + std::string(21, 't'));

    // A null recognition means no tags, whereas a text or a map is an error.
    EXPECT_TRUE(PeerProfile::fromJson(with(minimal(), "recognition", nullptr)).recognition().empty());
}

TEST(PeerProfileTest, WrongTypesOfRecognitionOrIdentityAreErrors) {
    EXPECT_THROW(PeerProfile::fromJson(with(minimal(), "recognition", "abc")), FormatError);
    EXPECT_THROW(PeerProfile::fromJson(with(minimal(), "recognition", Map{})), FormatError);
    EXPECT_THROW(PeerProfile::fromJson(with(minimal(), "identity", "keys")), FormatError);
    EXPECT_THROW(PeerProfile::fromJson(with(minimal(), "identity", List{})), FormatError);
    // The keys are not examined here; their users validate them.
    const Map odd{{"signing", 1}};
    // Any map is taken as the identity and returned as it was given.
    EXPECT_EQ(PeerProfile::fromJson(with(minimal(), "identity", odd)).identity(), odd);
}

TEST(PeerProfileTest, JsonFormHasSevenKeysInOrderAndReadsBack) {
    // Real public keys, so the identity field holds a realistic map for the round trip.
    auto identity = MeshIdentity::create();
    // The quotes and the two-byte letter in the name exercise escaping in encodeJson and
    // parseJsonObject.
    const PeerProfile full("device-1", "Ana \"A\" \xC3\xA9", 34, "female", identity->publicKeys(),
                           {std::string(24, 'r'), std::string(24, 'q')}, false);
    const PeerProfile bare("device-2", "Bo");

    const Map json = full.toJson();
    std::vector<std::string> keys;
    for (const auto &[key, value] : json)
        keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "age", "gender", "identity", "recognition", "visible"}));
    EXPECT_TRUE(bare.toJson().at("identity").isNull());
    // The encoded text shows the defaults written out in full: null identity, empty list and true.
    EXPECT_EQ(encodeJson(bare.toJson()),
              R"({"id":"device-2","name":"Bo","age":0,"gender":"unspecified","identity":null,"recognition":[],)"
              R"("visible":true})");

    // Both a profile with every optional field and one with none must survive the round trip.
    for (const auto &profile : {full, bare}) {
        EXPECT_EQ(PeerProfile::fromJson(profile.toJson()), profile);
        // Through a JSON text as well, as profiles are stored and sent.
        EXPECT_EQ(PeerProfile::fromJson(parseJsonObject(encodeJson(profile.toJson()))), profile);
    }
}

} // namespace
