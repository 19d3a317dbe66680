#include <gtest/gtest.h>

#include "lan/lan_upgrade_limiter.h"

using namespace zorim;
using namespace std::chrono_literals;

TEST(UpgradeRateLimiterTest, TwelvePerAddressInSixtySeconds) {
    UpgradeRateLimiter limiter;
    const TimePoint t0(std::chrono::seconds(1'000'000));
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(limiter.admit("192.168.1.5", t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(limiter.admit("192.168.1.5", t0 + 30s));
    // Other addresses have their own count.
    EXPECT_TRUE(limiter.admit("192.168.1.6", t0 + 30s));
    // The oldest attempt is exactly 60 s old: still counted.
    EXPECT_FALSE(limiter.admit("192.168.1.5", t0 + 60s));
    // Once it is more than 60 s old, one more is let in, and the window is full again.
    EXPECT_TRUE(limiter.admit("192.168.1.5", t0 + 60s + 1us));
    EXPECT_FALSE(limiter.admit("192.168.1.5", t0 + 60s + 2us));
}

TEST(UpgradeRateLimiterTest, RefusedAttemptsDoNotCount) {
    UpgradeRateLimiter limiter;
    const TimePoint t0(std::chrono::seconds(1'000'000));
    for (int i = 0; i < 12; ++i)
        EXPECT_TRUE(limiter.admit("10.0.0.1", t0));
    for (int i = 0; i < 50; ++i)
        EXPECT_FALSE(limiter.admit("10.0.0.1", t0 + 59s));
    EXPECT_TRUE(limiter.admit("10.0.0.1", t0 + 61s));
}

TEST(UpgradeRateLimiterTest, TrackedAddressesAreBounded) {
    UpgradeRateLimiter limiter;
    const TimePoint t0(std::chrono::seconds(1'000'000));
    auto address = [](int i) { return QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256); };
    for (int i = 0; i < 256; ++i)
        EXPECT_TRUE(limiter.admit(address(i), t0));
    // The 257th address makes the table exceed its bound and is refused; known ones go on.
    EXPECT_FALSE(limiter.admit(address(256), t0 + 1s));
    EXPECT_FALSE(limiter.admit(address(300), t0 + 2s));
    EXPECT_TRUE(limiter.admit(address(5), t0 + 3s));
    EXPECT_LE(limiter.trackedAddresses(), 257);
    // Once the old attempts age out, new addresses are let in and the table shrinks.
    EXPECT_TRUE(limiter.admit(address(256), t0 + 61s));
    EXPECT_EQ(limiter.trackedAddresses(), 2);
}
