#pragma once

#include <QProperty>
#include <QStringList>
#include <functional>
#include <memory>

#include "app/app_component.h"

namespace zorim::app {

class PreferencesStore;

/// The peers whose contact the user refuses, kept under "blacklist". The list changes only after
/// the store saved it, so a block that was not saved never shows.
class BlacklistService : public AppComponent {
    Q_OBJECT

public:
    static constexpr std::string_view kKey = "blacklist";
    using RefreshDiscovery = std::function<QCoro::Task<>()>;

    explicit BlacklistService(AppServices &services);

    QCoro::Task<> init();
    /// Blocks the peer and ends its trust; "Block could not be saved" when the store refuses. A
    /// trust removal that then fails is only logged: the block itself holds.
    QCoro::Task<> add(std::string peerId);
    /// Unblocks the peer and refreshes discovery; "Unblock could not be saved" when refused.
    QCoro::Task<> remove(std::string peerId);
    bool isBlocked(const QString &peerId) const { return blockedIds.value().contains(peerId); }

    /// What restarts advertising and discovery after an unblock (the devices list installs it).
    void setRefreshDiscovery(RefreshDiscovery refresh) { _refreshDiscovery = std::move(refresh); }

    QProperty<QStringList> blockedIds;

private:
    bool write(const QStringList &ids);

    std::shared_ptr<PreferencesStore> _prefs;
    RefreshDiscovery _refreshDiscovery;
};

} // namespace zorim::app
