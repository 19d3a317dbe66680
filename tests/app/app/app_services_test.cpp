/*
 * Tests the service container: registering, reading and checking services by type, and resetting
 * the container. Lifecycle objects are started on registration. A reset closes them in reverse
 * registration order, runs dispose callbacks and empties the registry even when some of those
 * steps fail. Probe appends "init" and "close" lines to a shared journal, so a test can compare
 * the exact order of hooks. First, Second and Third add nothing to Probe; they only give the
 * container different types for the same behaviour.
 */
#include "app/app_services.h"

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>
#include <qcoro/qcorotimer.h>

#include <QTimer>
#include <string>
#include <vector>

#include "app/app_component.h"
#include "await_task.h"

using namespace zorim;
using namespace zorim::app;

namespace {

/// Records its hooks in a shared journal; may fail its close, possibly after a wait.
class Probe : public AppLifecycle {
public:
    // A null closeError lets the close succeed. slowClose makes onClose wait one zero-length timer
    // turn before it writes to the journal.
    Probe(std::string name, std::vector<std::string> &journal, const char *closeError = nullptr, bool slowClose = false)
        : _name(std::move(name)), _journal(journal), _closeError(closeError), _slowClose(slowClose) {}

    QCoro::Task<> onInit() override {
        _journal.push_back("init " + _name);
        co_return;
    }
    QCoro::Task<> onClose() override {
        if (_slowClose) {
            QTimer timer;
            timer.setSingleShot(true);
            timer.start(0);
            co_await timer; // the container must wait for an asynchronous close
        }
        _journal.push_back("close " + _name);
        // The base close runs before the throw, so the object counts as closed even when its close
        // fails.
        co_await AppLifecycle::onClose();
        if (_closeError) throw StateError(_closeError);
    }

private:
    std::string _name;
    std::vector<std::string> &_journal;
    const char *_closeError;
    bool _slowClose;
};

// The container refuses a second registration under one type, so each probe in the same container
// needs its own type.
struct First : Probe {
    using Probe::Probe;
};
struct Second : Probe {
    using Probe::Probe;
};
struct Third : Probe {
    using Probe::Probe;
};
// Plain has no lifecycle, so registering it leaves lifecycleCount at 0.
struct Plain {
    int value = 7;
};
// A polymorphic type with no lifecycle, registered with only a dispose callback.
struct Interface {
    virtual ~Interface() = default;
};

TEST(AppServicesTest, RegisterReadContains) {
    AppServices services;
    EXPECT_FALSE(services.contains<Plain>());
    try {
        // Reading an unregistered type throws a StateError.
        services.read<Plain>();
        ADD_FAILURE();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "Service not registered");
    }
    auto plain = services.registerService(std::make_shared<Plain>());
    EXPECT_TRUE(services.contains<Plain>());
    EXPECT_EQ(services.read<Plain>(), plain);
    EXPECT_EQ(services.lifecycleCount(), 0u);
    try {
        // A duplicate registration throws and leaves the first instance in place, as the read
        // below confirms.
        services.registerService(std::make_shared<Plain>());
        ADD_FAILURE();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "Service already registered");
    }
    EXPECT_EQ(services.read<Plain>(), plain);
}

TEST(AppServicesTest, LifecycleObjectUnderTwoTypesStartsOnce) {
    std::vector<std::string> journal;
    AppServices services;
    auto probe = std::make_shared<First>("a", journal);
    // The same object is registered under three types, yet init runs once and lifecycleCount is 1.
    // One reset closes it once and removes every type it was registered under.
    services.registerService<First>(probe);
    services.registerService<Probe>(probe);
    services.registerService<AppLifecycle>(probe);
    EXPECT_EQ(journal, (std::vector<std::string>{"init a"}));
    EXPECT_EQ(services.lifecycleCount(), 1u);
    test::awaitTask(services.reset());
    EXPECT_EQ(journal, (std::vector<std::string>{"init a", "close a"}));
    EXPECT_FALSE(services.contains<First>());
    EXPECT_FALSE(services.contains<Probe>());
}

TEST(AppServicesTest, ResetClosesInReverseOrderAndKeepsFirstError) {
    std::vector<std::string> journal;
    bool disposed = false;
    AppServices services;
    services.registerService(std::make_shared<First>("first", journal, "first failed"));
    // A non-lifecycle service with a dispose callback; the callback must still run after lifecycle
    // closes have failed.
    services.registerService(std::make_shared<Plain>(), [&] { disposed = true; }); // the database's place
    services.registerService(std::make_shared<Second>("second", journal, "second failed", true));
    services.registerService(std::make_shared<Third>("third", journal, nullptr, true));
    // Drops the "init" lines so that only the close order is compared.
    journal.clear();

    try {
        // Closes run third, second, first. "second" throws before "first" does, and the reset
        // reports that earlier error.
        test::awaitTask(services.reset());
        ADD_FAILURE() << "the reset should fail";
    } catch (const StateError &error) {
        // Closed first is the one registered later.
        EXPECT_STREQ(error.what(), "second failed");
    }
    EXPECT_EQ(journal, (std::vector<std::string>{"close third", "close second", "close first"}));
    EXPECT_TRUE(disposed) << "the registry is reset even after failed closes";
    EXPECT_FALSE(services.contains<Plain>());
    EXPECT_EQ(services.lifecycleCount(), 0u);
}

TEST(AppServicesTest, DisposeFailureIsKeptAfterCloseFailure) {
    std::vector<std::string> journal;
    AppServices services;
    int disposals = 0;
    // This dispose throws, yet the other dispose still runs, so disposals reaches 2.
    services.registerService(std::make_shared<Plain>(), [&]() -> void {
        ++disposals;
        throw StateError("dispose failed");
    });
    services.registerService(std::make_shared<Interface>(), [&] { ++disposals; });
    try {
        test::awaitTask(services.reset());
        ADD_FAILURE();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "dispose failed");
    }
    EXPECT_EQ(disposals, 2);

    // Here both a close and a dispose fail, and the close error is the one reported.
    services.registerService(std::make_shared<First>("x", journal, "close failed"));
    services.registerService(std::make_shared<Plain>(), [&]() -> void { throw StateError("dispose failed"); });
    try {
        test::awaitTask(services.reset());
        ADD_FAILURE();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "close failed");
    }
}

TEST(AppServicesTest, LifecycleNotifiesUntilClosed) {
    std::vector<std::string> journal;
    First probe("p", journal);
    int notified = 0;
    QObject::connect(&probe, &AppLifecycle::changed, [&] { ++notified; });
    probe.update();
    EXPECT_EQ(notified, 1);
    // Calls the base close directly, skipping the probe's journal line, only to mark the object
    // closed.
    test::awaitTask(probe.AppLifecycle::onClose());
    EXPECT_TRUE(probe.isClosed());
    // Once closed, update emits nothing, even to a connection made after the close.
    probe.update();
    QObject::connect(&probe, &AppLifecycle::changed, [&] { ++notified; });
    probe.update();
    EXPECT_EQ(notified, 1) << "a closed object notifies nobody";
}

TEST(AppServicesTest, ComponentHoldsTheContainer) {
    AppServices services;
    // AppComponent is registered like any service and counts as a lifecycle object, so reset
    // closes it.
    auto component = services.registerService(std::make_shared<AppComponent>(services));
    EXPECT_EQ(&component->services(), &services);
    EXPECT_EQ(services.lifecycleCount(), 1u);
    test::awaitTask(services.reset());
    EXPECT_TRUE(component->isClosed());
}

} // namespace
