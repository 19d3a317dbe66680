/*
 * Tests the discovery service in two setups. Without a host channel, every call returns at once
 * and the state keeps its initial values. Against FakeHost, which answers each method from a
 * table, can fail or answer late on a manual clock, and keeps the call handler the service
 * registers, tests can also send calls that start on the host side. HostState::fromMap parsing is
 * checked row by row.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "await_task.h"
#include "core/errors.h"
#include "service/transport/discovery/android_discovery_service.h"

namespace zorim::app {
namespace {

using namespace std::chrono_literals;
using test::awaitTask;

QCoro::Task<> finished() {
    co_return;
}
QCoro::Task<std::optional<Value>> answerWith(std::optional<Value> answer) {
    co_return answer;
}
// The co_return makes this a coroutine, so the rethrown error is stored in the task and surfaces
// when the task is awaited, rather than being thrown from the call itself.
QCoro::Task<std::optional<Value>> failWith(std::exception_ptr error) {
    std::rethrow_exception(error);
    co_return std::nullopt;
}
// The answer arrives only after the test advances the clock by the delay.
QCoro::Task<std::optional<Value>> answerLater(Clock *clock, Micros delay, std::optional<Value> answer) {
    co_await sleepFor(*clock, delay);
    co_return answer;
}

/// A host that answers each method from a table and records the calls it got.
class FakeHost : public HostChannel {
public:
    // The call and its arguments are recorded before the outcome is chosen, so failed and delayed
    // calls are recorded too. A method with no table entry gets an inserted empty answer.
    QCoro::Task<std::optional<Value>> invoke(std::string method, std::optional<Map> arguments) override {
        calls.push_back(method);
        if (arguments) argumentsOf[method] = *arguments;
        if (error) return failWith(error);
        if (delay > Micros(0)) return answerLater(clock, delay, answers[method]);
        return answerWith(answers[method]);
    }
    void setCallHandler(CallHandler h) override { handler = std::move(h); }

    std::map<std::string, std::optional<Value>> answers;
    std::map<std::string, Map> argumentsOf;
    std::vector<std::string> calls;
    std::exception_ptr error;
    Micros delay{0};
    Clock *clock = nullptr;
    CallHandler handler;
};

TEST(AndroidDiscoveryDesktop, DisabledServiceAnswersAtOnceAndKeepsItsInitialValues) {
    AndroidDiscoveryService service;
    int changes = 0;
    auto subscription = service.changes().listen([&]() { ++changes; });
    EXPECT_FALSE(service.enabled());
    awaitTask(service.ready());
    awaitTask(service.refresh());
    awaitTask(service.refreshBattery());
    EXPECT_FALSE(awaitTask(service.enableBluetooth()));
    awaitTask(service.setEligibility(true));
    awaitTask(service.setBackgroundAllowed(false, {"t", "b", "s"}));
    awaitTask(service.openWifiSettings());
    awaitTask(service.runtimeReady(true));
    EXPECT_EQ(changes, 0);
    EXPECT_TRUE(service.uiAttached.value());
    EXPECT_TRUE(service.backgroundAllowed.value());
    EXPECT_FALSE(service.wakeSupported.value());
    EXPECT_FALSE(service.bluetooth.value());
    EXPECT_FALSE(service.wifi.value());
    EXPECT_FALSE(service.batteryPercent.value());
    EXPECT_FALSE(service.charging.value());
}

// Missing keys take their defaults. A battery value outside 0..100 is dropped, and a non-bool
// charging or wakeSupported is ignored. The 0 row equals the defaults plus a battery of 0, so 0
// counts as in range.
TEST(AndroidDiscoveryHostState, ReadsEachKeyAsTheHostMeantIt) {
    struct Row {
        const char *name;
        Map map;
        HostState expected;
    };
    const Row rows[] = {
        {"an empty map", Map{}, HostState{}},
        {"everything told",
         Map{{"uiAttached", false},
             {"bluetooth", true},
             {"wifi", false},
             {"batteryPercent", 55},
             {"charging", true},
             {"backgroundAllowed", false},
             {"wakeSupported", true}},
         HostState{false, true, false, 55, true, false, true}},
        {"battery above 100", Map{{"batteryPercent", 101}}, HostState{}},
        {"battery below 0", Map{{"batteryPercent", -1}}, HostState{}},
        {"battery at its bounds", Map{{"batteryPercent", 0}}, HostState{true, {}, {}, 0, {}, true, false}},
        {"charging not a bool", Map{{"charging", "yes"}}, HostState{}},
        {"wake support not a bool", Map{{"wakeSupported", 1}}, HostState{}},
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(HostState::fromMap(row.map), row.expected);
    }
    // A non-bool bluetooth is rejected outright instead of defaulted.
    EXPECT_THROW(HostState::fromMap(Map{{"bluetooth", "on"}}), FormatError);
}

class AndroidDiscoveryEnabled : public ::testing::Test {
protected:
    ManualClock clock;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    AndroidDiscoveryService service{host, clock};
};

TEST_F(AndroidDiscoveryEnabled, RefreshTakesMissingKeysAsTheirDefaultsAgainAndIgnoresAMissingHost) {
    int changes = 0;
    auto subscription = service.changes().listen([&]() { ++changes; });
    host->answers["state"] = Value(Map{{"uiAttached", false}, {"backgroundAllowed", false}, {"wakeSupported", true}});
    awaitTask(service.ready());
    // A second ready() does not ask the host again.
    awaitTask(service.ready());
    EXPECT_EQ(host->calls, std::vector<std::string>{"state"});
    EXPECT_FALSE(service.uiAttached.value());
    EXPECT_FALSE(service.backgroundAllowed.value());

    // An empty answer puts the missing keys back to their defaults and counts as a second change.
    host->answers["state"] = Value(Map{});
    awaitTask(service.refresh());
    EXPECT_TRUE(service.uiAttached.value());
    EXPECT_TRUE(service.backgroundAllowed.value());
    EXPECT_FALSE(service.wakeSupported.value());
    EXPECT_EQ(changes, 2);

    // A missing plugin is swallowed: refresh returns normally and nothing changes.
    host->error = std::make_exception_ptr(HostChannel::MissingPlugin());
    awaitTask(service.refresh());
    EXPECT_EQ(changes, 2);
}

TEST_F(AndroidDiscoveryEnabled, BatteryRefreshGivesUpAfterTwoSeconds) {
    host->answers["state"] = Value(Map{{"batteryPercent", 80}, {"charging", false}});
    awaitTask(service.refreshBattery());
    EXPECT_EQ(service.batteryPercent.value(), 80);
    EXPECT_EQ(service.charging.value(), false);

    host->clock = &clock;
    // The answer comes at 3s, but the refresh gives up at 2s and clears the battery and charging
    // values.
    host->delay = 3s;
    auto refresh = service.refreshBattery();
    clock.advance(2s);
    awaitTask(std::move(refresh));
    EXPECT_FALSE(service.batteryPercent.value());
    EXPECT_FALSE(service.charging.value());
    // Lets the late answer finish so no task is left waiting on the clock.
    clock.advance(1s);
}

TEST_F(AndroidDiscoveryEnabled, HostCallsWakeSleepAndDetach) {
    std::vector<std::string> wakes;
    service.setWakeCallback([&](bool showUi) {
        wakes.push_back(showUi ? "with ui" : "without ui");
        return finished();
    });
    awaitTask(service.ready());
    ASSERT_TRUE(host->handler);
    // The handler exists only after ready(). uiDetached clears uiAttached.
    awaitTask(host->handler("uiDetached", Value()));
    EXPECT_FALSE(service.uiAttached.value());
    EXPECT_FALSE(awaitTask(service.enableBluetooth()));
    // With no arguments, the wake callback gets false. showUi also wakes with true and marks the
    // UI attached again.
    awaitTask(host->handler("wakeRuntime", Value()));
    awaitTask(host->handler("wakeRuntime", Value(Map{{"showUi", true}})));
    awaitTask(host->handler("showUi", Value()));
    EXPECT_TRUE(service.uiAttached.value());
    EXPECT_EQ(wakes, (std::vector<std::string>{"without ui", "with ui", "with ui"}));

    int sleeps = 0, changes = 0;
    service.setSleepCallback([&]() {
        ++sleeps;
        return finished();
    });
    auto subscription = service.changes().listen([&]() { ++changes; });
    awaitTask(host->handler("sleepRuntime", Value()));
    // Only backgroundDisabled counts as a change, and the unknown method is ignored.
    awaitTask(host->handler("backgroundDisabled", Value()));
    awaitTask(host->handler("somethingElse", Value()));
    EXPECT_EQ(sleeps, 1);
    EXPECT_EQ(changes, 1);
    EXPECT_FALSE(service.backgroundAllowed.value());

    host->answers["enableBluetooth"] = Value(true);
    EXPECT_TRUE(awaitTask(service.enableBluetooth()));
    awaitTask(service.setEligibility(false));
    // Eligibility is sent to the host under the method "eligibility" with the key "eligible".
    EXPECT_EQ(host->argumentsOf["eligibility"], (Map{{"eligible", false}}));
}

} // namespace
} // namespace zorim::app
