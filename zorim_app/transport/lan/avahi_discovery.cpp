#include "transport/lan/avahi_discovery.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <algorithm>
#include <exception>
#include <map>
#include <set>

#include "core/errors.h"
#include "core/log.h"
#include "transport/lan/avahi_dbus.h"

namespace zorim {

namespace {

const QString kItemNew = QStringLiteral("ItemNew");
const QString kItemRemove = QStringLiteral("ItemRemove");
const QString kFailure = QStringLiteral("Failure");
const QString kFound = QStringLiteral("Found");

std::string serviceKey(const QString &name, const QString &type, const QString &domain) {
    return (name + QChar(u'\0') + type + QChar(u'\0') + domain).toStdString();
}

} // namespace

struct AvahiDiscovery::Shared {
    struct Found {
        LanService service;
        /// (interface, protocol) pairs the browser reports the service on.
        std::set<std::pair<int, int>> instances;
        std::vector<QString> resolvers;
        bool resolving = false;
        bool resolved = false;
        /// The latest address per (interface, address protocol), in the order they first came.
        std::vector<std::pair<std::pair<int, int>, std::string>> addresses;
        std::uint64_t generation = 0;
    };

    AvahiDiscovery *owner;
    QDBusConnection bus;
    std::string type;
    QString browser;
    bool started = false;
    std::map<std::string, Found> services;
    std::map<QString, std::string> resolverKeys;
    std::uint64_t generations = 0;
    std::unique_ptr<avahi::SignalRelay, void (*)(avahi::SignalRelay *)> relay{nullptr, nullptr};
    std::unique_ptr<QDBusServiceWatcher, void (*)(QDBusServiceWatcher *)> watcher{nullptr, nullptr};

    Shared(AvahiDiscovery *o, QDBusConnection b, std::string t) : owner(o), bus(std::move(b)), type(std::move(t)) {}

    void emitEvent(LanDiscoveryEventType kind, LanService service = {}) {
        if (owner) owner->emitEvent(LanDiscoveryEvent{kind, std::move(service)});
    }

    void subscribeBrowser() {
        for (const auto &member : {kItemNew, kItemRemove, kFailure})
            relay->subscribe(bus, browser, avahi::kServiceBrowser, member);
    }

    void subscribeResolver(const QString &path) {
        for (const auto &member : {kFound, kFailure})
            relay->subscribe(bus, path, avahi::kServiceResolver, member);
    }

    void releaseResolver(const QString &path, bool daemonPresent) {
        for (const auto &member : {kFound, kFailure})
            relay->unsubscribe(bus, path, avahi::kServiceResolver, member);
        resolverKeys.erase(path);
        if (daemonPresent) avahi::callAndForget(bus, path, avahi::kServiceResolver, QStringLiteral("Free"));
    }

    /// Forgets the browser and every resolver; answers whether browsing had started.
    bool releaseAll(bool daemonPresent) {
        for (auto &[key, found] : services) {
            for (const auto &path : found.resolvers)
                releaseResolver(path, daemonPresent);
        }
        services.clear();
        resolverKeys.clear();
        if (!browser.isEmpty()) {
            for (const auto &member : {kItemNew, kItemRemove, kFailure})
                relay->unsubscribe(bus, browser, avahi::kServiceBrowser, member);
            if (daemonPresent) avahi::callAndForget(bus, browser, avahi::kServiceBrowser, QStringLiteral("Free"));
        }
        browser.clear();
        watcher.reset();
        const bool wasStarted = started;
        started = false;
        return wasStarted;
    }

    void dispatch(const QDBusMessage &message) {
        const QString path = message.path();
        const QString member = message.member();
        if (!browser.isEmpty() && path == browser) {
            if (member == kItemNew)
                itemNew(message.arguments());
            else if (member == kItemRemove)
                itemRemove(message.arguments());
            else if (member == kFailure)
                browserFailed(message.arguments());
            return;
        }
        const auto it = resolverKeys.find(path);
        if (it == resolverKeys.end()) return;
        const std::string key = it->second;
        if (member == kFound)
            resolverFound(key, message.arguments());
        else if (member == kFailure)
            resolverFailed(key, path, message.arguments());
    }

    void itemNew(const QVariantList &args) {
        if (args.size() < 5) return;
        const auto key = serviceKey(args.at(2).toString(), args.at(3).toString(), args.at(4).toString());
        auto [it, added] = services.try_emplace(key);
        it->second.instances.emplace(args.at(0).toInt(), args.at(1).toInt());
        if (!added) return;
        it->second.generation = ++generations;
        auto &service = it->second.service;
        service.name = args.at(2).toString().toStdString();
        service.type = args.at(3).toString().toStdString();
        service.domain = args.at(4).toString().toStdString();
        emitEvent(LanDiscoveryEventType::found, service);
    }

    void itemRemove(const QVariantList &args) {
        if (args.size() < 5) return;
        const auto key = serviceKey(args.at(2).toString(), args.at(3).toString(), args.at(4).toString());
        const auto it = services.find(key);
        if (it == services.end()) return;
        it->second.instances.erase({args.at(0).toInt(), args.at(1).toInt()});
        if (!it->second.instances.empty()) return;
        LanService last = it->second.service;
        for (const auto &path : it->second.resolvers)
            releaseResolver(path, true);
        services.erase(it);
        emitEvent(LanDiscoveryEventType::lost, std::move(last));
    }

    void browserFailed(const QVariantList &args) {
        qCWarning(lcLan) << "mDNS browsing failed:" << (args.isEmpty() ? QString() : args.at(0).toString());
        if (releaseAll(true)) emitEvent(LanDiscoveryEventType::stopped);
    }

    void daemonGone() {
        if (browser.isEmpty()) return;
        qCWarning(lcLan) << "avahi-daemon left the bus; mDNS browsing stopped";
        if (releaseAll(false)) emitEvent(LanDiscoveryEventType::stopped);
    }

    void resolverFound(const std::string &key, const QVariantList &args) {
        if (args.size() < 10) return;
        const auto it = services.find(key);
        if (it == services.end()) return;
        auto &found = it->second;
        const std::pair<int, int> slot{args.at(0).toInt(), args.at(6).toInt()};
        const std::string address = args.at(7).toString().toStdString();
        const auto known = std::find_if(found.addresses.begin(), found.addresses.end(),
                                        [&](const auto &entry) { return entry.first == slot; });
        if (known == found.addresses.end())
            found.addresses.emplace_back(slot, address);
        else
            known->second = address;

        LanService next = found.service;
        next.hostName = args.at(5).toString().toStdString();
        next.port = args.at(8).toInt();
        next.attributes = avahi::decodeTxt(qdbus_cast<QByteArrayList>(args.at(9)));
        next.hostAddresses.clear();
        for (const auto &[where, text] : found.addresses) {
            if (!text.empty() &&
                std::find(next.hostAddresses.begin(), next.hostAddresses.end(), text) == next.hostAddresses.end())
                next.hostAddresses.push_back(text);
        }
        if (!found.resolved) {
            found.resolved = true;
            found.service = next;
            emitEvent(LanDiscoveryEventType::resolved, std::move(next));
        } else if (next != found.service) {
            found.service = next;
            emitEvent(LanDiscoveryEventType::updated, std::move(next));
        }
    }

    void resolverFailed(const std::string &key, const QString &path, const QVariantList &args) {
        qCDebug(lcLan) << "mDNS resolution failed:" << (args.isEmpty() ? QString() : args.at(0).toString());
        releaseResolver(path, true);
        const auto it = services.find(key);
        if (it == services.end()) return;
        auto &resolvers = it->second.resolvers;
        resolvers.erase(std::remove(resolvers.begin(), resolvers.end(), path), resolvers.end());
        // With no resolver left a later request may try again.
        if (resolvers.empty()) it->second.resolving = false;
    }
};

AvahiDiscovery::AvahiDiscovery(QDBusConnection bus, std::string serviceType)
    : _shared(std::make_shared<Shared>(this, std::move(bus), std::move(serviceType))) {
    std::weak_ptr<Shared> weak = _shared;
    // Deleted later: a listener may destroy the discovery from inside the relay's own slot.
    _shared->relay = {new avahi::SignalRelay([weak](const QDBusMessage &message) {
                          if (auto shared = weak.lock()) shared->dispatch(message);
                      }),
                      [](avahi::SignalRelay *relay) { relay->deleteLater(); }};
}

AvahiDiscovery::~AvahiDiscovery() {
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
    if (_shared->releaseAll(true)) _shared->emitEvent(LanDiscoveryEventType::stopped);
    co_return;
}

QCoro::Task<> AvahiDiscovery::prepareShared(std::shared_ptr<Shared> shared) {
    if (!shared->browser.isEmpty()) co_return;
    auto message = avahi::methodCall(avahi::kServerPath, avahi::kServer2, QStringLiteral("ServiceBrowserPrepare"));
    message << avahi::kInterfaceUnspec << avahi::kProtocolUnspec << QString::fromStdString(shared->type) << QString()
            << 0u;
    const QDBusMessage reply = co_await avahi::call(shared->bus, message);
    if (reply.arguments().isEmpty()) throw StateError("Avahi made no service browser");
    const QString path = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
    if (!shared->owner || !shared->browser.isEmpty()) {
        // Destroyed or prepared again meanwhile: this browser is not needed.
        avahi::callAndForget(shared->bus, path, avahi::kServiceBrowser, QStringLiteral("Free"));
        co_return;
    }
    shared->browser = path;
    shared->subscribeBrowser();
    std::weak_ptr<Shared> weak = shared;
    shared->watcher = {
        new QDBusServiceWatcher(avahi::kService, shared->bus, QDBusServiceWatcher::WatchForUnregistration),
        [](QDBusServiceWatcher *w) { w->deleteLater(); }};
    QObject::connect(shared->watcher.get(), &QDBusServiceWatcher::serviceUnregistered, shared->relay.get(), [weak]() {
        if (auto s = weak.lock()) s->daemonGone();
    });
}

QCoro::Task<> AvahiDiscovery::startShared(std::shared_ptr<Shared> shared) {
    if (shared->browser.isEmpty()) throw StateError("mDNS discovery is not prepared");
    if (shared->started) co_return;
    const QString browser = shared->browser;
    co_await avahi::call(shared->bus, avahi::methodCall(browser, avahi::kServiceBrowser, QStringLiteral("Start")));
    if (shared->browser == browser) shared->started = true;
}

QCoro::Task<> AvahiDiscovery::resolveShared(std::shared_ptr<Shared> shared, LanService service) {
    const auto key = serviceKey(QString::fromStdString(service.name), QString::fromStdString(service.type),
                                QString::fromStdString(service.domain));
    auto it = shared->services.find(key);
    // Only services this browser has found: their removal is what ends the resolvers.
    if (it == shared->services.end() || it->second.resolving) co_return;
    it->second.resolving = true;
    const auto generation = it->second.generation;
    std::exception_ptr failure;
    bool made = false;
    for (const int protocol : {avahi::kProtocolInet, avahi::kProtocolInet6}) {
        auto message = avahi::methodCall(avahi::kServerPath, avahi::kServer2, QStringLiteral("ServiceResolverPrepare"));
        message << avahi::kInterfaceUnspec << avahi::kProtocolUnspec << QString::fromStdString(service.name)
                << QString::fromStdString(service.type) << QString::fromStdString(service.domain) << protocol << 0u;
        QString path;
        try {
            const QDBusMessage reply = co_await avahi::call(shared->bus, message);
            if (!reply.arguments().isEmpty())
                path = qvariant_cast<QDBusObjectPath>(reply.arguments().constFirst()).path();
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
        if (path.isEmpty()) continue;
        it = shared->services.find(key);
        if (it == shared->services.end() || it->second.generation != generation) {
            // Lost while the resolver was being made.
            avahi::callAndForget(shared->bus, path, avahi::kServiceResolver, QStringLiteral("Free"));
            co_return;
        }
        it->second.resolvers.push_back(path);
        shared->resolverKeys[path] = key;
        shared->subscribeResolver(path);
        made = true;
        try {
            co_await avahi::call(shared->bus,
                                 avahi::methodCall(path, avahi::kServiceResolver, QStringLiteral("Start")));
        } catch (...) {
            if (!failure) failure = std::current_exception();
        }
    }
    if (made) co_return;
    it = shared->services.find(key);
    if (it != shared->services.end() && it->second.generation == generation) it->second.resolving = false;
    if (failure) std::rethrow_exception(failure);
}

LanDiscoveryFactory avahiDiscoveryFactory(QDBusConnection bus) {
    return [bus](std::string serviceType) -> std::unique_ptr<LanDiscovery> {
        return std::make_unique<AvahiDiscovery>(bus, std::move(serviceType));
    };
}

} // namespace zorim
