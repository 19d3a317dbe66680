#pragma once

#include <QSettings>
#include <QString>
#include <memory>

#include "service/preferences/preferences_store.h"

namespace zorim::app {

/// The preferences store on a JSON file through `QSettings` (JSON keeps each value's type). Each write is synced to
/// disk at once; when the sync reports an error the earlier value is put back, because `QSettings` would otherwise go
/// on answering the unsaved value in this process.
class QSettingsPreferencesStore final : public PreferencesStore {
public:
    /// Opens (or creates) the file; an unreadable or malformed file is the `StateError`
    /// "Preferences could not be opened".
    explicit QSettingsPreferencesStore(const QString &path);
    ~QSettingsPreferencesStore() override;

    /// "preferences.json" in the application's data folder.
    static QString defaultPath();
    /// The JSON file format of the store, for reading its file with a plain `QSettings`.
    static QSettings::Format format();

    bool contains(std::string_view key) const override;
    std::optional<std::string> getString(std::string_view key) const override;
    std::optional<long long> getInt(std::string_view key) const override;
    std::optional<bool> getBool(std::string_view key) const override;
    std::optional<std::vector<std::string>> getStringList(std::string_view key) const override;

    bool setString(std::string_view key, const std::string &value) override;
    bool setInt(std::string_view key, long long value) override;
    bool setBool(std::string_view key, bool value) override;
    bool setStringList(std::string_view key, const std::vector<std::string> &value) override;
    bool remove(std::string_view key) override;

private:
    bool write(std::string_view key, const QVariant &value);
    void put(const QString &key, const QVariant &value);
    void reopen();

    std::unique_ptr<QSettings> _settings;
};

} // namespace zorim::app
