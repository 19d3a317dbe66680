#pragma once

#include <string>

#include <qcoro/qcorotask.h>

namespace zorim::app {

/// What a secure-storage read found.
enum class SecureReadStatus {
    value,      ///< a value is stored under the key
    notFound,   ///< the storage works and holds nothing under the key
    unavailable ///< the storage cannot answer now (locked, no service, no collection, failure)
};

/// The answer of `SecureStore::read`: the value only with `SecureReadStatus::value`; `detail`
/// says why the storage was unavailable (never the value itself).
struct SecureRead {
    SecureReadStatus status = SecureReadStatus::unavailable;
    std::string value;
    std::string detail;

    static SecureRead found(std::string value) { return {SecureReadStatus::value, std::move(value), {}}; }
    static SecureRead nothing() { return {SecureReadStatus::notFound, {}, {}}; }
    static SecureRead unavailableBecause(std::string why) {
        return {SecureReadStatus::unavailable, {}, std::move(why)};
    }
};

/// The platform's secret storage for the long-term identity. There is no plain-text fallback: a
/// storage that cannot keep the secret says so. A locked storage is *unavailable*, never *nothing
/// stored*, so a caller never replaces a secret it merely could not read.
class SecureStore {
public:
    virtual ~SecureStore() = default;

    virtual QCoro::Task<SecureRead> read(std::string key) = 0;
    /// Stores the value; a failure is the `StateError` "Secure storage could not be saved".
    virtual QCoro::Task<> write(std::string key, std::string value) = 0;
    /// Deletes the value (nothing stored is fine); a failure is the `StateError`
    /// "Secure storage could not be changed".
    virtual QCoro::Task<> remove(std::string key) = 0;
};

} // namespace zorim::app
