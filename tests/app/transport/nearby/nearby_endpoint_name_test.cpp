/*
 * Checks nearbyDiscoveryName, which joins a profile and a discovery id as profile@id. It pads a
 * profile lacking the two '|' fields and shortens the text before them with an ellipsis, keeping
 * the whole within 131 bytes.
 */
#include "transport/nearby/nearby_endpoint_name.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace zorim {
namespace {

TEST(NearbyEndpointNameTest, NamesFitTheByteBudget) {
    const std::string id(64, 'a');
    struct Case {
        std::string profile;
        std::string discoveryId;
        std::string expected;
    };
    const std::string eighty(80, 'n');
    // "é" is two bytes: a cut inside it keeps only whole characters (130 bytes in all).
    const std::string accented = std::string(60, 'n') + "\u00e9\u00e9\u00e9";
    // For a 64-byte id, 131 − 1 for '@' − 64 leaves 66 bytes. So 80 n's become 61 n's, a
    // three-byte ellipsis and '||'. With a 124-byte id only 6 bytes remain: 'Z', the ellipsis and
    // '||'.
    const Case cases[] = {
        {"Anna|30|F", id, "Anna|30|F@" + id},
        {"ZorimTalk||", id, "ZorimTalk||@" + id},
        {eighty + "||", id, std::string(61, 'n') + "\u2026||@" + id},
        {accented + "||", id, std::string(60, 'n') + "\u2026||@" + id},
        {"Zorim", std::string(124, 'b'), "Z\u2026||@" + std::string(124, 'b')},
        {"Anna", id, "Anna||@" + id},
    };
    for (const auto &c : cases) {
        const std::string name = nearbyDiscoveryName(c.profile, c.discoveryId);
        EXPECT_EQ(name, c.expected) << c.profile;
        EXPECT_LE(name.size(), 131u);
    }
    EXPECT_EQ(nearbyDiscoveryName(eighty + "||", id).size(), 131u);
    // Nine profile bytes, the '@' and the 64-byte id give 74.
    EXPECT_EQ(nearbyDiscoveryName("Anna|30|F", id).size(), 74u);
    try {
        // A 125-byte id must be refused with ArgumentError rather than shortened.
        nearbyDiscoveryName("Zed||", std::string(125, 'b'));
        ADD_FAILURE() << "a 125-character id leaves no room";
    } catch (const ArgumentError &e) {
        EXPECT_STREQ(e.what(), "Discovery identifier too long");
    }
}

} // namespace
} // namespace zorim
