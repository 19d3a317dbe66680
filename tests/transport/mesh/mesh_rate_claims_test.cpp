/*
 * Tests MeshRateClaims, which grants or refuses claims per key within a time window. Posts are
 * limited to four per minute, alerts to three per ten minutes, and an explicit maximum can replace
 * either count. An author's posts and alerts count under separate keys, and a refused claim
 * records nothing. The table holds 1024 keys and drops the oldest.
 */
#include <gtest/gtest.h>

#include "mesh/mesh_rate_claims.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {
// A fixed start time. Only offsets from it matter.
const TimePoint t0 = TimePoint(std::chrono::seconds(1'800'000'000));
}

TEST(MeshRateClaimsTest, WindowsAndLimits) {
    struct Case {
        const char *name;
        bool alert;
        std::optional<int> maximum;
        int granted;      // claims granted at t0 out of ten
        Micros reopensAt; // when the first claim stops counting
    };
    const std::vector<Case> cases = {
        {"posts: four per minute", false, std::nullopt, 4, 60s},
        {"alerts: three per ten minutes", true, std::nullopt, 3, 600s},
        {"explicit maximum", false, 8, 8, 60s},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        MeshRateClaims rates;
        int granted = 0;
        for (int i = 0; i < 10; ++i)
            granted += rates.claim("author", c.alert, t0, c.maximum);
        EXPECT_EQ(granted, c.granted);
        // One microsecond before the window closes, the claims of t0 still count.
        EXPECT_FALSE(rates.claim("author", c.alert, t0 + c.reopensAt - 1us, c.maximum));
        // Exactly one window later the claims of t0 no longer count.
        EXPECT_TRUE(rates.claim("author", c.alert, t0 + c.reopensAt, c.maximum));
    }
}

TEST(MeshRateClaimsTest, PostsAndAlertsAndKeysCountApart) {
    MeshRateClaims rates;
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE(rates.claim("a", false, t0));
    EXPECT_FALSE(rates.claim("a", false, t0));
    EXPECT_TRUE(rates.claim("a", true, t0));
    EXPECT_TRUE(rates.claim("b", false, t0));
    // Keys are the author followed by ":post" or ":alert".
    EXPECT_TRUE(rates.contains("a:post"));
    EXPECT_TRUE(rates.contains("a:alert"));
}

TEST(MeshRateClaimsTest, RefusedClaimRecordsNothing) {
    MeshRateClaims rates;
    EXPECT_TRUE(rates.claim("k", false, t0, 1));
    EXPECT_FALSE(rates.claim("k", false, t0 + 30s, 1));
    // Had the refusal at 30 s counted, the key would still be closed at 60 s.
    EXPECT_TRUE(rates.claim("k", false, t0 + 60s, 1));
}

TEST(MeshRateClaimsTest, TableKeepsAtMost1024KeysDroppingTheOldest) {
    MeshRateClaims rates;
    // Each key makes one claim with a maximum of 1. Six keys over the 1024 limit means key0
    // through key5 are dropped.
    for (int i = 0; i < 1030; ++i)
        rates.claim("key" + std::to_string(i), false, t0, 1);
    EXPECT_EQ(rates.keyCount(), 1024u);
    EXPECT_FALSE(rates.contains("key0:post"));
    EXPECT_FALSE(rates.contains("key5:post"));
    EXPECT_TRUE(rates.contains("key6:post"));
    EXPECT_TRUE(rates.contains("key1029:post"));
    // A dropped key starts afresh.
    EXPECT_TRUE(rates.claim("key0", false, t0, 1));
}
