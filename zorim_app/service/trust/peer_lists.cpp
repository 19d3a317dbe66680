/*
 * Keeps the trusted and blocked peer-id lists in the preferences store as string lists, one key
 * each, and mirrors them in QProperty fields. Trust sets the property first and puts it back when
 * the write is refused. The blacklist writes first and sets the property only on success. Blocking
 * also ends the peer's trust when TrustedPeersService is registered, and unblocking runs the
 * installed discovery refresh. init must run before add or remove, which both use _prefs.
 */
#include "app/app_services.h"
#include "core/errors.h"
#include "service/preferences/preferences_store.h"
#include "service/trust/blacklist_service.h"
#include "service/trust/trusted_peers_service.h"

namespace zorim::app {

namespace {

// A missing key reads as an empty list.
QStringList readList(PreferencesStore &prefs, std::string_view key) {
    QStringList out;
    for (const auto &id : prefs.getStringList(key).value_or(std::vector<std::string>{})) {
        out.push_back(QString::fromStdString(id));
    }
    return out;
}

bool writeList(PreferencesStore &prefs, std::string_view key, const QStringList &ids) {
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(ids.size()));
    for (const auto &id : ids)
        out.push_back(id.toStdString());
    // Returns the store's answer; false means the write was refused.
    return prefs.setStringList(key, out);
}

} // namespace

TrustedPeersService::TrustedPeersService(AppServices &services) : AppComponent(services) {}

QCoro::Task<> TrustedPeersService::init() {
    _prefs = services().read<PreferencesStore>();
    trustedIds = readList(*_prefs, kKey);
    co_return;
}

void TrustedPeersService::save(const QStringList &previous) {
    // On refusal the property returns to previous before the throw, so observers briefly see the
    // new list and then the old one.
    if (writeList(*_prefs, kKey, trustedIds.value())) return;
    trustedIds = previous;
    throw StateError("Trust could not be saved");
}

QCoro::Task<> TrustedPeersService::add(std::string peerId) {
    const QString id = QString::fromStdString(peerId);
    const QStringList previous = trustedIds.value();
    // Adding a peer that is already trusted writes nothing.
    if (previous.contains(id)) co_return;
    QStringList next = previous;
    next.push_back(id);
    trustedIds = next;
    save(previous);
}

QCoro::Task<> TrustedPeersService::remove(std::string peerId) {
    const QString id = QString::fromStdString(peerId);
    const QStringList previous = trustedIds.value();
    // Removing an unknown peer writes nothing.
    if (!previous.contains(id)) co_return;
    QStringList next = previous;
    // removeAll drops every copy of the id.
    next.removeAll(id);
    trustedIds = next;
    save(previous);
}

BlacklistService::BlacklistService(AppServices &services) : AppComponent(services) {}

QCoro::Task<> BlacklistService::init() {
    _prefs = services().read<PreferencesStore>();
    blockedIds = readList(*_prefs, kKey);
    co_return;
}

bool BlacklistService::write(const QStringList &ids) {
    return writeList(*_prefs, kKey, ids);
}

QCoro::Task<> BlacklistService::add(std::string peerId) {
    const QString id = QString::fromStdString(peerId);
    if (blockedIds.value().contains(id)) co_return;
    QStringList next = blockedIds.value();
    next.push_back(id);
    // The list is written before the property changes, so a refused block never shows.
    if (!write(next)) throw StateError("Block could not be saved");
    blockedIds = next;
    // The block holds even when trust removal fails; that failure is only logged.
    if (!services().contains<TrustedPeersService>()) co_return;
    try {
        auto trusted = services().read<TrustedPeersService>();
        auto removal = trusted->remove(peerId);
        co_await std::move(removal);
    } catch (const std::exception &e) {
        log(LogLevel::warning, std::string("Trust removal after block failed: ") + e.what());
    }
}

QCoro::Task<> BlacklistService::remove(std::string peerId) {
    const QString id = QString::fromStdString(peerId);
    if (!blockedIds.value().contains(id)) co_return;
    QStringList next = blockedIds.value();
    next.removeAll(id);
    if (!write(next)) throw StateError("Unblock could not be saved");
    blockedIds = next;
    if (_refreshDiscovery) {
        // The function is copied before the await, so a setRefreshDiscovery made meanwhile cannot
        // destroy the one that is running.
        auto refresh = _refreshDiscovery;
        co_await refresh();
    }
}

} // namespace zorim::app
