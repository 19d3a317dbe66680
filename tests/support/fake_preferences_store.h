#pragma once

#include <map>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "core/errors.h"
#include "service/preferences/preferences_store.h"

namespace zorim::test {

/// An in-memory preferences store whose writes and reads can be made to fail: per key
/// (`failWritesTo`), all at once (`failAllWrites`), or reads (`failReads`, which throw as an
/// unreadable store does). A refused write keeps the earlier value, as the real store does.
class FakePreferencesStore final : public app::PreferencesStore {
public:
    using Value = std::variant<std::string, long long, bool, std::vector<std::string>>;

    bool failAllWrites = false;
    bool failReads = false;
    std::set<std::string> failWritesTo;
    /// Every write asked for, saved or not, as "key" in call order.
    std::vector<std::string> writeLog;

    std::map<std::string, Value, std::less<>> values;

    bool contains(std::string_view key) const override {
        checkRead();
        return values.find(key) != values.end();
    }
    std::optional<std::string> getString(std::string_view key) const override { return get<std::string>(key); }
    std::optional<long long> getInt(std::string_view key) const override { return get<long long>(key); }
    std::optional<bool> getBool(std::string_view key) const override { return get<bool>(key); }
    std::optional<std::vector<std::string>> getStringList(std::string_view key) const override {
        return get<std::vector<std::string>>(key);
    }

    bool setString(std::string_view key, const std::string &value) override { return set(key, value); }
    bool setInt(std::string_view key, long long value) override { return set(key, value); }
    bool setBool(std::string_view key, bool value) override { return set(key, value); }
    bool setStringList(std::string_view key, const std::vector<std::string> &value) override { return set(key, value); }
    bool remove(std::string_view key) override {
        writeLog.emplace_back(key);
        if (refuses(key)) return false;
        if (auto it = values.find(key); it != values.end()) values.erase(it);
        return true;
    }

private:
    void checkRead() const {
        if (failReads) throw StateError("Preferences unavailable");
    }
    bool refuses(std::string_view key) const { return failAllWrites || failWritesTo.count(std::string(key)) > 0; }
    template <typename T> std::optional<T> get(std::string_view key) const {
        checkRead();
        auto it = values.find(key);
        if (it == values.end()) return std::nullopt;
        if (const T *v = std::get_if<T>(&it->second)) return *v;
        return std::nullopt;
    }
    bool set(std::string_view key, Value value) {
        writeLog.emplace_back(key);
        if (refuses(key)) return false;
        values.insert_or_assign(std::string(key), std::move(value));
        return true;
    }
};

} // namespace zorim::test
