/*
 * Tests ApplicationRuntime's compose, mount, wake and sleep sequence through RuntimeProbe, which
 * records each callback by name. Its compose can be held open on a gate until the test finishes
 * it, or made to throw a set number of times. onError records the failure message, so a test can
 * check that an error is reported as well as thrown, and in which order the callbacks ran.
 */
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "app/app_services.h"
#include "app/startup/application_runtime.h"
#include "await_task.h"
#include "core/errors.h"

namespace zorim::app {
namespace {

/// A runtime whose callbacks record what they were asked; composing can be held open or fail.
struct RuntimeProbe {
    std::vector<std::string> calls;
    // How many composes throw before one succeeds; each failure counts it down.
    int failComposes = 0;
    // While set, compose waits on this outcome until finish is called. This lets a test make
    // further calls while composing is still in progress.
    std::shared_ptr<zorim::detail::SharedOutcome<void>> gate;

    static QCoro::Task<ApplicationRuntime::Container> compose(RuntimeProbe *probe) {
        probe->calls.push_back("compose");
        if (auto gate = probe->gate) co_await zorim::detail::SharedOutcome<void>::Awaiter{gate.get()};
        if (probe->failComposes > 0) {
            --probe->failComposes;
            throw StateError("Failed to initialize database: file is not a database");
        }
        co_return std::make_shared<AppServices>();
    }
    static QCoro::Task<> afterWake(RuntimeProbe *probe) {
        probe->calls.push_back("afterWake");
        co_return;
    }

    ApplicationRuntime::Callbacks callbacks() {
        ApplicationRuntime::Callbacks c;
        c.compose = [this]() { return compose(this); };
        c.mount = [this](ApplicationRuntime::Container) { calls.push_back("mount"); };
        c.unmount = [this]() { calls.push_back("unmount"); };
        c.afterWake = [this](ApplicationRuntime::Container) { return afterWake(this); };
        c.onError = [this](std::exception_ptr e) {
            try {
                std::rethrow_exception(e);
            } catch (const std::exception &error) {
                calls.push_back(std::string("error: ") + error.what());
            }
        };
        return c;
    }
};

TEST(ApplicationRuntimeTest, ASecondWakeWaitsForTheFirstAndOnlyRunsTheAfterWakeStep) {
    RuntimeProbe probe;
    probe.gate = std::make_shared<zorim::detail::SharedOutcome<void>>();
    ApplicationRuntime runtime(probe.callbacks());
    auto first = runtime.initialize();
    // The wake starts while the first compose is held. Only one "compose" is recorded, so the wake
    // waits for that composition rather than starting its own. After mount, initialize and the
    // wake each run afterWake once.
    auto second = runtime.wake(true);
    EXPECT_EQ(probe.calls, std::vector<std::string>{"compose"});
    probe.gate->finish();
    test::awaitTask(std::move(first));
    test::awaitTask(std::move(second));
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"compose", "mount", "afterWake", "afterWake"}));
    EXPECT_TRUE(runtime.mounted());
    EXPECT_TRUE(runtime.container());
}

TEST(ApplicationRuntimeTest, AFailedWakeReportsLeavesNoContainerAndALaterWakeComposesAgain) {
    RuntimeProbe probe;
    probe.failComposes = 1;
    ApplicationRuntime runtime(probe.callbacks());
    // With failComposes at 1, the first compose throws; the error reaches onError and no container
    // is kept. The count is then 0, so the later wake composes again and succeeds.
    EXPECT_THROW(test::awaitTask(runtime.initialize()), StateError);
    EXPECT_EQ(probe.calls,
              (std::vector<std::string>{"compose", "error: Failed to initialize database: file is not a database"}));
    EXPECT_FALSE(runtime.container());
    EXPECT_FALSE(runtime.mounted());
    test::awaitTask(runtime.wake(true));
    EXPECT_TRUE(runtime.container());
    EXPECT_TRUE(runtime.mounted());
}

TEST(ApplicationRuntimeTest, SleepDoesNothingWhileAnInterfaceIsAttachedAndResetsOtherwise) {
    {
        RuntimeProbe probe;
        // The second argument says whether an interface is attached; when it is, sleep keeps both
        // the container and the mount.
        ApplicationRuntime runtime(probe.callbacks(), true);
        test::awaitTask(runtime.initialize());
        test::awaitTask(runtime.sleep());
        EXPECT_TRUE(runtime.container());
        EXPECT_TRUE(runtime.mounted());
    }
    RuntimeProbe probe;
    ApplicationRuntime runtime(probe.callbacks(), false);
    test::awaitTask(runtime.initialize());
    // Without an interface, initialize composes and runs afterWake but does not mount. wake(true)
    // then mounts and runs afterWake again. sleep unmounts and drops the container, which gives
    // the recorded sequence of five calls.
    EXPECT_FALSE(runtime.mounted()); // no interface attached: composed, not mounted
    test::awaitTask(runtime.wake(true));
    test::awaitTask(runtime.sleep());
    EXPECT_FALSE(runtime.container());
    EXPECT_FALSE(runtime.mounted());
    EXPECT_EQ(probe.calls, (std::vector<std::string>{"compose", "afterWake", "mount", "afterWake", "unmount"}));
}

} // namespace
} // namespace zorim::app
