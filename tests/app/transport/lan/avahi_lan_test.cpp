/*
 * Tests of the Avahi-based LAN transport. First comes pure TXT encoding and decoding, then an
 * advertiser and a discovery talking D-Bus to an Avahi daemon in a sandbox. DiscoveryLog
 * subscribes to a discovery, starts a resolve for each found service and keeps the latest resolved
 * report per name, along with the sequence of event kinds per name. Tests publish records through
 * LanAdvertiser and wait on the log for them to appear, change or vanish. Sandbox tests are
 * skipped when the sandbox reports itself unsupported.
 */
#include <gtest/gtest.h>

#include <QEventLoop>
#include <QTimer>
#include <algorithm>
#include <functional>
#include <map>

#include "avahi_sandbox.h"
#include "core/async.h"
#include "core/clock.h"
#include "failure_of.h"
#include "transport/lan/avahi_broadcast.h"
#include "transport/lan/avahi_dbus.h"
#include "transport/lan/avahi_discovery.h"
#include "transport/lan/lan_advertiser.h"

namespace zorim {
namespace {

using namespace std::chrono_literals;
using test::AvahiSandbox;

TEST(AvahiTxt, ResolverStringsComeBackInWireOrderWithTheFirstOfARepeatedKey) {
    // Avahi's resolver hands TXT strings over last one first.
    const struct {
        QByteArrayList fromResolver;
        TxtAttributes expected;
    } cases[] = {
        {{"r0=a,b", "id=x"}, {{"id", "x"}, {"r0", "a,b"}}},
        {{"flag"}, {{"flag", ""}}},
        {{"a="}, {{"a", ""}}},
        {{"a=x=y"}, {{"a", "x=y"}}},
        {{"a=1", "=orphan"}, {{"a", "1"}}},
        {{"a=late", "a=first"}, {{"a", "first"}}},
    };
    for (const auto &c : cases)
        EXPECT_EQ(avahi::decodeTxt(c.fromResolver), c.expected) << c.fromResolver.join(' ').constData();

    // Encoding keeps the given order and writes the name as UTF-8 bytes; reversing the list mimics
    // the resolver, so decoding must restore the original attributes.
    const TxtAttributes attributes{{"id", "x"}, {"name", "Zoë"}, {"r0", ""}};
    auto strings = avahi::encodeTxt(attributes);
    EXPECT_EQ(strings, (QByteArrayList{"id=x", "name=Zo\xc3\xab", "r0="}));
    std::reverse(strings.begin(), strings.end());
    EXPECT_EQ(avahi::decodeTxt(strings), attributes);
}

/// What a discovery reported, per service name, with a way to wait for a condition on it.
class DiscoveryLog {
public:
    explicit DiscoveryLog(LanDiscovery &discovery) : _discovery(discovery) {
        _subscription = discovery.listen([this](const LanDiscoveryEvent &event) { onEvent(event); });
    }

    /// Waits, handling events, until `condition` holds; false when it still fails after `limit`.
    bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds limit = 20s) {
        // An already-true condition returns without running a loop; otherwise each event re-checks
        // it and a timer ends the loop at the limit.
        if (condition()) return true;
        QEventLoop loop;
        QTimer::singleShot(limit, &loop, &QEventLoop::quit);
        _check = [&]() {
            if (condition()) loop.quit();
        };
        loop.exec();
        // Cleared before the loop goes out of scope, so a later event cannot call into a destroyed
        // loop.
        _check = nullptr;
        return condition();
    }

    std::vector<std::string> kinds(const std::string &name) const {
        const auto it = _kinds.find(name);
        return it == _kinds.end() ? std::vector<std::string>{} : it->second;
    }
    /// The last resolved or updated report of a service whose TXT "id" is `id`, if it is still there.
    const LanService *withId(const std::string &id) const {
        for (const auto &[name, service] : _present) {
            const auto &attrs = service.attributes;
            if (std::any_of(attrs.begin(), attrs.end(), [&](const auto &a) {
                    return a == std::pair<std::string, std::string>{"id", id};
                }))
                return &service;
        }
        return nullptr;
    }
    bool stopped = false;

private:
    void onEvent(const LanDiscoveryEvent &event) {
        // Indexed by the event type's integer value, so the order must follow the enum's.
        static const char *names[] = {"found", "resolved", "updated", "lost", "stopped"};
        const auto &service = event.service;
        switch (event.type) {
        case LanDiscoveryEventType::found:
            // Every found service is resolved in the background; a failure is reported with this
            // prefix.
            startDetached(_discovery.resolve(service), QStringLiteral("Resolve failed: "));
            break;
        case LanDiscoveryEventType::resolved:
        case LanDiscoveryEventType::updated:
            _present[service.name] = service;
            break;
        case LanDiscoveryEventType::lost:
            _present.erase(service.name);
            break;
        // Stopping forgets every present service, and, unlike the other events, is not logged per
        // name.
        case LanDiscoveryEventType::stopped:
            stopped = true;
            _present.clear();
            break;
        }
        if (event.type != LanDiscoveryEventType::stopped)
            _kinds[service.name].push_back(names[static_cast<int>(event.type)]);
        if (_check) _check();
    }

    LanDiscovery &_discovery;
    Subscription _subscription;
    std::map<std::string, std::vector<std::string>> _kinds;
    std::map<std::string, LanService> _present;
    std::function<void()> _check;
};

// Builds the record a device publishes: "ZorimTalk-" plus the first ten characters of the id, e.g.
// "aaaaaaaaaaaaaaaa" gives "ZorimTalk-aaaaaaaaaa", on port 45821 with five TXT attributes.
LanServiceRecord record(const std::string &id, const std::string &name) {
    return LanServiceRecord{"ZorimTalk-" + id.substr(0, 10), std::string(kLanServiceType), 45821,
                            TxtAttributes{{"id", id}, {"consent", "1"}, {"name", name}, {"r0", "t1,t2"}, {"r1", "t9"}}};
}

class AvahiLanTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto status = sandbox.start();
        // Skips rather than fails when the sandbox cannot run on this machine.
        if (status == AvahiSandbox::Status::unsupported) GTEST_SKIP() << sandbox.reason();
        ASSERT_EQ(status, AvahiSandbox::Status::ready) << sandbox.reason();
        bus = sandbox.connect();
        ASSERT_TRUE(bus.isConnected());
    }

    AvahiSandbox sandbox;
    QDBusConnection bus{QString()};
    // Used by the broadcast factories the tests build on this bus.
    RouterClock clock;
};

TEST_F(AvahiLanTest, AdvertiserPublishesReplacesOnATxtChangeAndWithdrawsOnClose) {
    AvahiDiscovery discovery(bus, std::string(kLanServiceType));
    DiscoveryLog seen(discovery);
    test::awaitTask(discovery.prepare(), 20s);
    test::awaitTask(discovery.start(), 20s);

    // Two devices on one daemon: both services are "local" to it, so they are told apart by TXT id.
    LanAdvertiser ours(avahiBroadcastFactory(bus, clock));
    LanAdvertiser other(avahiBroadcastFactory(bus, clock));
    const std::string id = "aaaaaaaaaaaaaaaa";
    const std::string otherId = "bbbbbbbbbbbbbbbb";
    test::awaitTask(ours.publish(record(id, "Ann")), 20s);
    test::awaitTask(other.publish(record(otherId, "Bob")), 20s);
    ASSERT_TRUE(seen.waitUntil([&] { return seen.withId(id) && seen.withId(otherId); }));

    const LanService found = *seen.withId(id);
    EXPECT_EQ(found.name, "ZorimTalk-aaaaaaaaaa");
    EXPECT_EQ(found.type, "_zorimtalk._tcp");
    EXPECT_EQ(found.port, 45821);
    EXPECT_EQ(found.attributes, record(id, "Ann").attributes); // in the order they were published
    // The resolved addresses include the loopback address, since the sandboxed daemon runs on this
    // machine.
    EXPECT_NE(std::find(found.hostAddresses.begin(), found.hostAddresses.end(), "127.0.0.1"),
              found.hostAddresses.end());
    EXPECT_EQ(seen.kinds(found.name).at(0), "found");
    EXPECT_EQ(seen.kinds(found.name).at(1), "resolved");

    // A changed TXT value replaces the advertisement under the same name.
    test::awaitTask(ours.publish(record(id, "Ann B")), 20s);
    ASSERT_TRUE(seen.waitUntil([&] {
        const auto *now = seen.withId(id);
        return now && now->attributes == record(id, "Ann B").attributes;
    }));

    // Closing withdraws only this advertiser's service; the log records a loss and the advertised
    // key is cleared.
    test::awaitTask(ours.close(), 20s);
    ASSERT_TRUE(seen.waitUntil([&] { return seen.withId(id) == nullptr; }));
    EXPECT_EQ(seen.kinds("ZorimTalk-aaaaaaaaaa").back(), "lost");
    EXPECT_NE(seen.withId(otherId), nullptr); // the other device's service stays
    EXPECT_EQ(ours.advertisedKey(), std::nullopt);
}

TEST_F(AvahiLanTest, ServiceTheDaemonAlreadyHoldsIsResolvedByALaterBrowser) {
    LanAdvertiser advertiser(avahiBroadcastFactory(bus, clock));
    const std::string id = "eeeeeeeeeeeeeeee";
    test::awaitTask(advertiser.publish(record(id, "Eve")), 20s);
    // The first browser makes the daemon cache the records before the later browser starts.
    AvahiDiscovery first(bus, std::string(kLanServiceType));
    DiscoveryLog firstSeen(first);
    test::awaitTask(first.prepare(), 20s);
    test::awaitTask(first.start(), 20s);
    ASSERT_TRUE(firstSeen.waitUntil([&] { return firstSeen.withId(id) != nullptr; }));

    // The records are cached now, and Avahi answers a new resolver before the reply naming it.
    AvahiDiscovery later(bus, std::string(kLanServiceType));
    DiscoveryLog laterSeen(later);
    test::awaitTask(later.prepare(), 20s);
    test::awaitTask(later.start(), 20s);
    ASSERT_TRUE(laterSeen.waitUntil([&] { return laterSeen.withId(id) != nullptr; }));
    EXPECT_EQ(laterSeen.withId(id)->attributes, record(id, "Eve").attributes);
}

TEST_F(AvahiLanTest, BrowsingStopsWhenTheDaemonLeavesAndPublishingThenFails) {
    AvahiDiscovery discovery(bus, std::string(kLanServiceType));
    DiscoveryLog seen(discovery);
    test::awaitTask(discovery.prepare(), 20s);
    test::awaitTask(discovery.start(), 20s);

    // When the daemon leaves, the discovery reports stopped, and a new publish fails because the
    // daemon is gone.
    sandbox.stopDaemon();
    ASSERT_TRUE(seen.waitUntil([&] { return seen.stopped; }));

    LanAdvertiser advertiser(avahiBroadcastFactory(bus, clock));
    EXPECT_EQ(test::failureOf(advertiser.publish(record("cccccccccccccccc", "Cy"))), "avahi-daemon is not running");
    EXPECT_EQ(advertiser.advertisedKey(), std::nullopt);
}

TEST(AvahiWithoutDaemon, PublishingFailsWithTheMdnsErrorAndBrowsingFailsCleanly) {
    AvahiSandbox sandbox;
    const auto status = sandbox.start(/*withDaemon=*/false);
    if (status == AvahiSandbox::Status::unsupported) GTEST_SKIP() << sandbox.reason();
    ASSERT_EQ(status, AvahiSandbox::Status::ready) << sandbox.reason();
    QDBusConnection bus = sandbox.connect();
    RouterClock clock;

    LanAdvertiser advertiser(avahiBroadcastFactory(bus, clock));
    const auto wanted = record("dddddddddddddddd", "Di");
    EXPECT_EQ(test::failureOf(advertiser.publish(wanted)), "avahi-daemon is not running");
    // A failed publish is not remembered; a second attempt asks the daemon again and fails the
    // same way.
    EXPECT_EQ(test::failureOf(advertiser.publish(wanted)), "avahi-daemon is not running"); // tried again
    EXPECT_EQ(advertiser.advertisedKey(), std::nullopt);

    AvahiDiscovery discovery(bus, std::string(kLanServiceType));
    DiscoveryLog seen(discovery);
    // After prepare fails, start refuses, while resolve and stop on the unprepared discovery
    // complete without throwing.
    EXPECT_EQ(test::failureOf(discovery.prepare()), "avahi-daemon is not running");
    EXPECT_EQ(test::failureOf(discovery.start()), "mDNS discovery is not prepared");
    LanService unknown;
    unknown.name = "ZorimTalk-x";
    unknown.type = "_zorimtalk._tcp";
    test::awaitTask(discovery.resolve(unknown));
    test::awaitTask(discovery.stop());
    EXPECT_FALSE(seen.stopped); // never started, so nothing to report

    // Without any bus at all the failure says so.
    LanAdvertiser unbound(avahiBroadcastFactory(QDBusConnection(QString()), clock));
    EXPECT_EQ(test::failureOf(unbound.publish(wanted)), "D-Bus system bus unavailable");
}

} // namespace
} // namespace zorim
