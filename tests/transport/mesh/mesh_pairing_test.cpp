/*
 * Generates 64 pairing session ids and checks that each is 32 base64url characters and that no two
 * repeat.
 */
#include <gtest/gtest.h>

#include <set>

#include "mesh/mesh_pairing.h"

using namespace zorim;

TEST(MeshPairingTest, SessionIdsAreThirtyTwoBase64UrlCharacters) {
    std::set<std::string> ids;
    for (int i = 0; i < 64; ++i) {
        const std::string id = MeshPairing::newSessionId();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
        ids.insert(id);
    }
    // Any duplicate would leave the set with fewer than 64 ids.
    EXPECT_EQ(ids.size(), 64u);
}
