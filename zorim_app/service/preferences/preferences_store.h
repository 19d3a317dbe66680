#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zorim::app {

/// The key-value preferences store: profile, settings, age and community records, the block and
/// trust lists, the device id. Values are typed by the call that reads them; a value stored under
/// another type reads as absent. Each write answers whether it was saved; a write that was not
/// saved leaves the earlier value in place. A read that cannot be served throws `StateError`
/// "Preferences unavailable".
class PreferencesStore {
public:
    virtual ~PreferencesStore() = default;

    virtual bool contains(std::string_view key) const = 0;
    virtual std::optional<std::string> getString(std::string_view key) const = 0;
    virtual std::optional<long long> getInt(std::string_view key) const = 0;
    virtual std::optional<bool> getBool(std::string_view key) const = 0;
    virtual std::optional<std::vector<std::string>> getStringList(std::string_view key) const = 0;

    [[nodiscard]] virtual bool setString(std::string_view key, const std::string &value) = 0;
    [[nodiscard]] virtual bool setInt(std::string_view key, long long value) = 0;
    [[nodiscard]] virtual bool setBool(std::string_view key, bool value) = 0;
    [[nodiscard]] virtual bool setStringList(std::string_view key, const std::vector<std::string> &value) = 0;
    /// Removes the key; true when it is gone afterwards (also when it was never there).
    [[nodiscard]] virtual bool remove(std::string_view key) = 0;
};

} // namespace zorim::app
