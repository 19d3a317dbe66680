/*
 * Tests SerialChain, SingleFlight, withTimeout and sleepFor by driving coroutines by hand. Gate
 * holds suspended handles until release resumes them on the test's own stack, and ManualClock
 * moves time only when the test advances it. Because resumption happens inside release and
 * advance, logs, flags and task readiness can be checked on the very next line.
 */
#include "core/async.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "await_task.h"

#include <string>
#include <vector>

using namespace zorim;
using namespace std::chrono_literals;

namespace {

// A hand-opened gate: coroutines wait on it until the test opens it. The awaiter holds a pointer
// because the coroutine machinery may copy what is awaited.
struct Gate {
    struct Awaiter {
        Gate *gate;
        // Once the gate is open, awaiting it does not suspend at all.
        bool await_ready() const { return gate->open; }
        void await_suspend(std::coroutine_handle<> h) { gate->waiting.push_back(h); }
        void await_resume() const {}
    };
    std::vector<std::coroutine_handle<>> waiting;
    bool open = false;
    Awaiter operator co_await() { return Awaiter{this}; }
    // open is set before resuming, so any await made during resumption passes straight through;
    // moving the list out leaves the gate empty afterwards.
    void release() {
        open = true;
        auto w = std::move(waiting);
        for (auto h : w) h.resume();
    }
};

QCoro::Task<int> waitOn(Gate *gate, int value) {
    co_await *gate;
    co_return value;
}

QCoro::Task<int> failAfter(Gate *gate) {
    co_await *gate;
    throw StateError("boom");
}

TEST(AsyncTest, SerialChainRunsOperationsOneAtATimeInCallOrder) {
    SerialChain chain;
    Gate first, second;
    std::vector<std::string> log;
    // The inner coroutine takes log, name and gate as parameters, which live in its frame;
    // captures of a lambda coroutine would dangle once that lambda object is gone.
    auto op = [&](std::string name, Gate *gate) -> std::function<QCoro::Task<void>()> {
        return [&log, name, gate]() -> QCoro::Task<void> {
            return [](std::vector<std::string> *log, std::string name, Gate *gate) -> QCoro::Task<void> {
                log->push_back(name + "+");
                co_await *gate;
                log->push_back(name + "-");
            }(&log, name, gate);
        };
    };
    auto a = chain.run<void>(op("a", &first));
    auto b = chain.run<void>(op("b", &second));
    // b is queued but has not started, since a has not finished.
    EXPECT_EQ(log, (std::vector<std::string>{"a+"}));
    second.release();  // b may not start before a ends, even if its own gate is open
    EXPECT_EQ(log, (std::vector<std::string>{"a+"}));
    first.release();
    // b runs from start to end inside first.release(), because its own gate is already open.
    EXPECT_EQ(log, (std::vector<std::string>{"a+", "a-", "b+", "b-"}));
    EXPECT_FALSE(chain.busy());
}

TEST(AsyncTest, SerialChainGoesOnAfterAFailure) {
    SerialChain chain;
    Gate gate;
    auto failing = chain.run<int>([&] { return failAfter(&gate); });
    // Both tasks share one gate; next starts only after failing has ended, and its await passes at
    // once because the gate is open.
    auto next = chain.run<int>([&] { return waitOn(&gate, 7); });
    gate.release();
    EXPECT_THROW(test::awaitTask(failing), StateError);
    EXPECT_EQ(test::awaitTask(next), 7);
}

TEST(AsyncTest, SingleFlightHandsTheRunningOutcomeToLaterCallers) {
    SingleFlight<int> flight;
    Gate gate;
    int starts = 0;
    auto start = [&](int value) {
        return [&, value] {
            ++starts;
            return waitOn(&gate, value);
        };
    };
    auto a = flight.run(start(1));
    // Joins the operation already running, so start(2) never runs and b gets a's value.
    auto b = flight.run(start(2));
    EXPECT_TRUE(flight.running());
    gate.release();
    // Both callers get 1, the running operation's result.
    EXPECT_EQ(test::awaitTask(a), 1);
    EXPECT_EQ(test::awaitTask(b), 1);
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(test::awaitTask(flight.run(start(3))), 3);  // a finished operation is not reused
    EXPECT_EQ(starts, 2);
}

TEST(AsyncTest, SingleFlightFailureReachesEveryWaiterAndIsRetriedNextTime) {
    SingleFlight<int> flight;
    Gate gate;
    auto a = flight.run([&] { return failAfter(&gate); });
    auto b = flight.run([&] { return failAfter(&gate); });
    gate.release();
    EXPECT_THROW(test::awaitTask(a), StateError);
    EXPECT_THROW(test::awaitTask(b), StateError);
    // The failed run is not kept, so a new run starts and returns its own value.
    EXPECT_EQ(test::awaitTask(flight.run([&] { return waitOn(&gate, 5); })), 5);
}

TEST(AsyncTest, WithTimeoutFailsAtTheLimitOnTheClock) {
    ManualClock clock;
    Gate gate;
    auto task = withTimeout<int>(clock, 10s, waitOn(&gate, 1), "Timed out waiting");
    // One millisecond short of the 10-second limit.
    clock.advance(9999ms);
    EXPECT_FALSE(task.isReady());
    // Reaching the limit exactly fires the time-out.
    clock.advance(1ms);
    try {
        test::awaitTask(task);
        FAIL() << "expected a time-out";
    } catch (const TimeoutError &error) {
        EXPECT_STREQ(error.what(), "Timed out waiting");
    }
    gate.release();  // the late outcome is dropped without harm
}

TEST(AsyncTest, WithTimeoutPassesValueAndErrorThrough) {
    ManualClock clock;
    Gate gate;
    auto ok = withTimeout<int>(clock, 10s, waitOn(&gate, 4), "late");
    auto bad = withTimeout<int>(clock, 10s, failAfter(&gate), "late");
    gate.release();
    EXPECT_EQ(test::awaitTask(ok), 4);
    EXPECT_THROW(test::awaitTask(bad), StateError);
    // Both tasks finished before the limit, so their timers were removed from the clock.
    EXPECT_EQ(clock.pendingTimers(), 0u);
}

TEST(AsyncTest, SleepForResumesWhenTheClockPassesTheDelay) {
    ManualClock clock;
    bool woke = false;
    auto task = [](Clock *clock, bool *woke) -> QCoro::Task<> {
        co_await sleepFor(*clock, 30s);
        *woke = true;
    }(&clock, &woke);
    // One second short of the 30-second delay.
    clock.advance(29s);
    EXPECT_FALSE(woke);
    clock.advance(1s);
    EXPECT_TRUE(woke);
}

} // namespace
