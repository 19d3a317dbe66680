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

TEST(UpgradeRateLimiterTest, TrackedAddressesAreBoundedByEvictingTheLeastRecent) {
    UpgradeRateLimiter limiter;
    const TimePoint t0(std::chrono::seconds(1'000'000));
    auto address = [](int i) { return QStringLiteral("10.0.%1.%2").arg(i / 256).arg(i % 256); };
    for (int i = 0; i < 256; ++i)
        EXPECT_TRUE(limiter.admit(address(i), t0 + std::chrono::milliseconds(i)));
    // A full table does not lock new addresses out: each takes the place of the least recent one.
    EXPECT_TRUE(limiter.admit(address(256), t0 + 1s));
    EXPECT_TRUE(limiter.admit(address(300), t0 + 2s));
    EXPECT_EQ(limiter.trackedAddresses(), 256);
    // Addresses 0 and 1 made way; address 5 is used again and stays while address 2 makes way.
    EXPECT_TRUE(limiter.admit(address(5), t0 + 3s));
    EXPECT_TRUE(limiter.admit(address(301), t0 + 4s));
    EXPECT_EQ(limiter.trackedAddresses(), 256);

    // The per-address limit still holds for a tracked address (two attempts made so far).
    for (int i = 2; i < 12; ++i)
        EXPECT_TRUE(limiter.admit(address(5), t0 + 5s)) << i;
    EXPECT_FALSE(limiter.admit(address(5), t0 + 5s));
    // Once the old attempts age out, the table shrinks.
    EXPECT_TRUE(limiter.admit(address(256), t0 + 66s));
    EXPECT_EQ(limiter.trackedAddresses(), 1);
}
