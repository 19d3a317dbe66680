/*
 * Probes SQLite once at start-up with a throwaway in-memory database, and names the per-user
 * application data folder for database files.
 */
#include "database_platform.h"

#include <QDir>
#include <QStandardPaths>
#include <sqlite3.h>

#include "database_exception.h"

namespace zorim::app {

QCoro::Task<> initializeDatabasePlatform() {
    if (sqlite3_initialize() != SQLITE_OK) throw DatabaseException("SQLite unavailable");
    sqlite3 *db = nullptr;
    const int rc = sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    // Copied before closing frees the handle; a null handle means allocation failed, and closing
    // null does nothing.
    const std::string error = rc == SQLITE_OK ? std::string() : (db ? sqlite3_errmsg(db) : "Out of memory");
    sqlite3_close_v2(db);
    if (rc != SQLITE_OK) throw DatabaseException(error);
    co_return;
}

QCoro::Task<std::string> databaseDirectory() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::AppDataLocation);
    QDir().mkpath(folder);
    co_return QDir::toNativeSeparators(folder).toStdString();
}

} // namespace zorim::app
