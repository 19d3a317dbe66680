#pragma once

#include <QProperty>
#include <QStringList>
#include <memory>

#include "app/app_component.h"

namespace zorim::app {

class PreferencesStore;

/// The peers this device trusts as known contacts, kept under "trusted_peers".
class TrustedPeersService : public AppComponent {
    Q_OBJECT

public:
    static constexpr std::string_view kKey = "trusted_peers";

    explicit TrustedPeersService(AppServices &services);

    /// Takes the preferences store from the container and reads the list.
    QCoro::Task<> init();
    /// Trusts the peer. A write the store refuses puts the list back and fails with
    /// "Trust could not be saved", so a refused trust never shows as saved.
    QCoro::Task<> add(std::string peerId);
    /// Ends the trust; a refused write fails the same way.
    QCoro::Task<> remove(std::string peerId);
    bool isTrusted(const QString &peerId) const { return trustedIds.value().contains(peerId); }

    QProperty<QStringList> trustedIds;

private:
    void save(const QStringList &previous);

    std::shared_ptr<PreferencesStore> _prefs;
};

} // namespace zorim::app
