#pragma once

#include <QString>
#include <optional>
#include <string>

#include "service/secure_storage/secure_store.h"

namespace zorim::app {

/// The secure store on QtKeychain (the Secret Service on Linux desktops), with the insecure
/// fallback off. QtKeychain answers "Entry not found" for a locked keyring as for an empty one,
/// so before answering *nothing stored* the default collection's `Locked` property is read on
/// the session bus: a locked or missing collection is *unavailable*.
class KeychainSecureStore final : public SecureStore {
public:
    explicit KeychainSecureStore(QString service = QStringLiteral("ZorimTalk"));

    QCoro::Task<SecureRead> read(std::string key) override;
    QCoro::Task<> write(std::string key, std::string value) override;
    QCoro::Task<> remove(std::string key) override;

    /// Whether the default Secret Service collection exists and is unlocked; the reason otherwise.
    static QCoro::Task<std::optional<std::string>> collectionUnavailable();

private:
    QString _service;
};

} // namespace zorim::app
