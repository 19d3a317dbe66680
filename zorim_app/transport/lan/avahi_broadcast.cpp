/*
 * Publishes one service record through avahi-daemon and withdraws it again. All state lives in
 * `Shared`, held by a shared_ptr that the static coroutines `startShared` and `stopShared` keep
 * alive across their suspensions. The signal relay and the timeout timer hold only weak pointers,
 * so they do nothing once that state is gone. `start` creates an entry group, subscribes to its
 * StateChanged signal, adds the service and commits, then waits until `onStateChanged` or the
 * timer finishes the pending `Registration`. `stop` frees the group and waits for the answer; the
 * destructor frees it without waiting.
 */
#include "transport/lan/avahi_broadcast.h"

#include <QDBusObjectPath>
#include <QDBusVariant>

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "transport/lan/avahi_dbus.h"

namespace zorim {

using Registration = detail::SharedOutcome<void>;

struct AvahiBroadcast::Shared {
    QDBusConnection bus;
    Clock &clock;
    LanServiceRecord record;
    /// The entry group, once the daemon made one.
    QString group;
    // Set as soon as a group exists; `stop` and the destructor free the group only while this is
    // set.
    bool started = false;
    // The outcome of the current start: done once the daemon reports established, collision or
    // failure, or once the limit passes.
    std::shared_ptr<Registration> registration;
    // The deleter hands the relay to deleteLater, so the event loop destroys it rather than the
    // reset.
    std::unique_ptr<avahi::SignalRelay, void (*)(avahi::SignalRelay *)> relay{nullptr, nullptr};

    Shared(QDBusConnection b, Clock &c, LanServiceRecord r) : bus(std::move(b)), clock(c), record(std::move(r)) {}

    void onStateChanged(const QDBusMessage &message) {
        const auto args = message.arguments();
        if (args.isEmpty()) return;
        const int state = args.at(0).toInt();
        const QString text = args.size() > 1 ? args.at(1).toString() : QString();
        // Once start has finished, a collision or failure reaches no caller and is only logged as
        // a lost advertisement.
        if (!registration || registration->done) {
            if (state == avahi::kGroupCollision || state == avahi::kGroupFailure)
                qCWarning(lcLan) << "Advertisement lost:" << text;
            return;
        }
        if (state == avahi::kGroupEstablished) {
            registration->finish();
        } else if (state == avahi::kGroupCollision || state == avahi::kGroupFailure) {
            // The daemon's own text wins; the fixed words are used only when it sent none.
            const std::string fallback = state == avahi::kGroupCollision ? "Local name collision" : "Failure";
            registration->error = std::make_exception_ptr(StateError(text.isEmpty() ? fallback : text.toStdString()));
            registration->finish();
        }
    }

    void release() {
        // Unsubscribing needs the group path, so this must run before the group is cleared.
        if (relay) relay->unsubscribe(bus, group, avahi::kEntryGroup, QStringLiteral("StateChanged"));
        relay.reset();
    }
};

AvahiBroadcast::AvahiBroadcast(QDBusConnection bus, Clock &clock, LanServiceRecord record)
    : _shared(std::make_shared<Shared>(std::move(bus), clock, std::move(record))) {}

AvahiBroadcast::~AvahiBroadcast() {
    auto &shared = *_shared;
    if (shared.started && !shared.group.isEmpty())
        avahi::callAndForget(shared.bus, shared.group, avahi::kEntryGroup, QStringLiteral("Free"));
    shared.started = false;
    shared.release();
}

QCoro::Task<> AvahiBroadcast::start() {
    return startShared(_shared);
}

QCoro::Task<> AvahiBroadcast::stop() {
    return stopShared(_shared);
}

QCoro::Task<> AvahiBroadcast::startShared(std::shared_ptr<Shared> shared) {
    const QDBusMessage made = co_await avahi::call(
        shared->bus, avahi::methodCall(avahi::kServerPath, avahi::kServer, QStringLiteral("EntryGroupNew")));
    if (made.arguments().isEmpty()) throw StateError("Avahi made no entry group");
    // `started` is set once the group exists, so a start that fails later still leaves a group
    // that `stop` or the destructor frees.
    shared->group = qvariant_cast<QDBusObjectPath>(made.arguments().constFirst()).path();
    shared->started = true;

    // Subscribed before the commit, so the outcome of the registration cannot be missed.
    std::weak_ptr<Shared> weak = shared;
    shared->registration = std::make_shared<Registration>();
    shared->relay = {new avahi::SignalRelay([weak](const QDBusMessage &message) {
                         if (auto s = weak.lock()) s->onStateChanged(message);
                     }),
                     [](avahi::SignalRelay *relay) { relay->deleteLater(); }};
    // Subscribing before AddService and Commit means an early StateChanged finds `registration`
    // already in place.
    shared->relay->subscribe(shared->bus, shared->group, avahi::kEntryGroup, QStringLiteral("StateChanged"));

    const auto &record = shared->record;
    auto add = avahi::methodCall(shared->group, avahi::kEntryGroup, QStringLiteral("AddService"));
    // AddService takes interface, protocol, flags 0, name, type, an empty domain and host, the
    // port as a 16-bit value, and the TXT strings.
    add << avahi::kInterfaceUnspec << avahi::kProtocolUnspec << 0u << QString::fromStdString(record.name)
        << QString::fromStdString(record.type) << QString() << QString() << QVariant::fromValue(static_cast<quint16>(record.port))
        << QVariant::fromValue(avahi::encodeTxt(record.attributes));
    co_await avahi::call(shared->bus, add);
    co_await avahi::call(shared->bus, avahi::methodCall(shared->group, avahi::kEntryGroup, QStringLiteral("Commit")));

    // A local copy keeps this registration alive and in use even if another start replaces
    // `shared->registration`.
    auto registration = shared->registration;
    // The signal may already have finished the registration during the awaited calls; then no
    // timer is set.
    if (!registration->done) {
        std::weak_ptr<Registration> pending = registration;
        // The timer holds a weak pointer, so it does nothing once the registration is gone or
        // already done.
        const auto timer = shared->clock.schedule(avahi::kRegistrationLimit, [pending]() {
            if (auto r = pending.lock(); r && !r->done) {
                r->error = std::make_exception_ptr(TimeoutError("mDNS registration timed out"));
                r->finish();
            }
        });
        co_await Registration::Awaiter{registration.get()};
        shared->clock.cancel(timer);
    }
    // A collision, failure or timeout is thrown here, after the timer has been cancelled.
    if (registration->error) std::rethrow_exception(registration->error);
}

QCoro::Task<> AvahiBroadcast::stopShared(std::shared_ptr<Shared> shared) {
    // Repeated stops, or a stop before any start, do nothing.
    if (!shared->started) co_return;
    shared->started = false;
    // The path is copied because `release` still needs it to unsubscribe and Free needs it after
    // the clear.
    const QString group = shared->group;
    shared->release();
    shared->group.clear();
    co_await avahi::call(shared->bus, avahi::methodCall(group, avahi::kEntryGroup, QStringLiteral("Free")));
}

LanBroadcastFactory avahiBroadcastFactory(QDBusConnection bus, Clock &clock) {
    // The factory copies `bus` and captures `clock` by reference, so the clock must outlive the
    // factory and every broadcast it makes.
    return [bus, &clock](const LanServiceRecord &record) -> std::unique_ptr<LanBroadcast> {
        return std::make_unique<AvahiBroadcast>(bus, clock, record);
    };
}

} // namespace zorim
