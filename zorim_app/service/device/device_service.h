#pragma once

#include <map>
#include <memory>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/logger.h"

namespace zorim::app {

class AppServices;
class SqliteDatabase;

/// Keeps "device_mapping.db" beside the main database: which old (temporary) device id was
/// replaced by which new one, and resolves an old id to the newest. Database failures are logged
/// and swallowed; look-ups then use the cache alone and writes try the set-up again.
class DeviceService {
public:
    static constexpr std::string_view kFileName = "device_mapping.db";

    /// Sets the database up (ready also when that failed) and answers the service.
    static QCoro::Task<std::shared_ptr<DeviceService>> create(AppServices &services);
    ~DeviceService();

    /// The Nearby handle: none on the desktop, so "Nearby requires Android".
    void nearby() const;

    QCoro::Task<> updateDeviceIdMapping(std::string oldId, std::string newId);
    QCoro::Task<> deactivateMapping(std::string oldId);
    /// Follows the cached mappings to the newest id; a cycle stops at the first repeated id.
    std::string resolveDeviceId(const std::string &id) const;
    /// Closes the mapping database when this service opened it (never the main database).
    QCoro::Task<> dispose();

    bool hasDatabase() const { return _database != nullptr; }
    const std::map<std::string, std::string> &mappings() const { return _mappings; }

private:
    explicit DeviceService(AppServices &services);
    QCoro::Task<> setUp();
    QCoro::Task<> loadMappings();
    void log(LogLevel level, const std::string &message) const;

    AppServices &_services;
    std::shared_ptr<Logger> _logger;
    std::shared_ptr<SqliteDatabase> _database;
    bool _ownsDatabase = false;
    std::map<std::string, std::string> _mappings;
};

} // namespace zorim::app
