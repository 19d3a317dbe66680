/*
 * Browses for one DNS-SD type through avahi-daemon's D-Bus API and turns the daemon's signals into
 * found, resolved, updated, lost and stopped events. prepareShared makes a browser, subscribes to
 * its signals and to those of every resolver, and watches for the daemon leaving the bus;
 * startShared then starts the browser, and resolveShared makes one resolver per instance of a
 * found service. Every signal goes through the relay into Shared::dispatch, which routes browser
 * signals by the browser path and resolver signals by resolverKeys, holding back resolver signals
 * whose path is not registered yet. The state lives in Shared, held by shared pointer, so running
 * coroutines and the relay callback can outlive the discovery; clearing owner in the destructor
 * silences it.
 */
#include "transport/lan/avahi_discovery.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <algorithm>
#include <deque>
#include <exception>
#include <map>
#include <set>

#include "core/async.h"
#include "core/errors.h"
#include "core/log.h"
#include "transport/lan/avahi_dbus.h"

namespace zorim {

namespace {

const QString kItemNew = QStringLiteral("ItemNew");
const QString kItemRemove = QStringLiteral("ItemRemove");
const QString kFailure = QStringLiteral("Failure");
const QString kFound = QStringLiteral("Found");
/// Enough for the resolvers being made at one time.
constexpr std::size_t kEarlySignals = 64;

// NUL characters keep the fields apart: name "ab" with type "c" and name "a" with type "bc" would
// both give "abc" if simply joined.
std::string serviceKey(const QString &name, const QString &type, const QString &domain) {
    return (name + QChar(u'\0') + type + QChar(u'\0') + domain).toStdString();
}

} // namespace

struct AvahiDiscovery::Shared {
    /// Where the browser reports a service: (interface, protocol).
    using Instance = std::pair<int, int>;

    // Everything known of one service, merged over all the instances it is seen on.
    struct Found {
        LanService service;
        std::set<Instance> instances;
        /// One resolver per instance, as Avahi's own tools do; an empty path while it is being made.
        std::map<Instance, QString> resolvers;
        /// Resolution was asked for: instances that appear later get a resolver too.
        bool wanted = false;
        // Whether `resolved` was emitted; after that, changes go out as `updated`.
        bool resolved = false;
        /// The latest address per instance, in the order they first came.
        std::vector<std::pair<Instance, std::string>> addresses;
        // Tells this entry from one made under the same key after a loss, so a resolver started
        // for the old entry does not attach to the new one.
        std::uint64_t generation = 0;
    };

    // Cleared by the destructor; emitEvent then reports nothing.
    AvahiDiscovery *owner;
    QDBusConnection bus;
    std::string type;
    // The browser's object path; empty before prepare and after releaseAll, which is how most
    // methods tell whether browsing is set up.
    QString browser;
    bool started = false;
    // Keyed by serviceKey of name, type and domain.
    std::map<std::string, Found> services;
    // Resolver path to its service key and instance; a path missing here means an unknown
    // resolver, or one already released.
    std::map<QString, std::pair<std::string, Instance>> resolverKeys;
    std::deque<QDBusMessage> early;
    // Increased for each new service, so generations start at 1 and are never reused.
    std::uint64_t generations = 0;
    // Set by the constructor; the deleter is supplied there too.
    std::unique_ptr<avahi::SignalRelay, void (*)(avahi::SignalRelay *)> relay{nullptr, nullptr};
    std::unique_ptr<QDBusServiceWatcher, void (*)(QDBusServiceWatcher *)> watcher{nullptr, nullptr};

    Shared(AvahiDiscovery *o, QDBusConnection b, std::string t) : owner(o), bus(std::move(b)), type(std::move(t)) {}

    void emitEvent(LanDiscoveryEventType kind, LanService service = {}) {
        if (owner) owner->emitEvent(LanDiscoveryEvent{kind, std::move(service)});
    }

    // Each of the three browser members is subscribed on the browser's own path.
    void subscribeBrowser() {
        for (const auto &member : {kItemNew, kItemRemove, kFailure})
            relay->subscribe(bus, browser, avahi::kServiceBrowser, member);
    }

    /// Resolver signals of every path: Avahi may report a resolver's first result before the reply
    /// that names its path has been handled, so the subscription cannot wait for the path.
    void subscribeResolvers(bool on) {
        // An empty path subscribes to the member on every resolver object.
        for (const auto &member : {kFound, kFailure}) {
            if (on)
                relay->subscribe(bus, QString(), avahi::kServiceResolver, member);
            else
                relay->unsubscribe(bus, QString(), avahi::kServiceResolver, member);
        }
    }

    /// Resolver signals whose path was not known yet when they came, replayed once it is.
    void keepEarly(const QDBusMessage &message) {
        early.push_back(message);
        // Bounded: when a 65th message arrives, the oldest is dropped.
        if (early.size() > kEarlySignals) early.pop_front();
    }

    void replayEarly(const QString &path) {
        // Matches are moved out before any is dispatched, because a listener reached through
        // dispatch may clear `early` while it is walked.
        std::vector<QDBusMessage> mine;
        for (auto it = early.begin(); it != early.end();) {
            if (it->path() == path) {
                mine.push_back(*it);
                it = early.erase(it);
            } else {
                ++it;
            }
        }
        for (const auto &message : mine)
            dispatch(message);
    }

    void releaseResolver(const QString &path, bool daemonPresent) {
        // An empty path is a resolver still being made; there is nothing to free yet.
        if (path.isEmpty()) return;
        resolverKeys.erase(path);
        // After the daemon has left the bus, no Free call is sent.
        if (daemonPresent) avahi::callAndForget(bus, path, avahi::kServiceResolver, QStringLiteral("Free"));
    }

    /// Forgets the browser and every resolver; answers whether browsing had started.
    bool releaseAll(bool daemonPresent) {
        for (auto &[key, found] : services) {
            for (const auto &[instance, path] : found.resolvers)
                releaseResolver(path, daemonPresent);
        }
        services.clear();
        resolverKeys.clear();
        early.clear();
        // Subscriptions and the browser exist only once prepare succeeded.
        if (!browser.isEmpty()) {
            for (const auto &member : {kItemNew, kItemRemove, kFailure})
                relay->unsubscribe(bus, browser, avahi::kServiceBrowser, member);
            subscribeResolvers(false);
            if (daemonPresent) avahi::callAndForget(bus, browser, avahi::kServiceBrowser, QStringLiteral("Free"));
        }
        browser.clear();
        watcher.reset();
        // Only a started discovery reports `stopped`, so the caller emits it from this answer.
        const bool wasStarted = started;
        started = false;
        return wasStarted;
    }

    void dispatch(const QDBusMessage &message) {
        const QString path = message.path();
        const QString member = message.member();
        // Browser signals are matched by path; any other member on that path is dropped.
        if (!browser.isEmpty() && path == browser) {
            if (member == kItemNew)
                itemNew(message.arguments());
            else if (member == kItemRemove)
                itemRemove(message.arguments());
            else if (member == kFailure)
                browserFailed(message.arguments());
            return;
        }
        if (message.interface() != avahi::kServiceResolver) return;
        const auto it = resolverKeys.find(path);
        if (it == resolverKeys.end()) {
            // A resolver signal may come before its path is registered; it is kept only while
            // browsing is set up.
            if (!browser.isEmpty()) keepEarly(message);
            return;
        }
        // Copied, since a failure handler erases this entry through releaseResolver.
        const auto [key, instance] = it->second;
        if (member == kFound)
            resolverFound(key, instance, message.arguments());
        else if (member == kFailure)
            resolverFailed(key, instance, path, message.arguments());
    }

    static QCoro::Task<> resolveInstance(std::shared_ptr<Shared> shared, std::string key, std::uint64_t generation,
                                         Instance instance);

    void itemNew(const QVariantList &args) {
        // Index 0 is read as the interface, 1 as the protocol, then name, type and domain; shorter
        // signals are ignored.
        if (args.size() < 5) return;
        const auto key = serviceKey(args.at(2).toString(), args.at(3).toString(), args.at(4).toString());
        const Instance instance{args.at(0).toInt(), args.at(1).toInt()};
        // An existing key means another instance of a known service: no new `found`.
        auto [it, added] = services.try_emplace(key);
        auto &found = it->second;
        found.instances.insert(instance);
        if (!added) {
            // Once resolution was asked for, each new instance gets a resolver of its own.
            if (found.wanted && !found.resolvers.contains(instance) && owner)
                startDetached(resolveInstance(owner->_shared, key, found.generation, instance),
                              QStringLiteral("mDNS resolution unavailable: "));
            return;
        }
        found.generation = ++generations;
        found.service.name = args.at(2).toString().toStdString();
        found.service.type = args.at(3).toString().toStdString();
        found.service.domain = args.at(4).toString().toStdString();
        // Emitted once per service, whatever the number of instances.
        emitEvent(LanDiscoveryEventType::found, found.service);
    }

    void itemRemove(const QVariantList &args) {
        if (args.size() < 5) return;
        const auto key = serviceKey(args.at(2).toString(), args.at(3).toString(), args.at(4).toString());
        const Instance instance{args.at(0).toInt(), args.at(1).toInt()};
        const auto it = services.find(key);
        if (it == services.end()) return;
        auto &found = it->second;
        // The instance, its resolver and its address go together.
        found.instances.erase(instance);
        if (const auto resolver = found.resolvers.find(instance); resolver != found.resolvers.end()) {
            releaseResolver(resolver->second, true);
            found.resolvers.erase(resolver);
        }
        std::erase_if(found.addresses, [&](const auto &entry) { return entry.first == instance; });
        // The last instance is gone: any resolver left is released and the entry erased before
        // `lost` is emitted.
        if (found.instances.empty()) {
            LanService last = found.service;
            for (const auto &[where, path] : found.resolvers)
                releaseResolver(path, true);
            services.erase(it);
            emitEvent(LanDiscoveryEventType::lost, std::move(last));
            return;
        }
        // Still reachable elsewhere: only the address of the instance that went is dropped.
        if (found.resolved) report(found, found.service);
    }

    void browserFailed(const QVariantList &args) {
        // The first argument is logged as the reason.
        qCWarning(lcLan) << "mDNS browsing failed:" << (args.isEmpty() ? QString() : args.at(0).toString());
        // Browsing is torn down; `stopped` goes out only if it had started.
        if (releaseAll(true)) emitEvent(LanDiscoveryEventType::stopped);
    }

    void daemonGone() {
        // A daemon leaving before prepare, or after release, is ignored.
        if (browser.isEmpty()) return;
        qCWarning(lcLan) << "avahi-daemon left the bus; mDNS browsing stopped";
        // False: the daemon's objects are gone with it, so no Free is sent.
        if (releaseAll(false)) emitEvent(LanDiscoveryEventType::stopped);
    }

    /// Reports `next` with the addresses known now: `resolved` the first time, `updated` on a change.
    void report(Found &found, LanService next) {
        next.hostAddresses.clear();
        for (const auto &[where, text] : found.addresses) {
            if (!text.empty() &&
                std::find(next.hostAddresses.begin(), next.hostAddresses.end(), text) == next.hostAddresses.end())
                next.hostAddresses.push_back(text);
        }
        // The first report always emits `resolved`; later ones only when any field differs from
        // the last reported service.
        if (!found.resolved) {
            found.resolved = true;
            found.service = next;
            emitEvent(LanDiscoveryEventType::resolved, std::move(next));
        } else if (next != found.service) {
            found.service = next;
            emitEvent(LanDiscoveryEventType::updated, std::move(next));
        }
    }

    void resolverFound(const std::string &key, const Instance &instance, const QVariantList &args) {
        // Index 5 is read as the host name, 7 as the address, 8 as the port and 9 as the TXT list.
        if (args.size() < 10) return;
        const auto it = services.find(key);
        // The service may have been lost while the signal waited.
        if (it == services.end()) return;
        auto &found = it->second;
        const std::string address = args.at(7).toString().toStdString();
        const auto known = std::find_if(found.addresses.begin(), found.addresses.end(),
                                        [&](const auto &entry) { return entry.first == instance; });
        // One address per instance: a later Found from the same instance replaces it in place,
        // keeping first-come order.
        if (known == found.addresses.end())
            found.addresses.emplace_back(instance, address);
        else
            known->second = address;

        // Starts from the last report, so name, type and domain stay; addresses are filled in by
        // report.
        LanService next = found.service;
        next.hostName = args.at(5).toString().toStdString();
        next.port = args.at(8).toInt();
        next.attributes = avahi::decodeTxt(qdbus_cast<QByteArrayList>(args.at(9)));
        report(found, std::move(next));
    }

    void resolverFailed(const std::string &key, const Instance &instance, const QString &path,
                        const QVariantList &args) {
        qCDebug(lcLan) << "mDNS resolution failed:" << (args.isEmpty() ? QString() : args.at(0).toString());
        // The released path drops out of resolverKeys, so later signals from it count as unknown.
        releaseResolver(path, true);
        // Without a resolver the instance is tried again on the next request.
        if (const auto it = services.find(key); it != services.end()) it->second.resolvers.erase(instance);
    }
};

// Makes and starts the resolver of one instance; an empty path entered first marks it as in
// progress, so a second call for the same instance returns at once.
QCoro::Task<> AvahiDiscovery::Shared::resolveInstance(std::shared_ptr<Shared> shared, std::string key,
                                                      std::uint64_t generation, Instance instance) {
    // The entry of this instance, while the service found then is still the one reported.
    const auto current = [&]() -> Found * {
        const auto it = shared->services.find(key);
        if (it == shared->services.end() || it->second.generation != generation) return nullptr;
        return &it->second;
    };
    Found *found = current();
    if (!found || found->resolvers.contains(instance)) co_return;
    found->resolvers[instance] = QString();
    const LanService service = found->service;

    auto message = avahi::methodCall(avahi::kServerPath, avahi::kServer2, QStringLiteral("ServiceResolverPrepare"));
    // Interface and protocol of the instance, then name, type and domain, an unspecified address
    // protocol and flags 0.
    message << instance.first << instance.second << QString::fromStdString(service.name)
            << QString::fromStdString(service.type) << QString::fromStdString(service.domain) << avahi::kProtocolUnspec
            << 0u;
    QString path;
    std::exception_ptr failure;
    try {
        const QDBusMessage reply = co_await avahi::call(shared->bus, message);
        if (!reply.arguments().isEmpty()) path = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
    } catch (...) {
        failure = std::current_exception();
    }
    // The reply may come after the instance or the whole service was lost.
    found = current();
    if (!found || !found->instances.contains(instance)) {
        // Lost while the resolver was being made.
        if (!path.isEmpty()) avahi::callAndForget(shared->bus, path, avahi::kServiceResolver, QStringLiteral("Free"));
        co_return;
    }
    // No path, with or without an exception: the in-progress mark goes, so the next request
    // retries this instance.
    if (path.isEmpty()) {
        found->resolvers.erase(instance);
        if (failure) std::rethrow_exception(failure);
        throw StateError("Avahi made no service resolver");
    }
    // Registered before the replay and before Start, so signals already buffered and any to come
    // find their service.
    found->resolvers[instance] = path;
    shared->resolverKeys[path] = {key, instance};
    shared->replayEarly(path);
    try {
        co_await avahi::call(shared->bus, avahi::methodCall(path, avahi::kServiceResolver, QStringLiteral("Start")));
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure) co_return;
    // Freed only if nothing else already released this path, such as a Failure signal or
    // releaseAll.
    if (shared->resolverKeys.contains(path)) {
        shared->releaseResolver(path, true);
        if ((found = current())) found->resolvers.erase(instance);
    }
    std::rethrow_exception(failure);
}

AvahiDiscovery::AvahiDiscovery(QDBusConnection bus, std::string serviceType)
    : _shared(std::make_shared<Shared>(this, std::move(bus), std::move(serviceType))) {
    // Weak, so the relay does not keep Shared alive; signals after destruction are dropped.
    std::weak_ptr<Shared> weak = _shared;
    // Deleted later: a listener may destroy the discovery from inside the relay's own slot.
    _shared->relay = {new avahi::SignalRelay([weak](const QDBusMessage &message) {
                          if (auto shared = weak.lock()) shared->dispatch(message);
                      }),
                      [](avahi::SignalRelay *relay) { relay->deleteLater(); }};
}

AvahiDiscovery::~AvahiDiscovery() {
    // Cleared first, so the release below and coroutines still running emit nothing.
    _shared->owner = nullptr;
    _shared->releaseAll(true);
}

QCoro::Task<> AvahiDiscovery::prepare() {
    return prepareShared(_shared);
}

QCoro::Task<> AvahiDiscovery::start() {
    return startShared(_shared);
}

QCoro::Task<> AvahiDiscovery::resolve(LanService service) {
    return resolveShared(_shared, std::move(service));
}

QCoro::Task<> AvahiDiscovery::stop() {
    // `stopped` only for a discovery that had been started.
    if (_shared->releaseAll(true)) _shared->emitEvent(LanDiscoveryEventType::stopped);
    co_return;
}

QCoro::Task<> AvahiDiscovery::prepareShared(std::shared_ptr<Shared> shared) {
    // Already prepared: a second prepare does nothing.
    if (!shared->browser.isEmpty()) co_return;
    auto message = avahi::methodCall(avahi::kServerPath, avahi::kServer2, QStringLiteral("ServiceBrowserPrepare"));
    // All interfaces and protocols, the configured type, an empty domain string and flags 0.
    message << avahi::kInterfaceUnspec << avahi::kProtocolUnspec << QString::fromStdString(shared->type) << QString()
            << 0u;
    const QDBusMessage reply = co_await avahi::call(shared->bus, message);
    if (reply.arguments().isEmpty()) throw StateError("Avahi made no service browser");
    const QString path = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
    // While the call was pending, the discovery may have been destroyed or prepared by another
    // call.
    if (!shared->owner || !shared->browser.isEmpty()) {
        // Destroyed or prepared again meanwhile: this browser is not needed.
        avahi::callAndForget(shared->bus, path, avahi::kServiceBrowser, QStringLiteral("Free"));
        co_return;
    }
    shared->browser = path;
    // Subscribed before Start, so no signal of the new browser can be missed.
    shared->subscribeBrowser();
    shared->subscribeResolvers(true);
    std::weak_ptr<Shared> weak = shared;
    shared->watcher = {
        new QDBusServiceWatcher(avahi::kService, shared->bus, QDBusServiceWatcher::WatchForUnregistration),
        [](QDBusServiceWatcher *w) { w->deleteLater(); }};
    // The relay is the context object, so the connection ends when the relay is deleted.
    QObject::connect(shared->watcher.get(), &QDBusServiceWatcher::serviceUnregistered, shared->relay.get(), [weak]() {
        if (auto s = weak.lock()) s->daemonGone();
    });
}

QCoro::Task<> AvahiDiscovery::startShared(std::shared_ptr<Shared> shared) {
    // prepare must have succeeded first.
    if (shared->browser.isEmpty()) throw StateError("mDNS discovery is not prepared");
    if (shared->started) co_return;
    // Copied to tell, after the call, whether this browser was released or replaced meanwhile.
    const QString browser = shared->browser;
    co_await avahi::call(shared->bus, avahi::methodCall(browser, avahi::kServiceBrowser, QStringLiteral("Start")));
    // Otherwise the flag stays false, and the released state is left as it is.
    if (shared->browser == browser) shared->started = true;
}

QCoro::Task<> AvahiDiscovery::resolveShared(std::shared_ptr<Shared> shared, LanService service) {
    const auto key = serviceKey(QString::fromStdString(service.name), QString::fromStdString(service.type),
                                QString::fromStdString(service.domain));
    const auto it = shared->services.find(key);
    // Only services this browser has found: their removal is what ends the resolvers.
    if (it == shared->services.end()) co_return;
    // Instances that appear later get a resolver from itemNew.
    it->second.wanted = true;
    const auto generation = it->second.generation;
    // Copied, since the set may change during the awaits below.
    const std::vector<Shared::Instance> instances(it->second.instances.begin(), it->second.instances.end());
    std::exception_ptr failure;
    // Instances are resolved one after another; a failure does not stop the rest, and the first
    // error is rethrown at the end.
    for (const auto &instance : instances) {
        try {
            co_await Shared::resolveInstance(shared, key, generation, instance);
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (failure) std::rethrow_exception(failure);
}

LanDiscoveryFactory avahiDiscoveryFactory(QDBusConnection bus) {
    // Each discovery made shares the one bus connection.
    return [bus](std::string serviceType) -> std::unique_ptr<LanDiscovery> {
        return std::make_unique<AvahiDiscovery>(bus, std::move(serviceType));
    };
}

} // namespace zorim
