/*
 * Measures how long a service takes to go from being published to being resolved on a sandboxed
 * avahi-daemon. One benchmark uses the project's LanAdvertiser and AvahiDiscovery over D-Bus, and
 * the other uses the avahi-publish and avahi-browse command-line tools. Both benchmarks share one
 * sandbox, which sandbox() creates on first use. Both wait inside the Qt event loop through
 * waitUntil, which their event handlers wake by calling poke after each change. Each round
 * publishes a name built from the shared rounds counter. Its teardown (withdrawing the service and
 * waiting until it is reported gone) runs with timing paused, so the next round starts from a
 * clean daemon.
 */
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QProcess>
#include <QTimer>
#include <csignal>
#include <functional>
#include <memory>
#include <set>
#include <unistd.h>

#include "avahi_sandbox.h"
#include "await_task.h"
#include "core/clock.h"
#include "task_probe.h"
#include "transport/lan/avahi_broadcast.h"
#include "transport/lan/avahi_discovery.h"
#include "transport/lan/lan_advertiser.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

// Upper bound for every waitUntil call. If a round's condition still fails when it runs out,
// waitUntil returns false and the timed wait marks the benchmark as skipped.
constexpr auto kRoundLimit = 20s;

// Stays null when the daemon fails to start, so the next benchmark to call sandbox() tries again
// with a new one.
std::unique_ptr<test::AvahiSandbox> sharedSandbox;

/// One daemon for both benchmarks of a run, so they are measured against the same one; it is
/// stopped when the application object goes.
test::AvahiSandbox *sandbox(benchmark::State &state) {
    if (!sharedSandbox) {
        sharedSandbox = std::make_unique<test::AvahiSandbox>();
        // A sandbox that does not reach ready is dropped at once and its reason becomes the skip
        // message.
        if (sharedSandbox->start() != test::AvahiSandbox::Status::ready) {
            state.SkipWithError(sharedSandbox->reason().c_str());
            sharedSandbox.reset();
            return nullptr;
        }
        // Registered only on the first successful start, so the daemon is stopped while
        // QCoreApplication still exists.
        qAddPostRoutine([] { sharedSandbox.reset(); });
    }
    return sharedSandbox.get();
}

/// Runs the event loop until `condition` holds, at most `kRoundLimit`; `poke` is set to a function
/// the event sources call after each change.
bool waitUntil(std::function<void()> &poke, const std::function<bool()> &condition) {
    // Checking first avoids entering a loop that might never be woken, because no further event
    // may arrive to call poke.
    if (condition()) return true;
    QEventLoop loop;
    // The timer is parented to this loop and quits only this loop. After a timeout the final check
    // below returns false.
    QTimer::singleShot(kRoundLimit, &loop, &QEventLoop::quit);
    // poke captures the local loop by reference, so it is cleared again before the loop goes out
    // of scope. Event handlers call it only while it is set.
    poke = [&]() {
        if (condition()) loop.quit();
    };
    loop.exec();
    poke = nullptr;
    // Rechecked after the loop so that a timeout and a met condition give different results.
    return condition();
}

std::string serviceName(int round) {
    // Example: pid 123456 in round 3 gives "ZorimTalk-3456b3". The round number keeps every name
    // within one run distinct.
    return "ZorimTalk-" + std::to_string(::getpid() % 10000) + "b" + std::to_string(round);
}

// The id attribute is derived from the service name, so each round's TXT record differs from the
// last.
TxtAttributes attributes(const std::string &name) {
    return {{"id", name + "-alias"},   {"consent", "1"},    {"name", "Bench"}, {"age", "0"},
            {"gender", "unspecified"}, {"visible", "true"}, {"r0", "t1,t2,t3"}};
}

// Shared by both benchmarks, so the raw benchmark carries on the numbering and never republishes a
// name the first one used.
int rounds = 0;

} // namespace

// From LanAdvertiser::publish to the resolved event of AvahiDiscovery for that service, on one
// avahi-daemon in a network namespace of its own.
static void BM_AvahiPublishToResolve(benchmark::State &state) {
    auto *box = sandbox(state);
    if (!box) return;
    QDBusConnection bus = box->connect();
    RouterClock clock;
    AvahiDiscovery discovery(bus, std::string(kLanServiceType));
    std::set<std::string> resolved;
    std::set<std::string> present;
    std::function<void()> poke;
    // found records the service as present and starts its resolution; resolved marks the name as
    // done; lost removes it from present, which the untimed teardown waits for.
    auto subscription = discovery.listen([&](const LanDiscoveryEvent &event) {
        if (event.type == LanDiscoveryEventType::found) {
            present.insert(event.service.name);
            test::probe(discovery.resolve(event.service));
        } else if (event.type == LanDiscoveryEventType::resolved) {
            resolved.insert(event.service.name);
        } else if (event.type == LanDiscoveryEventType::lost) {
            present.erase(event.service.name);
        }
        if (poke) poke();
    });
    // Both steps finish before the loop starts, so the browser is already listening when the first
    // service is published.
    test::awaitTask(discovery.prepare());
    test::awaitTask(discovery.start());

    for (auto _ : state) {
        const std::string name = serviceName(++rounds);
        // A new advertiser for each round, closed in the teardown before the next name is
        // published.
        LanAdvertiser advertiser(avahiBroadcastFactory(bus, clock));
        auto published = test::probe(
            advertiser.publish(LanServiceRecord{name, std::string(kLanServiceType), 45821, attributes(name)}));
        // Only this wait is timed: from the publish call until the resolved event for this name
        // arrives.
        if (!waitUntil(poke, [&] { return resolved.contains(name); })) {
            state.SkipWithError("service not resolved in time");
            break;
        }
        // The paused teardown waits for the publish task to finish, closes the advertiser and
        // waits for the lost event.
        state.PauseTiming();
        waitUntil(poke, [&] { return published->done; });
        test::awaitTask(advertiser.close());
        waitUntil(poke, [&] { return !present.contains(name); });
        state.ResumeTiming();
    }
}
// Counted in real time, because the work happens in the daemon and in the event loop rather than
// in this thread's CPU.
BENCHMARK(BM_AvahiPublishToResolve)->Iterations(4)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);

// The same round with Avahi's own tools on the same daemon: avahi-publish until a running
// avahi-browse -r prints the resolved service.
static void BM_RawAvahiPublishToResolve(benchmark::State &state) {
    auto *box = sandbox(state);
    if (!box) return;
    std::function<void()> poke;
    QByteArray output;
    // One avahi-browse runs for the whole benchmark. Its output accumulates and is never cleared,
    // so each round matches only lines that contain its own name.
    QProcess browse;
    browse.setProcessEnvironment(box->clientEnvironment());
    QObject::connect(&browse, &QProcess::readyReadStandardOutput, [&] {
        output += browse.readAllStandardOutput();
        if (poke) poke();
    });
    // -r asks avahi-browse to resolve each service, and -p prints semicolon-separated lines that
    // the patterns below match.
    browse.start(QStringLiteral("avahi-browse"), {QStringLiteral("-rp"), QString::fromLatin1(kLanServiceType.data())});
    if (!browse.waitForStarted()) {
        state.SkipWithError("avahi-browse did not start");
        return;
    }
    for (auto _ : state) {
        const std::string name = serviceName(++rounds);
        // In the parseable output a leading "=" marks a resolved entry and "-" a removed one, here
        // on the loopback interface over IPv4.
        const QByteArray resolvedLine = QByteArray("=;lo;IPv4;") + name.c_str() + ";";
        const QByteArray removedLine = QByteArray("-;lo;IPv4;") + name.c_str() + ";";
        // The arguments are name, type and port, followed by one key=value argument per TXT
        // attribute.
        QStringList arguments{QStringLiteral("-s"), QString::fromStdString(name),
                              QString::fromLatin1(kLanServiceType.data()), QStringLiteral("45821")};
        for (const auto &[key, value] : attributes(name))
            arguments << QString::fromStdString(key + "=" + value);
        QProcess publish;
        publish.setProcessEnvironment(box->clientEnvironment());
        publish.start(QStringLiteral("avahi-publish"), arguments);
        // Timed from starting avahi-publish until avahi-browse prints the resolved line.
        if (!waitUntil(poke, [&] { return output.contains(resolvedLine); })) {
            state.SkipWithError("avahi-browse did not resolve the service in time");
            break;
        }
        // The paused teardown ends avahi-publish and waits for avahi-browse to print the removal
        // line before the next round.
        state.PauseTiming();
        ::kill(static_cast<pid_t>(publish.processId()), SIGTERM);
        publish.waitForFinished();
        waitUntil(poke, [&] { return output.contains(removedLine); });
        state.ResumeTiming();
    }
    ::kill(static_cast<pid_t>(browse.processId()), SIGTERM);
    // avahi-browse is stopped only after every round, since it serves all of them.
    browse.waitForFinished();
}
BENCHMARK(BM_RawAvahiPublishToResolve)->Iterations(4)->Repetitions(3)->UseRealTime()->Unit(benchmark::kMillisecond);
