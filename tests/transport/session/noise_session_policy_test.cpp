/*
 * Checks NoiseSessionPolicy's handshake rate limits and session lifetime against a ManualClock, so
 * every window edge is reached exactly by advancing the clock.
 */
#include "session/noise_session_policy.h"

#include <gtest/gtest.h>

using namespace zorim;
using namespace std::chrono_literals;

// Five peers take six claims each, one second apart, so only the global limit of 30 per rolling
// minute is hit. Refused claims add to neither handshakeStarts nor claimCount. At t=60 the claim
// made at t=0 leaves the window and frees one slot, which the next claim takes again.
TEST(NoiseSessionPolicyTest, ThirtyClaimsPerMinuteWhateverThePeers) {
    ManualClock clock;
    NoiseSessionPolicy policy(clock);
    for (int i = 0; i < 30; ++i) {
        EXPECT_TRUE(policy.claim("peer" + std::to_string(i % 5))) << i;
        clock.advance(1s);
    }
    EXPECT_FALSE(policy.claim("someone else"));
    EXPECT_EQ(policy.handshakeStarts(), 30);
    EXPECT_EQ(policy.claimCount(), 30u);
    // The first claim was made 30 s ago; exactly 60 s after it, it no longer counts.
    clock.advance(29s);
    EXPECT_FALSE(policy.claim("someone else"));
    clock.advance(1s);
    EXPECT_TRUE(policy.claim("someone else"));
    EXPECT_FALSE(policy.claim("someone else"));
    EXPECT_EQ(policy.handshakeStarts(), 31);
}

// Each peer gets 10 claims per minute, and peer b is unaffected by a's limit. A claim made at t=0
// still counts at 59 s and stops counting at exactly 60 s.
TEST(NoiseSessionPolicyTest, TenClaimsPerPeerPerMinute) {
    ManualClock clock;
    NoiseSessionPolicy policy(clock);
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(policy.claim("a")) << i;
    EXPECT_FALSE(policy.claim("a"));
    EXPECT_TRUE(policy.claim("b"));
    EXPECT_EQ(policy.handshakeStarts(), 11);
    EXPECT_EQ(policy.claimCount(), 11u);
    clock.advance(59s);
    EXPECT_FALSE(policy.claim("a"));
    clock.advance(1s);
    EXPECT_TRUE(policy.claim("a"));
}

// The lifetime is 24 h. An age of 24 h minus 1 s is still valid, and exactly 24 h has already
// expired.
TEST(NoiseSessionPolicyTest, SessionLifetime) {
    ManualClock clock;
    NoiseSessionPolicy policy(clock);
    const struct {
        Micros age;
        bool expired;
    } cases[] = {
        {0s, false}, {24h - 1s, false}, {24h, true},
        {48h, true}, {-1s, true}, // a start in the future cannot come from this clock; refuse it rather than trust it
    };
    for (const auto &c : cases)
        EXPECT_EQ(policy.expired(clock.now() - c.age), c.expired) << c.age.count();
}
