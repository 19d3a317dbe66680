/*
 * Tests ConnectionService, which binds endpoint ids to device ids in both directions, stores each
 * binding in the connections table and announces devices as ready or lost on an event stream. The
 * fixture lends its database and a logging service that keeps warnings to the service container.
 * It records each delivered event as "ready X" or "lost X" and notes when the stream closes.
 * Events reach listeners only when queued Qt meta-calls are run, so tests call delivered() before
 * checking them. Rows are read straight from the database file, and breakTable() makes every later
 * write fail.
 */
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <memory>
#include <string>
#include <vector>

#include "app/app_services.h"
#include "await_task.h"
#include "database_fixture.h"
#include "failure_of.h"
#include "service/shell/logging_service.h"
#include "service/storage/database_service.h"
#include "service/transport/connection/connection_service.h"

namespace zorim::app {
namespace {

using test::awaitTask;
using test::failureOf;

// Any event that is not DeviceReady is written as "lost".
std::string describe(const ConnectionEvent &event) {
    return (event.is<DeviceReady>() ? "ready " : "lost ") + event.deviceId();
}

class ConnectionServiceTest : public test::TempDatabaseTest {
protected:
    ConnectionServiceTest() {
        // The fixture owns the database; the container only lends it out.
        services.registerService(std::shared_ptr<DatabaseService>(&database, [](DatabaseService *) {}));
        services.registerService(
            std::make_shared<LoggingService>(true, [this](LogLevel level, const std::string &entry) {
                if (level == LogLevel::warning) warnings.push_back(entry);
            }));
        // Held as a member so the listener stays attached for the whole test; the second callback
        // records the stream's close.
        subscription =
            registry->events().listen([this](const ConnectionEvent &event) { events.push_back(describe(event)); },
                                      [this]() { streamClosed = true; });
        // Opens the database before any test so the connections table exists for rows() and
        // breakTable().
        awaitTask(database.database());
    }

    /// Runs the deliveries the registry queued on the event loop.
    std::vector<std::string> delivered() {
        // Delivers the queued events; returns everything collected so far, so tests clear events
        // after a call whose output they ignore.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
        return events;
    }
    std::vector<test::SqlRow> rows() {
        return test::rawQuery(path(),
                              "SELECT endpoint_id, device_id, endpoint_name FROM connections ORDER BY endpoint_id");
    }
    // Later saves, removals and updates fail with "no such table".
    void breakTable() { test::rawQuery(path(), "DROP TABLE connections"); }
    // Matches by substring, so a check can name only the part of the warning it cares about.
    bool warned(const std::string &text) const {
        for (const auto &w : warnings)
            if (w.find(text) != std::string::npos) return true;
        return false;
    }

    // Declared before registry so it exists when registry is constructed with it.
    AppServices services;
    std::shared_ptr<ConnectionService> registry = std::make_shared<ConnectionService>(services);
    ConnectionEventStream::Subscription subscription;
    std::vector<std::string> events;
    std::vector<std::string> warnings;
    bool streamClosed = false;
};

TEST_F(ConnectionServiceTest, RegistrationBindsBothWaysSavesTheRowAndThenAnnouncesTheDevice) {
    // The task is kept without awaiting, to observe the state before the save finishes.
    auto registration = registry->registerConnection("lan:1", "D", "Dana");
    // The binding is visible at once; the announcement waits for the stored row.
    EXPECT_EQ(registry->getDeviceId("lan:1"), "D");
    EXPECT_EQ(registry->getEndpointId("D"), "lan:1");
    EXPECT_TRUE(events.empty());
    awaitTask(std::move(registration));
    EXPECT_EQ(delivered(), std::vector<std::string>{"ready D"});
    EXPECT_EQ(rows(), (std::vector<test::SqlRow>{{"lan:1", "D", "Dana"}}));
    // The name is stored; the second field is empty and the third is false for a fresh binding.
    EXPECT_EQ(registry->connectionInfo("D"), (ConnectionService::ConnectionInfo{"Dana", std::nullopt, false}));
    // A device is not ready until markDeviceAsReadyForHeartbeat is called.
    EXPECT_FALSE(registry->isReady("D"));
}

TEST_F(ConnectionServiceTest, RebindingReleasesTheOldEndpointAndTheOldDeviceAndTheirReadyMarks) {
    awaitTask(registry->registerConnection("E1", "D", "d"));
    awaitTask(registry->registerConnection("E", "D2", "d2"));
    registry->markDeviceAsReadyForHeartbeat("D");
    registry->markDeviceAsReadyForHeartbeat("D2");

    // E already holds D2 and D already holds E1. Binding E to D drops both old links and both
    // ready marks, leaving only D connected.
    awaitTask(registry->registerConnection("E", "D", "d"));
    EXPECT_EQ(registry->getDeviceId("E"), "D");
    EXPECT_EQ(registry->getEndpointId("D"), "E");
    EXPECT_FALSE(registry->getDeviceId("E1"));
    EXPECT_FALSE(registry->getEndpointId("D2"));
    EXPECT_FALSE(registry->isReady("D"));
    EXPECT_FALSE(registry->isReady("D2"));
    EXPECT_EQ(registry->getConnectedDevices(), std::vector<std::string>{"D"});
}

TEST_F(ConnectionServiceTest, SameRegistrationTwiceKeepsTheReadyMarkAndAnnouncesAgain) {
    awaitTask(registry->registerConnection("E", "D", "first"));
    registry->markDeviceAsReadyForHeartbeat("D");
    // Re-registering the same pair only updates the name, so the ready mark survives and the row
    // is replaced rather than duplicated.
    awaitTask(registry->registerConnection("E", "D", "second"));
    EXPECT_TRUE(registry->isReady("D"));
    EXPECT_EQ(registry->connectionInfo("D")->endpointName, "second");
    EXPECT_EQ(rows(), (std::vector<test::SqlRow>{{"E", "D", "second"}}));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"ready D", "ready D"}));
}

TEST_F(ConnectionServiceTest, ConnectedDevicesKeepBindingOrderAndARebindMovesToTheEnd) {
    awaitTask(registry->registerConnection("E1", "A", "a"));
    awaitTask(registry->registerConnection("E2", "B", "b"));
    awaitTask(registry->registerConnection("E3", "C", "c"));
    EXPECT_EQ(registry->getConnectedDevices(), (std::vector<std::string>{"A", "B", "C"}));
    // A's new binding removes the old one and appends A last.
    awaitTask(registry->registerConnection("E4", "A", "a"));
    EXPECT_EQ(registry->getConnectedDevices(), (std::vector<std::string>{"B", "C", "A"}));
}

TEST_F(ConnectionServiceTest, UnregisteringDuringTheSaveAnnouncesOnlyTheLoss) {
    auto registration = registry->registerConnection("E", "D", "d");
    // The removal starts before the save has finished.
    auto removal = registry->unregisterConnection("D");
    // Listeners hear nothing inside the call that emitted.
    EXPECT_TRUE(events.empty());
    awaitTask(std::move(removal));
    awaitTask(std::move(registration));
    EXPECT_EQ(delivered(), std::vector<std::string>{"lost D"});
    EXPECT_FALSE(registry->getEndpointId("D"));
    EXPECT_FALSE(registry->connectionInfo("D"));
    // The save completed after the removal, yet no row remains.
    EXPECT_TRUE(rows().empty());
}

TEST_F(ConnectionServiceTest, EventsArriveInEmissionOrderAfterTheEmittingCall) {
    awaitTask(registry->registerConnection("E1", "A", "a"));
    awaitTask(registry->registerConnection("E2", "B", "b"));
    // Both removals start before either is awaited; events keep the order in which they were
    // emitted.
    auto lostA = registry->unregisterConnection("A");
    auto lostB = registry->unregisterConnection("B");
    awaitTask(std::move(lostA));
    awaitTask(std::move(lostB));
    EXPECT_EQ(delivered(), (std::vector<std::string>{"ready A", "ready B", "lost A", "lost B"}));
}

TEST_F(ConnectionServiceTest, UnregisteringAnUnknownDeviceWritesAndAnnouncesNothing) {
    awaitTask(registry->registerConnection("E", "D", "d"));
    delivered();
    events.clear();
    awaitTask(registry->unregisterConnection("X"));
    // An unknown device queues no background write.
    EXPECT_EQ(registry->pendingWriteCount(), 0u);
    EXPECT_TRUE(delivered().empty());
    EXPECT_EQ(rows().size(), 1u);
}

TEST_F(ConnectionServiceTest, UpdateMappingRekeysTheLinkWithoutEventOrReadyMark) {
    awaitTask(registry->registerConnection("E", "temp", "Dana"));
    registry->markDeviceAsReadyForHeartbeat("temp");
    delivered();
    events.clear();

    // The change is synchronous and emits no event; the ready mark on temp is dropped rather than
    // moved to real.
    registry->updateMapping("E", "temp", "real");
    EXPECT_EQ(registry->getDeviceId("E"), "real");
    EXPECT_EQ(registry->getEndpointId("real"), "E");
    EXPECT_FALSE(registry->getEndpointId("temp"));
    EXPECT_FALSE(registry->isReady("real"));
    EXPECT_FALSE(registry->isReady("temp"));
    EXPECT_EQ(registry->connectionInfo("real")->endpointName, "Dana");
    EXPECT_FALSE(registry->connectionInfo("temp"));
    // The row is rewritten in the background; the close waits for it.
    EXPECT_EQ(registry->pendingWriteCount(), 1u);
    awaitTask(registry->onClose());
    EXPECT_EQ(rows(), (std::vector<test::SqlRow>{{"E", "real", "Dana"}}));
    EXPECT_TRUE(delivered().empty());
}

TEST_F(ConnectionServiceTest, UpdateMappingOntoADeviceBoundElsewhereKeepsTheMapsInverse) {
    awaitTask(registry->registerConnection("E1", "temp", "t"));
    awaitTask(registry->registerConnection("E2", "real", "r"));
    // Moving E1 onto real, which E2 holds, must unbind E2 as well.
    registry->updateMapping("E1", "temp", "real");
    EXPECT_EQ(registry->getEndpointId("real"), "E1");
    EXPECT_EQ(registry->getDeviceId("E1"), "real");
    // Otherwise E2 would still name a device that names another endpoint.
    EXPECT_FALSE(registry->getDeviceId("E2"));
    EXPECT_EQ(registry->getConnectedDevices(), std::vector<std::string>{"real"});
    awaitTask(registry->onClose());
}

TEST_F(ConnectionServiceTest, MarkingAnUnmappedDeviceReadyIsRefusedWithAWarning) {
    awaitTask(registry->registerConnection("E1", "A", "a"));
    awaitTask(registry->registerConnection("E2", "B", "b"));
    // The warning lists the connected devices in binding order.
    registry->markDeviceAsReadyForHeartbeat("X");
    EXPECT_FALSE(registry->isReady("X"));
    EXPECT_TRUE(warned("Attempted to mark non-connected device X as ready. Current connected devices: [A, B]"));
}

// Each failing write as the registry must answer it: a save reaches the caller, a removal and a
// re-keying only warn, and the in-memory change stands in every case.
TEST_F(ConnectionServiceTest, FailedWritesKeepTheInMemoryChange) {
    awaitTask(registry->registerConnection("E1", "A", "a"));
    awaitTask(registry->registerConnection("E2", "B", "b"));
    delivered();
    events.clear();
    breakTable();

    // failureOf gives the failure text; rfind at position 0 checks that the text starts with the
    // prefix.
    const auto failure = failureOf(registry->registerConnection("E3", "C", "c"));
    EXPECT_EQ(failure.rfind("Failed to save connection: ", 0), 0u) << failure;
    EXPECT_EQ(registry->getEndpointId("C"), "E3");

    // The removal completes despite the failed write and only warns.
    awaitTask(registry->unregisterConnection("A"));
    EXPECT_TRUE(warned("Connection removal could not be saved: Failed to remove connection: "));
    EXPECT_FALSE(registry->getEndpointId("A"));

    registry->updateMapping("E2", "B", "B-real");
    // The update's failure surfaces as a warning when onClose waits for it, and the close itself
    // still succeeds.
    awaitTask(registry->onClose());
    EXPECT_TRUE(warned("Connection update could not be saved: Failed to update connection: "));
    EXPECT_EQ(registry->getDeviceId("E2"), "B-real");

    // C's ready event never came because its save failed; only the removal announced.
    EXPECT_EQ(delivered(), std::vector<std::string>{"lost A"});
    EXPECT_TRUE(streamClosed);
}

TEST_F(ConnectionServiceTest, CloseWaitsForOutstandingWritesAndFailsWithAFailedSave) {
    awaitTask(registry->registerConnection("E1", "A", "a"));
    breakTable();
    auto registration = registry->registerConnection("E2", "B", "b");
    auto removal = registry->unregisterConnection("A");
    // Both writes are outstanding at once, one save and one removal.
    EXPECT_EQ(registry->pendingWriteCount(), 2u);

    // onClose waits for both writes and reports the failed save; the counter still drops to zero.
    const auto failure = failureOf(registry->onClose());
    EXPECT_EQ(failure.rfind("Failed to save connection: ", 0), 0u) << failure;
    EXPECT_EQ(registry->pendingWriteCount(), 0u);
    // The event source stays open after a failed close.
    EXPECT_FALSE(registry->events().closed());
    // The registration task itself also fails.
    EXPECT_FALSE(failureOf(std::move(registration)).empty());
    awaitTask(std::move(removal));
    // B was never announced, while A's loss was.
    EXPECT_EQ(delivered(), (std::vector<std::string>{"ready A", "lost A"}));
    EXPECT_FALSE(streamClosed);
}

TEST_F(ConnectionServiceTest, AfterCloseRegistrationDoesNothingAndLookupsStillAnswer) {
    awaitTask(registry->registerConnection("E1", "A", "a"));
    awaitTask(registry->onClose());
    EXPECT_EQ(delivered(), std::vector<std::string>{"ready A"});
    EXPECT_TRUE(streamClosed);

    // After close, registration and removal complete but change nothing in memory or in the table,
    // and queue no writes.
    awaitTask(registry->registerConnection("E2", "B", "b"));
    awaitTask(registry->unregisterConnection("A"));
    EXPECT_FALSE(registry->getEndpointId("B"));
    EXPECT_EQ(registry->getEndpointId("A"), "E1");
    EXPECT_EQ(registry->pendingWriteCount(), 0u);
    EXPECT_EQ(rows(), (std::vector<test::SqlRow>{{"E1", "A", "a"}}));
}

} // namespace
} // namespace zorim::app
