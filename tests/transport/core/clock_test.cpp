/*
 * Checks ManualClock, which runs scheduled callbacks only when advance moves time past their due
 * point. It also checks ClockTimer built on that clock, and RouterClock against system time.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <vector>

using namespace zorim;
using namespace std::chrono_literals;

namespace {

TEST(ClockTest, ManualClockRunsDueTimersInOrderAtTheirTimes) {
    ManualClock clock;
    const TimePoint start = clock.now();
    std::vector<std::pair<int, Micros>> fired;
    // Records each callback's number with the clock's time while it runs. That time equals the
    // callback's due time, not the time the advance is heading for.
    auto record = [&](int n) { return [&, n] { fired.emplace_back(n, clock.now() - start); }; };
    clock.schedule(3s, record(3));
    clock.schedule(1s, record(1));
    const auto cancelled = clock.schedule(2s, record(99));
    clock.schedule(1s, record(2));  // same due time: scheduling order
    clock.cancel(cancelled);

    clock.advance(2500ms);
    EXPECT_EQ(fired, (std::vector<std::pair<int, Micros>>{{1, 1s}, {2, 1s}}));
    EXPECT_EQ(clock.now() - start, 2500ms);
    clock.advance(500ms);
    ASSERT_EQ(fired.size(), 3u);
    EXPECT_EQ(fired.back(), (std::pair<int, Micros>{3, 3s}));
}

TEST(ClockTest, TimerScheduledFromACallbackRunsInTheSameAdvanceWhenDue) {
    ManualClock clock;
    int runs = 0;
    ClockTimer timer(clock, [&] { ++runs; });
    // Repeating every 10s, the timer fires at 10s, 20s and 30s within one 35s advance, because
    // each run re-arms the next inside the same advance.
    timer.start(10s, true);
    clock.advance(35s);
    EXPECT_EQ(runs, 3);
    timer.stop();
    clock.advance(60s);
    EXPECT_EQ(runs, 3);

    ClockTimer once(clock, [&] { ++runs; });
    once.start(1s, false);
    clock.advance(5s);
    EXPECT_EQ(runs, 4);
    EXPECT_FALSE(once.isActive());
}

TEST(ClockTest, DestroyedTimerNeverFires) {
    ManualClock clock;
    int runs = 0;
    {
        ClockTimer timer(clock, [&] { ++runs; });
        timer.start(1s, false);
    }
    clock.advance(2s);
    EXPECT_EQ(runs, 0);
    // Destroying the timer also removes its entry from the clock.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(ClockTest, RouterClockMovesWithTheMonotonicStopwatch) {
    RouterClock clock;
    const auto a = clock.now();
    const auto b = clock.now();
    EXPECT_LE(a, b);
    // RouterClock must stay within 5s of system time.
    EXPECT_LT(std::chrono::abs(a - systemNow()), 5s);
}

} // namespace
