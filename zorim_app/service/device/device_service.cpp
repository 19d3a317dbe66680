/*
 * Keeps old-to-new device id mappings in their own SQLite file beside the main database, with a
 * cache of the active ones in _mappings. create runs setUp, which opens or creates the file and
 * loads the active rows; writes go to the database first and touch the cache only after the
 * database call returned. resolveDeviceId reads the cache alone. With an in-memory main database
 * the table lives in it instead, is never closed by dispose, and the cache starts empty.
 */
#include "service/device/device_service.h"

#include <QDateTime>
#include <filesystem>
#include <set>

#include "app/app_services.h"
#include "app/logger.h"
#include "core/errors.h"
#include "platform/sqlite_database.h"
#include "service/storage/database_service.h"

namespace zorim::app {

namespace {

// The table definition after "CREATE TABLE", shared by both set-up paths; updateDeviceIdMapping
// leaves at most one active row per old id.
constexpr std::string_view kTable = "device_mappings (id INTEGER PRIMARY KEY AUTOINCREMENT, "
                                    "old_device_id TEXT NOT NULL, new_device_id TEXT NOT NULL, "
                                    "mapping_date TEXT NOT NULL, is_active INTEGER DEFAULT 1)";

std::string localIsoNow() {
    return QDateTime::currentDateTime().toString(Qt::ISODateWithMs).toStdString();
}

} // namespace

DeviceService::DeviceService(AppServices &services) : _services(services), _logger(services.logger()) {}

DeviceService::~DeviceService() = default;

void DeviceService::log(LogLevel level, const std::string &message) const {
    if (_logger) _logger->log(level, message);
}

QCoro::Task<std::shared_ptr<DeviceService>> DeviceService::create(AppServices &services) {
    // Built with new because the constructor is private to create.
    std::shared_ptr<DeviceService> service(new DeviceService(services));
    co_await service->setUp();
    co_return service;
}

void DeviceService::nearby() const {
    throw StateError("Nearby requires Android");
}

QCoro::Task<> DeviceService::setUp() {
    try {
        auto databaseService = _services.read<DatabaseService>();
        auto main = co_await databaseService->database();
        // A ":memory:" path has no parent directory for a second file, so the table is created in
        // the main database itself; _ownsDatabase stays false and no mappings are loaded.
        if (main->path() == ":memory:") {
            auto creating =
                main->run([](SqliteConnection &c) { c.execute("CREATE TABLE IF NOT EXISTS " + std::string(kTable)); });
            co_await std::move(creating);
            _database = main;
            co_return;
        }
        const auto path = (std::filesystem::path(main->path()).parent_path() / kFileName).string();
        SqliteOpenSteps steps;
        steps.version = 1;
        // Plain CREATE TABLE here, unlike the in-memory path's IF NOT EXISTS, with indexes on both
        // id columns.
        steps.onCreate = [](SqliteConnection &c, int) {
            c.execute("CREATE TABLE " + std::string(kTable));
            c.execute("CREATE INDEX idx_old_device_id ON device_mappings (old_device_id)");
            c.execute("CREATE INDEX idx_new_device_id ON device_mappings (new_device_id)");
        };
        auto opening = SqliteDatabase::open(path, steps);
        _database = co_await std::move(opening);
        _ownsDatabase = true;
        co_await loadMappings();
        log(LogLevel::info, "Device mapping database ready");
    } catch (const std::exception &e) {
        log(LogLevel::error, std::string("Error initializing device mapping database: ") + e.what());
    }
}

QCoro::Task<> DeviceService::loadMappings() {
    try {
        auto loading = _database->run([](SqliteConnection &c) {
            std::vector<std::pair<std::string, std::string>> out;
            auto q = c.query("SELECT old_device_id, new_device_id FROM device_mappings WHERE is_active = ?",
                             {std::int64_t(1)});
            while (q->step())
                out.emplace_back(q->text(0), q->text(1));
            return out;
        });
        auto rows = co_await std::move(loading);
        // The cache is replaced only after the query succeeded, so a failure keeps the old
        // entries.
        _mappings.clear();
        for (auto &[oldId, newId] : rows)
            _mappings[oldId] = newId;
        log(LogLevel::debug, "Loaded " + std::to_string(_mappings.size()) + " device ID mappings");
    } catch (const std::exception &e) {
        log(LogLevel::error, std::string("Error loading device mappings: ") + e.what());
    }
}

QCoro::Task<> DeviceService::updateDeviceIdMapping(std::string oldId, std::string newId) {
    try {
        // A failed start-up is retried here; if it fails again, the throw below lands in the catch
        // and is only logged.
        if (!_database) co_await setUp();
        if (!_database) throw StateError("Device mapping database unavailable");
        auto database = _database;
        const std::string now = localIsoNow();
        // Deactivates every mapping of oldId, then reactivates the exact pair or inserts it:
        // mapping A to C and later A to B leaves only A->B active.
        auto writing = database->transaction([oldId, newId, now](SqliteConnection &c) {
            c.run("UPDATE device_mappings SET is_active = 0 WHERE old_device_id = ?", {oldId});
            bool exists = false;
            {
                auto q = c.query("SELECT id FROM device_mappings WHERE old_device_id = ? AND new_device_id = ?",
                                 {oldId, newId});
                exists = q->step();
            }
            if (exists) {
                c.run("UPDATE device_mappings SET is_active = 1 WHERE old_device_id = ? AND new_device_id = ?",
                      {oldId, newId});
            } else {
                c.run("INSERT INTO device_mappings (old_device_id, new_device_id, mapping_date, is_active) "
                      "VALUES (?, ?, ?, 1)",
                      {oldId, newId, now});
            }
            // True when a row was inserted; used only to pick the log level.
            return !exists;
        });
        const bool created = co_await std::move(writing);
        _mappings[oldId] = newId;
        if (created) {
            log(LogLevel::info, "Device ID mapping created: " + oldId + " -> " + newId);
        } else {
            log(LogLevel::debug, "Device ID mapping already exists: " + oldId + " -> " + newId);
        }
    } catch (const std::exception &e) {
        log(LogLevel::error, std::string("Error handling device ID change: ") + e.what());
    }
}

QCoro::Task<> DeviceService::deactivateMapping(std::string oldId) {
    try {
        if (!_database) co_await setUp();
        if (!_database) throw StateError("Device mapping database unavailable");
        auto database = _database;
        auto deactivating = database->run([oldId](SqliteConnection &c) {
            return c.run("UPDATE device_mappings SET is_active = 0 WHERE old_device_id = ?", {oldId});
        });
        const auto changed = co_await std::move(deactivating);
        // The cache entry goes even when no row changed.
        _mappings.erase(oldId);
        log(LogLevel::info, "Deactivated " + std::to_string(changed) + " mapping(s) for old ID: " + oldId);
    } catch (const std::exception &e) {
        log(LogLevel::error, std::string("Error deactivating mapping: ") + e.what());
    }
}

std::string DeviceService::resolveDeviceId(const std::string &id) const {
    // Example: with A->B and B->C cached, A resolves to C; with A->B and B->A, the walk visits A
    // and B, meets A again, and answers A.
    std::string current = id;
    std::set<std::string> visited;
    bool moved = false;
    while (true) {
        auto it = _mappings.find(current);
        if (it == _mappings.end() || visited.count(current)) break;
        visited.insert(current);
        current = it->second;
        moved = true;
    }
    if (moved) {
        log(LogLevel::debug, "Resolved device ID chain: " + id + " -> " + current);
        return current;
    }
    // An id that maps nowhere is returned unchanged; this loop only logs when it is some mapping's
    // target.
    for (const auto &[from, to] : _mappings) {
        if (to == id) {
            log(LogLevel::debug, "Device ID " + id + " is already current");
            break;
        }
    }
    return id;
}

QCoro::Task<> DeviceService::dispose() {
    // Only a file this service opened is closed; a shared main database is just released.
    if (_database && _ownsDatabase) co_await _database->close();
    _database.reset();
}

} // namespace zorim::app
