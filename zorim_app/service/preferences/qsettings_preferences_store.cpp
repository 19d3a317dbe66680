/*
 * Keeps preferences in a JSON file through `QSettings`, using a custom format registered once so
 * that numbers, flags and lists keep their types across restarts. The typed getters read the
 * stored `QVariant` and answer `std::nullopt` when its type differs from the one asked for. Every
 * setter and `remove` go through `write`, which applies the change with `put`, syncs to disk at
 * once and, when the sync reports an error, restores the previous value and reopens the file.
 * `reopen` replaces the `QSettings` object on the same path, so the in-memory view is read afresh
 * from disk.
 */
#include "service/preferences/qsettings_preferences_store.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStandardPaths>
#include <QStringList>

#include "core/errors.h"

namespace zorim::app {

namespace {

// A JSON file keeps each value's type (an INI file reads every value back as text, so a number,
// a flag and a one-entry list would be indistinguishable from strings after a restart).
bool readJson(QIODevice &device, QSettings::SettingsMap &map) {
    const QByteArray bytes = device.readAll();
    // An empty or whitespace-only file reads as an empty map, so a newly created file opens
    // without an error.
    if (bytes.trimmed().isEmpty()) return true;
    QJsonParseError error{};
    const auto document = QJsonDocument::fromJson(bytes, &error);
    // Returning false makes `QSettings` set a format error status, which the constructor turns
    // into the `StateError`.
    if (error.error != QJsonParseError::NoError || !document.isObject()) return false;
    const QJsonObject object = document.object();
    // Only top-level keys are read; a JSON array arrives as a `QVariantList`, which
    // `getStringList` accepts.
    for (auto it = object.begin(); it != object.end(); ++it)
        map.insert(it.key(), it.value().toVariant());
    return true;
}

bool writeJson(QIODevice &device, const QSettings::SettingsMap &map) {
    QJsonObject object;
    for (auto it = map.begin(); it != map.end(); ++it)
        object.insert(it.key(), QJsonValue::fromVariant(it.value()));
    const QByteArray bytes = QJsonDocument(object).toJson(QJsonDocument::Indented);
    // A short write counts as a failure, so a partly written file is reported through the settings
    // status that `write` checks.
    return device.write(bytes) == bytes.size();
}

QSettings::Format jsonFormat() {
    // A function-local static: the format is registered on first use only, and that one id serves
    // every `QSettings` this store opens as well as `format()`.
    static const QSettings::Format format = QSettings::registerFormat(QStringLiteral("json"), readJson, writeJson);
    return format;
}

QString qkey(std::string_view key) {
    // Uses the explicit length, so the key need not be null-terminated.
    return QString::fromUtf8(key.data(), static_cast<qsizetype>(key.size()));
}

bool isInteger(const QVariant &value) {
    const auto id = value.typeId();
    // Qt can hand back any of these integer types depending on how the value was set or parsed;
    // all four are read as `long long`.
    return id == QMetaType::LongLong || id == QMetaType::Int || id == QMetaType::ULongLong || id == QMetaType::UInt;
}

} // namespace

QSettingsPreferencesStore::QSettingsPreferencesStore(const QString &path)
    : _settings(std::make_unique<QSettings>(path, jsonFormat())) {
    // The status reflects the first read of the file, so malformed JSON fails here rather than on
    // a later read.
    if (_settings->status() != QSettings::NoError) throw StateError("Preferences could not be opened");
}

QSettingsPreferencesStore::~QSettingsPreferencesStore() = default;

QSettings::Format QSettingsPreferencesStore::format() {
    return jsonFormat();
}

QString QSettingsPreferencesStore::defaultPath() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    // Creates the folder and its parents if absent, so the first sync can create the file inside
    // it.
    QDir().mkpath(folder);
    return QDir(folder).filePath(QStringLiteral("preferences.json"));
}

bool QSettingsPreferencesStore::contains(std::string_view key) const {
    return _settings->contains(qkey(key));
}

std::optional<std::string> QSettingsPreferencesStore::getString(std::string_view key) const {
    const QVariant value = _settings->value(qkey(key));
    // An absent key gives an invalid `QVariant` and so `std::nullopt`, as does a value of another
    // type: a stored number 5 does not read as "5".
    if (value.typeId() != QMetaType::QString) return std::nullopt;
    return value.toString().toStdString();
}

std::optional<long long> QSettingsPreferencesStore::getInt(std::string_view key) const {
    const QVariant value = _settings->value(qkey(key));
    if (isInteger(value)) return value.toLongLong();
    // JSON has one number type; whole numbers come back as integers, others are not ints.
    if (value.typeId() == QMetaType::Double) {
        const double d = value.toDouble();
        // Accepted only when truncation does not change it: 3.0 reads as 3, while 2.5 reads as
        // absent.
        if (d == static_cast<double>(static_cast<long long>(d))) return static_cast<long long>(d);
    }
    return std::nullopt;
}

std::optional<bool> QSettingsPreferencesStore::getBool(std::string_view key) const {
    const QVariant value = _settings->value(qkey(key));
    if (value.typeId() != QMetaType::Bool) return std::nullopt;
    return value.toBool();
}

std::optional<std::vector<std::string>> QSettingsPreferencesStore::getStringList(std::string_view key) const {
    const QVariant value = _settings->value(qkey(key));
    std::vector<std::string> out;
    // Both list forms are accepted; an empty list gives an empty vector.
    if (value.typeId() == QMetaType::QStringList) {
        for (const auto &s : value.toStringList())
            out.push_back(s.toStdString());
        return out;
    }
    if (value.typeId() != QMetaType::QVariantList) return std::nullopt;
    for (const auto &item : value.toList()) {
        // One non-text item rejects the whole list: ["a", 1] reads as absent, not as ["a"].
        if (item.typeId() != QMetaType::QString) return std::nullopt;
        out.push_back(item.toString().toStdString());
    }
    return out;
}

bool QSettingsPreferencesStore::setString(std::string_view key, const std::string &value) {
    return write(key, QString::fromStdString(value));
}

bool QSettingsPreferencesStore::setInt(std::string_view key, long long value) {
    // Stored as `qlonglong` so the full 64-bit range is kept in this process.
    return write(key, QVariant::fromValue(static_cast<qlonglong>(value)));
}

bool QSettingsPreferencesStore::setBool(std::string_view key, bool value) {
    return write(key, value);
}

bool QSettingsPreferencesStore::setStringList(std::string_view key, const std::vector<std::string> &value) {
    QVariantList list;
    list.reserve(static_cast<qsizetype>(value.size()));
    for (const auto &s : value)
        list.push_back(QString::fromStdString(s));
    return write(key, list);
}

bool QSettingsPreferencesStore::remove(std::string_view key) {
    // An invalid `QVariant` tells `put` to remove the key, so removal shares the sync-and-restore
    // path; removing an absent key still syncs and answers true.
    return write(key, QVariant());
}

bool QSettingsPreferencesStore::write(std::string_view key, const QVariant &value) {
    // QSettings keeps an error status for good, so a store that failed once starts afresh here.
    if (_settings->status() != QSettings::NoError) reopen();
    const QString name = qkey(key);
    // Invalid when the key was absent, so restoring it through `put` removes the key again.
    const QVariant previous = _settings->value(name);
    put(name, value);
    // Syncs immediately instead of waiting for a later flush, so the answer reflects what reached
    // the disk.
    _settings->sync();
    if (_settings->status() == QSettings::NoError) return true;
    // Not on disk: QSettings would go on answering the unsaved value in this process, so the
    // earlier one is put back before the file is read again.
    put(name, previous);
    // Reloads from the file and clears the error status, which `QSettings` would otherwise keep.
    reopen();
    return false;
}

void QSettingsPreferencesStore::put(const QString &key, const QVariant &value) {
    if (value.isValid()) {
        _settings->setValue(key, value);
    } else {
        _settings->remove(key);
    }
}

void QSettingsPreferencesStore::reopen() {
    const QString path = _settings->fileName();
    // The old object is destroyed before the new one reads the file, so two objects never hold the
    // same path at once.
    _settings.reset();
    _settings = std::make_unique<QSettings>(path, jsonFormat());
}

} // namespace zorim::app
