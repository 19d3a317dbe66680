#pragma once

#include <QTemporaryDir>
#include <optional>
#include <sqlite3.h>
#include <stdexcept>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

namespace zorim::test {

/// A coroutine that gives a fixed folder (the shape of a database directory provider).
inline QCoro::Task<std::string> fixedFolder(std::string folder) {
    co_return folder;
}

using SqlRow = std::vector<std::optional<std::string>>;

/// Plain SQLite access to a database file, for building fixtures and checking what was written.
inline std::vector<SqlRow> rawQuery(const std::string &path, const std::string &sql) {
    sqlite3 *db = nullptr;
    if (sqlite3_open(path.c_str(), &db) != SQLITE_OK) throw std::runtime_error("open failed");
    std::vector<SqlRow> rows;
    sqlite3_stmt *stmt = nullptr;
    const char *tail = sql.c_str();
    while (*tail) {
        if (sqlite3_prepare_v2(db, tail, -1, &stmt, &tail) != SQLITE_OK) {
            const std::string error = sqlite3_errmsg(db);
            sqlite3_close(db);
            throw std::runtime_error(error);
        }
        if (!stmt) break;
        int rc;
        while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
            SqlRow row;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, i));
                row.push_back(text ? std::optional<std::string>(text) : std::nullopt);
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(stmt);
        if (rc != SQLITE_DONE) {
            const std::string error = sqlite3_errmsg(db);
            sqlite3_close(db);
            throw std::runtime_error(error);
        }
    }
    sqlite3_close(db);
    return rows;
}

/// The single value of a one-row, one-column query.
inline std::optional<std::string> rawValue(const std::string &path, const std::string &sql) {
    const auto rows = rawQuery(path, sql);
    if (rows.empty() || rows.front().empty()) return std::nullopt;
    return rows.front().front();
}

/// A temporary application-support folder for one test.
struct TempFolder {
    QTemporaryDir dir;
    std::string folder() const { return dir.path().toStdString(); }
    std::string databasePath() const { return folder() + "/zorimtalk.db"; }
    /// A directory provider for `DatabaseService`.
    std::function<QCoro::Task<std::string>()> provider() const {
        return [folder = folder()]() { return fixedFolder(folder); };
    }
};

} // namespace zorim::test
