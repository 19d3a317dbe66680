/*
 * Integration tests for the BlueZ BLE backend, run against a mocked bluetoothd on a private D-Bus
 * bus. The fixture starts the mock once per suite, resets it before each test and gives every test
 * a fresh backend on a named connection. The backend's events are collected into a vector, and a
 * manual clock lets timeouts fire on demand. Each test drives the mock, either by adding adapters
 * or devices, changing properties, emitting signals or delivering writes. It then checks the D-Bus
 * calls the backend made, the events it emitted and the answers of its queries, covering the
 * central and peripheral roles.
 */
#include <gtest/gtest.h>

#include <QDBusArgument>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusVariant>
#include <cstring>
#include <functional>

#include "await_task.h"
#include "bluez_mock.h"
#include "core/clock.h"
#include "failure_of.h"
#include "loop_waiter.h"
#include "transport/ble/ble_limits.h"
#include "transport/ble/bluez_backend.h"
#include "transport/ble/bluez_dbus.h"
#include "transport/ble/bluez_gatt_application.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

// Two distinct peer addresses; the second stands for a device that does not offer the link service
// in the scan test.
const QString kPeer = QStringLiteral("AA:BB:CC:DD:EE:01");
const QString kOtherPeer = QStringLiteral("AA:BB:CC:DD:EE:02");
// The characteristic flags a full link needs; the refusal test drops "notify" from this set to
// make the connect fail.
const QStringList kLinkFlags{QStringLiteral("write"), QStringLiteral("write-without-response"),
                             QStringLiteral("notify")};

// Builds a QString from a UUID constant held as a string_view, so it compares with the strings
// read from D-Bus properties.
QString uuid(std::string_view text) {
    return QString::fromLatin1(text.data(), static_cast<qsizetype>(text.size()));
}

// Copies a C string into Bytes without its terminating zero, matching what the backend sends and
// receives.
Bytes bytesOf(const char *text) {
    return Bytes(text, text + std::strlen(text));
}

/// Manual time that also tells the test when a timer was set, so a test can wait for it.
class PokingClock final : public Clock {
public:
    TimePoint now() const override { return manual.now(); }
    // Delegates to the manual clock and then pokes the test, so a wait loop re-checks its
    // condition as soon as a timer exists (the service-resolution timeout test waits on exactly
    // that).
    TimerId schedule(Micros delay, std::function<void()> callback) override {
        const auto id = manual.schedule(delay, std::move(callback));
        if (onSchedule) onSchedule();
        return id;
    }
    void cancel(TimerId id) override { manual.cancel(id); }

    // Tests advance this directly to fire scheduled timers; nothing runs on real time.
    ManualClock manual;
    // Set by the fixture to wake the current waitUntil; may be empty.
    std::function<void()> onSchedule;
};

/// A backend on its own connection to a bus shared by the suite, where the mocked bluetoothd runs.
/// The mock goes back to its bare template before each test.
class BluezBackendTest : public ::testing::Test {
protected:
    // The mock is started once for the whole suite; a start failure is stored instead of asserted
    // so every test's SetUp reports the same message.
    static void SetUpTestSuite() {
        mock = new test::BluezMock;
        if (!mock->start()) startError = mock->error();
    }
    static void TearDownTestSuite() {
        delete mock;
        mock = nullptr;
    }

    // Fails each test early with the stored message when the mock never started.
    void SetUp() override {
        ASSERT_TRUE(startError.empty()) << startError;
        // Returns the mock to its template so adapters, devices and recorded calls from earlier
        // tests do not leak in.
        mock->reset();
        bus = mock->connect(kBackendBus);
        ASSERT_TRUE(bus.isConnected());
        backend = std::make_unique<BluezBackend>(bus, clock);
        // Every event is recorded in arrival order and also wakes a pending waitUntil so its
        // condition is checked right away.
        listening = backend->events().listen([this](const BleEvent &event) {
            events.push_back(event);
            if (waiter) waiter->poke();
        });
        clock.onSchedule = [this]() {
            if (waiter) waiter->poke();
        };
    }

    // Disposes the backend while the bus is still open, then drops it and closes the connection
    // opened under kBackendBus.
    void TearDown() override {
        if (backend) test::awaitTask(backend->dispose());
        backend.reset();
        test::BluezMock::closeConnection(kBackendBus);
    }

    /// Runs the event loop until `done` holds, checked at each event and timer (20 s of real time at most).
    bool waitUntil(const std::function<bool()> &done) {
        // The waiter lives on this stack frame, so the pointer is cleared before returning; a
        // later event or timer would otherwise poke a destroyed object.
        test::LoopWaiter wait;
        waiter = &wait;
        const bool reached = wait.until(done);
        waiter = nullptr;
        return reached;
    }
    // True once at least count events have arrived, not exactly count; tests that need an exact
    // number check size afterwards.
    bool waitForEvents(std::size_t count) {
        return waitUntil([&]() { return events.size() >= count; });
    }

    /// An adapter and a peer offering the link service, connected as central.
    QString connectedPeer(std::optional<int> mtu = 247) {
        mock->addAdapter();
        const QString device = mock->addDevice(kPeer);
        const QString characteristic = mock->addLinkService(device, kLinkFlags, mtu);
        // Capabilities are awaited before connecting, as the other tests also do before using an
        // adapter.
        test::awaitTask(backend->capabilities());
        test::awaitTask(backend->connect(kPeer.toStdString()));
        return characteristic;
    }

    /// An adapter with the peripheral managers and this device's application registered on it.
    QString advertising() {
        const QString adapter = mock->addAdapter();
        mock->enablePeripheral(adapter);
        test::awaitTask(backend->capabilities());
        test::awaitTask(backend->startPeripheral());
        return adapter;
    }

    std::vector<BleEventType> types() const {
        std::vector<BleEventType> out;
        for (const auto &event : events)
            out.push_back(event.type);
        return out;
    }

    // Connection name shared by SetUp and TearDown so the same connection can be closed by name.
    static inline const QString kBackendBus = QStringLiteral("zorim-bluez-backend");
    static inline test::BluezMock *mock = nullptr;
    static inline std::string startError;

    PokingClock clock;
    // A disconnected connection until SetUp assigns the real one.
    QDBusConnection bus{QString()};
    std::unique_ptr<BluezBackend> backend;
    BleEventStream::Subscription listening;
    std::vector<BleEvent> events;
    test::LoopWaiter *waiter = nullptr;
};

// Worked cases: 247 gives 244 and 23 gives 20 (minus three); 600 is capped at 512 like 517; 10 is
// raised to the floor of 20.
TEST(BluezPacketLengthTest, IsTheMtuLessThreeWithinTheAttLimits) {
    const std::vector<std::pair<int, int>> cases{{23, 20}, {247, 244}, {517, 512}, {600, 512}, {10, 20}};
    for (const auto &[mtu, length] : cases)
        EXPECT_EQ(bluez::packetLengthForMtu(mtu), length) << "MTU " << mtu;
}

// With no adapter at all the backend reports unsupported and no peripheral capability.
TEST_F(BluezBackendTest, AdapterStatesBecomeAvailability) {
    EXPECT_EQ(test::awaitTask(backend->availability()), BleAvailability::unsupported);
    EXPECT_FALSE(test::awaitTask(backend->capabilities()).peripheral);

    const QString adapter = mock->addAdapter();
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(events.back().availability, BleAvailability::ready);
    EXPECT_EQ(test::awaitTask(backend->availability()), BleAvailability::ready);

    // Turning the adapter's power off turns into an off availability event.
    mock->setProperties(adapter, bluez::kAdapterInterface, {{QStringLiteral("Powered"), false}});
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events.back().availability, BleAvailability::off);
    EXPECT_EQ(test::awaitTask(backend->availability()), BleAvailability::off);

    // Removing the only adapter returns availability to unsupported.
    mock->call(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"), QStringLiteral("RemoveAdapter"),
               {QStringLiteral("hci0")});
    ASSERT_TRUE(waitForEvents(3));
    EXPECT_EQ(events.back().availability, BleAvailability::unsupported);
    // Availability events carry no device and default to the central role.
    for (const auto &event : events) {
        EXPECT_EQ(event.type, BleEventType::availability);
        EXPECT_TRUE(event.deviceId.empty());
        EXPECT_EQ(event.role, BleRole::central);
    }
}

TEST_F(BluezBackendTest, ScanFiltersOnTheServiceAndReportsOnlyDevicesOfferingIt) {
    const QString adapter = mock->addAdapter();
    test::awaitTask(backend->capabilities());
    test::awaitTask(backend->startScan());

    // Exactly one discovery filter is set, and its single argument is the option map.
    const auto filters = mock->calls(adapter, QStringLiteral("SetDiscoveryFilter"));
    ASSERT_EQ(filters.size(), 1);
    const auto filter = qdbus_cast<QVariantMap>(filters[0].value(0));
    EXPECT_EQ(filter.value(QStringLiteral("UUIDs")).toStringList(), QStringList{uuid(ble::kServiceUuid)});
    EXPECT_EQ(filter.value(QStringLiteral("Transport")).toString(), QStringLiteral("le"));
    EXPECT_EQ(filter.size(), 2); // nothing but the service and the LE transport
    EXPECT_EQ(mock->calls(adapter, QStringLiteral("StartDiscovery")).size(), 1);

    // A device without the service, seen twice, then one offering it (signals arrive in this order).
    const QString stranger = mock->addDevice(kOtherPeer);
    mock->setProperties(stranger, bluez::kDeviceInterface,
                        {{QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-40)}});
    const QString peer = mock->addDevice(kPeer);
    mock->addLinkService(peer, kLinkFlags, 247);
    // As bluetoothd announces a device found by the scan: its advertised services come with it.
    const QString found = adapter + QStringLiteral("/dev_AA_BB_CC_DD_EE_04");
    const QVariantMap device{{QStringLiteral("Address"), QStringLiteral("AA:BB:CC:DD:EE:04")},
                             {QStringLiteral("UUIDs"), QStringList{uuid(ble::kServiceUuid)}}};
    mock->call(QStringLiteral("/"), QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"),
               {bluez::kObjectManagerInterface, QStringLiteral("InterfacesAdded"), QStringLiteral("oa{sa{sv}}"),
                QVariantList{QVariant::fromValue(QDBusObjectPath(found)),
                             QVariant::fromValue(bluez::InterfaceMap{{bluez::kDeviceInterface, device}})}});
    // Only two discovered events arrive: the peer with the link service first, then the
    // hand-announced device, in signal order.
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events.size(), 2u);
    for (const auto &event : events) {
        EXPECT_EQ(event.type, BleEventType::discovered);
        EXPECT_EQ(event.role, BleRole::central);
    }
    EXPECT_EQ(events[0].deviceId, kPeer.toStdString());
    EXPECT_EQ(events[1].deviceId, "AA:BB:CC:DD:EE:04");

    // After stopping, a changed RSSI on the known peer and a brand-new device must produce no
    // further events.
    test::awaitTask(backend->stopScan());
    EXPECT_EQ(mock->calls(adapter, QStringLiteral("StopDiscovery")).size(), 1);
    mock->setProperties(peer, bluez::kDeviceInterface, {{QStringLiteral("RSSI"), QVariant::fromValue<qint16>(-30)}});
    mock->addDevice(kPeer.left(15) + QStringLiteral("03"));
    test::awaitTask(backend->availability()); // its answer comes after those signals on the same connection
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(BluezBackendTest, ConnectReadsThePacketLengthWritesWithoutResponseAndReceivesNotifications) {
    // Connecting produces one ready event keyed "c:" plus the address, and MTU 247 yields 244.
    const QString characteristic = connectedPeer(247);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, BleEventType::ready);
    EXPECT_EQ(events[0].key(), "c:" + kPeer.toStdString());
    EXPECT_EQ(test::awaitTask(backend->maximumPacketLength(kPeer.toStdString(), BleRole::central)), 244);
    // Notifications are enabled once so later value changes reach the backend.
    EXPECT_EQ(mock->calls(characteristic, QStringLiteral("StartNotify")).size(), 1);

    test::awaitTask(backend->send(kPeer.toStdString(), BleRole::central, bytesOf("fragment-1")));
    const auto writes = mock->calls(characteristic, QStringLiteral("WriteValue"));
    ASSERT_EQ(writes.size(), 1);
    EXPECT_EQ(writes[0].value(0).toByteArray(), QByteArray("fragment-1"));
    // The write option type "command" is a write without response; no other option is set.
    const auto options = qdbus_cast<QVariantMap>(writes[0].value(1));
    EXPECT_EQ(options, (QVariantMap{{QStringLiteral("type"), QStringLiteral("command")}}));

    // A change of the characteristic's Value property is how a notification from the peer arrives.
    mock->setProperties(characteristic, bluez::kGattCharacteristicInterface,
                        {{QStringLiteral("Value"), QByteArray("from-peer")}});
    ASSERT_TRUE(waitForEvents(2));
    EXPECT_EQ(events[1].type, BleEventType::data);
    EXPECT_EQ(events[1].key(), "c:" + kPeer.toStdString());
    EXPECT_EQ(events[1].data, bytesOf("from-peer"));

    // The peer goes away: the link reports it once and keeps nothing.
    mock->call(QStringLiteral("/"), QStringLiteral("org.bluez.Mock"), QStringLiteral("DisconnectDevice"),
               {QStringLiteral("hci0"), kPeer});
    ASSERT_TRUE(waitForEvents(3));
    EXPECT_EQ(events[2].type, BleEventType::disconnected);
    EXPECT_EQ(events[2].key(), "c:" + kPeer.toStdString());
    // The link is forgotten, so the packet length falls back to the 20-byte minimum and sending
    // fails.
    EXPECT_EQ(test::awaitTask(backend->maximumPacketLength(kPeer.toStdString(), BleRole::central)), 20);
    EXPECT_EQ(test::failureOf(backend->send(kPeer.toStdString(), BleRole::central, bytesOf("late"))),
              "BLE link not connected");
}

// With no MTU property, the packet length is the 20-byte ATT minimum.
TEST_F(BluezBackendTest, AMissingMtuCountsAsTheAttMinimum) {
    connectedPeer(std::nullopt);
    EXPECT_EQ(test::awaitTask(backend->maximumPacketLength(kPeer.toStdString(), BleRole::central)), 20);
}

// Without the notify flag the connect fails, and the backend disconnects the device instead of
// keeping a half-made link.
TEST_F(BluezBackendTest, ACharacteristicWithoutNotifyIsRefusedAndLeavesNoState) {
    mock->addAdapter();
    const QString device = mock->addDevice(kPeer);
    mock->addLinkService(device, {QStringLiteral("write"), QStringLiteral("write-without-response")}, 247);
    test::awaitTask(backend->capabilities());

    EXPECT_EQ(test::failureOf(backend->connect(kPeer.toStdString())), "Missing ZorimTalk BLE service");
    EXPECT_EQ(mock->calls(device, QStringLiteral("Disconnect")).size(), 1);
    EXPECT_EQ(test::awaitTask(backend->maximumPacketLength(kPeer.toStdString(), BleRole::central)), 20);
    for (const auto &event : events)
        EXPECT_NE(event.type, BleEventType::ready);
    // No link was left behind: the next attempt connects again instead of returning at once.
    EXPECT_EQ(test::failureOf(backend->connect(kPeer.toStdString())), "Missing ZorimTalk BLE service");
    // Two Connect calls show the failed attempt left nothing that would let the second return
    // early.
    EXPECT_EQ(mock->calls(device, QStringLiteral("Connect")).size(), 2);
}

// With resolveOnConnect false, the first connect stays suspended until ServicesResolved turns
// true. A second connect to the same peer returns without another Connect call.
TEST_F(BluezBackendTest, ASecondConnectReturnsAtOnceAndTheFirstWaitsForServices) {
    mock->addAdapter();
    const QString device = mock->addDevice(kPeer);
    mock->addLinkService(device, kLinkFlags, 185, /*resolveOnConnect=*/false);
    test::awaitTask(backend->capabilities());

    bool firstDone = false;
    // The backend and flag are passed as parameters, not captures: the lambda object is a
    // temporary, and a coroutine's captures would dangle once it is destroyed.
    auto first = [](BluezBackend &b, bool &done) -> QCoro::Task<> {
        auto connecting = b.connect(kPeer.toStdString());
        co_await std::move(connecting);
        done = true;
    }(*backend, firstDone);
    test::awaitTask(backend->connect(kPeer.toStdString())); // returns while the first one waits
    EXPECT_FALSE(firstDone);
    // The first attempt has already issued Connect by now, and the second issued none.
    EXPECT_EQ(mock->calls(device, QStringLiteral("Connect")).size(), 1);

    // Resolving the services lets the first attempt finish with a single ready event; MTU 185
    // gives 182.
    mock->setProperties(device, bluez::kDeviceInterface, {{QStringLiteral("ServicesResolved"), true}});
    test::awaitTask(std::move(first));
    EXPECT_TRUE(firstDone);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, BleEventType::ready);
    EXPECT_EQ(test::awaitTask(backend->maximumPacketLength(kPeer.toStdString(), BleRole::central)), 182);
}

TEST_F(BluezBackendTest, ServicesThatNeverResolveFailTheConnectOnTheClock) {
    mock->addAdapter();
    const QString device = mock->addDevice(kPeer);
    mock->addLinkService(device, kLinkFlags, 185, /*resolveOnConnect=*/false);
    test::awaitTask(backend->capabilities());

    std::string failure = "running";
    // Records the exception message, or an empty string on success; "running" shows the attempt
    // has not finished.
    auto attempt = [](BluezBackend &b, std::string &out) -> QCoro::Task<> {
        try {
            auto connecting = b.connect(kPeer.toStdString());
            co_await std::move(connecting);
            out.clear();
        } catch (const std::exception &e) {
            out = e.what();
        }
    }(*backend, failure);
    // Once connected, the backend waits on the clock for the services; pass the limit.
    ASSERT_TRUE(waitUntil([&]() { return clock.manual.pendingTimers() > 0; }));
    clock.manual.advance(Micros(bluez::kServicesResolvedTimeout));
    test::awaitTask(std::move(attempt));
    EXPECT_EQ(failure, "BLE service discovery timed out");
    // On timeout the device is disconnected and no link remains, so the packet length is back to
    // 20.
    EXPECT_EQ(mock->calls(device, QStringLiteral("Disconnect")).size(), 1);
    EXPECT_EQ(test::awaitTask(backend->maximumPacketLength(kPeer.toStdString(), BleRole::central)), 20);
}

TEST_F(BluezBackendTest, PeripheralRegistersTheApplicationAndTheAdvertisement) {
    const QString adapter = mock->addAdapter();
    // Without the peripheral managers on the adapter, startPeripheral fails.
    EXPECT_EQ(test::failureOf(backend->startPeripheral()), "BLE peripheral unavailable"); // no GATT manager
    mock->enablePeripheral(adapter);
    EXPECT_TRUE(test::awaitTask(backend->capabilities()).peripheral);
    test::awaitTask(backend->startPeripheral());
    test::awaitTask(backend->startPeripheral()); // already advertising: nothing more

    // One registration of each kind despite two startPeripheral calls.
    const auto applications = mock->calls(adapter, QStringLiteral("RegisterApplication"));
    ASSERT_EQ(applications.size(), 1);
    EXPECT_EQ(applications[0].value(0).value<QDBusObjectPath>().path(), bluez::kApplicationPath);
    const auto advertisements = mock->calls(adapter, QStringLiteral("RegisterAdvertisement"));
    ASSERT_EQ(advertisements.size(), 1);
    EXPECT_EQ(advertisements[0].value(0).value<QDBusObjectPath>().path(), bluez::kAdvertisementPath);

    // What bluetoothd reads back from this process.
    const QString self = bus.baseService();
    const auto tree = mock->readObjects(self, bluez::kApplicationPath);
    ASSERT_EQ(tree.type(), QDBusMessage::ReplyMessage) << tree.errorMessage().toStdString();
    const auto objects = qdbus_cast<bluez::ManagedObjects>(tree.arguments().value(0));
    const auto service =
        objects.value(QDBusObjectPath(BluezGattApplication::servicePath())).value(bluez::kGattServiceInterface);
    EXPECT_EQ(service.value(QStringLiteral("UUID")).toString(), uuid(ble::kServiceUuid));
    EXPECT_TRUE(service.value(QStringLiteral("Primary")).toBool());
    const auto characteristic = objects.value(QDBusObjectPath(BluezGattApplication::characteristicPath()))
                                    .value(bluez::kGattCharacteristicInterface);
    EXPECT_EQ(characteristic.value(QStringLiteral("UUID")).toString(), uuid(ble::kCharacteristicUuid));
    // The exported characteristic offers the same flags the central side requires of a peer.
    EXPECT_EQ(qdbus_cast<QStringList>(characteristic.value(QStringLiteral("Flags"))), kLinkFlags);
    EXPECT_EQ(characteristic.value(QStringLiteral("Service")).value<QDBusObjectPath>().path(),
              BluezGattApplication::servicePath());
    const auto advertisement = mock->readProperties(self, bluez::kAdvertisementPath, bluez::kAdvertisementInterface);
    EXPECT_EQ(advertisement.value(QStringLiteral("Type")).toString(), QStringLiteral("peripheral"));
    EXPECT_EQ(qdbus_cast<QStringList>(advertisement.value(QStringLiteral("ServiceUUIDs"))),
              QStringList{uuid(ble::kServiceUuid)});

    test::awaitTask(backend->stopPeripheral());
    EXPECT_EQ(mock->calls(adapter, QStringLiteral("UnregisterAdvertisement")).size(), 1);
    EXPECT_EQ(mock->calls(adapter, QStringLiteral("UnregisterApplication")).size(), 1);
    // After stopPeripheral the application objects are no longer exported, so reading them yields
    // an error reply.
    EXPECT_NE(mock->readObjects(self, bluez::kApplicationPath).type(), QDBusMessage::ReplyMessage);
}

// Writes reach the backend as bluetoothd would deliver them. An accepted write from a new central
// yields ready then data, and later writes yield data only.
TEST_F(BluezBackendTest, AcceptedWritesMakeACentralReadyAndRefusedOnesLeaveNoTrace) {
    advertising();
    const QString self = bus.baseService();
    const QString characteristic = BluezGattApplication::characteristicPath();
    const QString central = QStringLiteral("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01");
    // Builds the write options: device path, offset, MTU and the write type.
    const auto from = [](const QString &device, int offset, int mtu) {
        return QVariantMap{{QStringLiteral("device"), QVariant::fromValue(QDBusObjectPath(device))},
                           {QStringLiteral("offset"), QVariant::fromValue<quint16>(static_cast<quint16>(offset))},
                           {QStringLiteral("mtu"), QVariant::fromValue<quint16>(static_cast<quint16>(mtu))},
                           {QStringLiteral("type"), QStringLiteral("command")}};
    };

    // Status 13 (invalid attribute value length) for each, and no event.
    struct Refused {
        const char *name;
        QString path;
        QByteArray value;
        QVariantMap options;
    };
    // Refused cases in turn: one byte over the 512 limit, a non-zero offset, a write to the
    // service path instead of the characteristic, and options with no device.
    const std::vector<Refused> refused{
        {"513 bytes", characteristic, QByteArray(513, 'x'), from(central, 0, 517)},
        {"offset 10", characteristic, QByteArray(20, 'x'), from(central, 10, 517)},
        {"another characteristic", BluezGattApplication::servicePath(), QByteArray(20, 'x'), from(central, 0, 517)},
        {"no device", characteristic, QByteArray(20, 'x'), QVariantMap{}},
    };
    for (const auto &write : refused) {
        EXPECT_EQ(mock->deliverWrite(self, write.path, write.value, write.options), bluez::kErrorInvalidValueLength)
            << write.name;
    }
    EXPECT_TRUE(events.empty());

    // Only bluetoothd may write: any other process on the bus is refused.
    auto forged = QDBusMessage::createMethodCall(self, characteristic, bluez::kGattCharacteristicInterface,
                                                 QStringLiteral("WriteValue"));
    forged << QByteArray(20, 'x') << from(central, 0, 517);
    EXPECT_EQ(mock->control().call(forged, QDBus::BlockWithGui).errorName(), bluez::kErrorNotPermitted);
    EXPECT_TRUE(events.empty());

    // A 512-byte write is the largest accepted; the link key is "p:" plus the address of the
    // writing device.
    EXPECT_EQ(mock->deliverWrite(self, characteristic, QByteArray(512, 'a'), from(central, 0, 247)), QString());
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].type, BleEventType::ready);
    EXPECT_EQ(events[0].key(), "p:AA:BB:CC:DD:EE:01");
    EXPECT_EQ(events[1].type, BleEventType::data);
    EXPECT_EQ(events[1].data, Bytes(512, 'a'));
    EXPECT_EQ(mock->deliverWrite(self, characteristic, QByteArray("second"), from(central, 0, 247)), QString());
    ASSERT_EQ(events.size(), 3u); // ready only once
    EXPECT_EQ(events[2].type, BleEventType::data);
}

// The peripheral packet length is taken from the smallest MTU among the centrals that wrote. A
// central's link ends when its device stops being connected.
TEST_F(BluezBackendTest, PeripheralLinksUseTheSmallestCentralAndEndWithTheirConnection) {
    advertising();
    const QString self = bus.baseService();
    const QString characteristic = BluezGattApplication::characteristicPath();
    // With no central yet, the 20-byte minimum is used.
    EXPECT_EQ(test::awaitTask(backend->maximumPacketLength("", BleRole::peripheral)), 20); // nobody subscribed
    const QString first = mock->addDevice(kPeer);
    const QString second = mock->addDevice(kOtherPeer);
    const auto write = [&](const QString &device, int mtu) {
        return mock->deliverWrite(self, characteristic, QByteArray(20, 'x'),
                                  {{QStringLiteral("device"), QVariant::fromValue(QDBusObjectPath(device))},
                                   {QStringLiteral("mtu"), QVariant::fromValue<quint16>(static_cast<quint16>(mtu))}});
    };
    ASSERT_EQ(write(first, 247), QString());
    ASSERT_EQ(write(second, 103), QString());
    // MTUs 247 and 103 give 244 and 100; the smaller, 100, applies even when asked for the first
    // peer.
    EXPECT_EQ(test::awaitTask(backend->maximumPacketLength(kPeer.toStdString(), BleRole::peripheral)), 100);

    // A notification reaches bluetoothd as a change of the characteristic's value, once subscribed.
    ASSERT_EQ(mock->callAsBluetoothd(self, characteristic, bluez::kGattCharacteristicInterface,
                                     QStringLiteral("StartNotify")),
              QString());
    // A peripheral send sets the characteristic's Value, which is what bluetoothd reads once
    // notification was started.
    test::awaitTask(backend->send(kPeer.toStdString(), BleRole::peripheral, bytesOf("to-centrals")));
    const auto value = mock->readProperties(self, characteristic, bluez::kGattCharacteristicInterface)
                           .value(QStringLiteral("Value"))
                           .toByteArray();
    EXPECT_EQ(value, QByteArray("to-centrals"));

    events.clear();
    // Connected goes true then false, so the second change is a real drop; the first central's
    // link ends with one disconnected event.
    mock->setProperties(first, bluez::kDeviceInterface, {{QStringLiteral("Connected"), true}});
    mock->setProperties(first, bluez::kDeviceInterface, {{QStringLiteral("Connected"), false}});
    ASSERT_TRUE(waitForEvents(1));
    EXPECT_EQ(events[0].type, BleEventType::disconnected);
    EXPECT_EQ(events[0].key(), "p:" + kPeer.toStdString());
    // The second central remains, so its MTU 103 still gives 100.
    EXPECT_EQ(test::awaitTask(backend->maximumPacketLength(kOtherPeer.toStdString(), BleRole::peripheral)), 100);
}

// The backend is a connected central, a registered peripheral and scanning all at once before
// dispose.
TEST_F(BluezBackendTest, DisposeDropsLinksStopsEverythingAndEmitsNothingMore) {
    const QString characteristic = connectedPeer();
    const QString adapter = QStringLiteral("/org/bluez/hci0");
    mock->enablePeripheral(adapter);
    test::awaitTask(backend->startPeripheral());
    test::awaitTask(backend->startScan());
    events.clear();

    test::awaitTask(backend->dispose());
    // Dispose disconnects the peer, stops discovery and unregisters the application, once each.
    EXPECT_EQ(mock->calls(QStringLiteral("/org/bluez/hci0/dev_AA_BB_CC_DD_EE_01"), QStringLiteral("Disconnect")).size(),
              1);
    EXPECT_EQ(mock->calls(adapter, QStringLiteral("StopDiscovery")).size(), 1);
    EXPECT_EQ(mock->calls(adapter, QStringLiteral("UnregisterApplication")).size(), 1);
    EXPECT_TRUE(backend->events().closed());
    // A notification and a power change after dispose must not reach the closed event stream.
    mock->setProperties(characteristic, bluez::kGattCharacteristicInterface,
                        {{QStringLiteral("Value"), QByteArray("late")}});
    mock->setProperties(adapter, bluez::kAdapterInterface, {{QStringLiteral("Powered"), false}});
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(test::failureOf(backend->connect(kPeer.toStdString())), "BLE backend disposed");
}

/// A bus of its own whose policy refuses bluetoothd's name, as a system bus does for a user outside
/// the Bluetooth group.
TEST(BluezAccessTest, NoBluetoothdIsUnsupportedAndARefusingBusIsDenied) {
    // A mock of its own with a bus whose policy refuses the bluetoothd name, separate from the
    // suite's shared mock.
    test::BluezMock mock;
    ASSERT_TRUE(mock.startBus(/*refuseBluez=*/true)) << mock.error();
    const QString name = QStringLiteral("zorim-bluez-access");
    {
        ManualClock clock;
        // The backend lives in this block so it is gone before its named connection is closed
        // below.
        BluezBackend backend(mock.connect(name), clock);
        // Before bluetoothd runs, availability is unsupported; once it runs but the bus refuses
        // access, it is denied.
        EXPECT_EQ(test::awaitTask(backend.availability()), BleAvailability::unsupported);
        ASSERT_TRUE(mock.startBluetoothd()) << mock.error();
        EXPECT_EQ(test::awaitTask(backend.availability()), BleAvailability::denied);
        EXPECT_FALSE(test::awaitTask(backend.capabilities()).peripheral);
        test::awaitTask(backend.dispose());
    }
    test::BluezMock::closeConnection(name);
}

} // namespace
