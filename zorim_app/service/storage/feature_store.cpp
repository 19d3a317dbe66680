/*
 * Reads and writes feature_records rows through the shared database, waiting for the open database
 * before running each single statement on its worker. Rows are keyed by namespace and id; put
 * stamps each row with the clock, and list orders a namespace by that stamp.
 */
#include "feature_store.h"

#include "database_service.h"

namespace zorim::app {

FeatureStore::FeatureStore(DatabaseService &database, std::function<TimePoint()> now)
    : _database(database), _now(now ? std::move(now) : std::function<TimePoint()>(systemNow)) {}

QCoro::Task<> FeatureStore::put(std::string nameSpace, std::string id, std::string data) {
    // Floors the clock to whole milliseconds since the epoch, so 1500.9 ms is stored as 1500; two
    // writes in one millisecond tie, and list then orders them by rowid.
    const std::int64_t updated = std::chrono::floor<std::chrono::milliseconds>(_now()).time_since_epoch().count();
    auto db = co_await _database.database();
    co_await db->run([&](SqliteConnection &c) {
        // INSERT OR REPLACE removes any row with the same namespace and id before inserting, so a
        // rewritten record takes a new rowid.
        c.run("INSERT OR REPLACE INTO feature_records (namespace, id, data, updated) VALUES (?, ?, ?, ?)",
              {nameSpace, id, data, updated});
    });
}

QCoro::Task<std::optional<std::string>> FeatureStore::read(std::string id) {
    auto db = co_await _database.database();
    co_return co_await db->run([&](SqliteConnection &c) -> std::optional<std::string> {
        // The namespace is always private_outbox; one step gives the first match, or nothing when
        // no row matches.
        auto statement = c.query("SELECT data FROM feature_records WHERE namespace = ? AND id = ? LIMIT 1",
                                 {std::string(kPrivateOutbox), id});
        if (!statement->step()) return std::nullopt;
        return statement->text(0);
    });
}

QCoro::Task<> FeatureStore::remove(std::string nameSpace, std::string id) {
    auto db = co_await _database.database();
    co_await db->run([&](SqliteConnection &c) {
        c.run("DELETE FROM feature_records WHERE namespace = ? AND id = ?", {nameSpace, id});
    });
}

QCoro::Task<std::vector<FeatureRecord>> FeatureStore::list(std::string nameSpace) {
    auto db = co_await _database.database();
    co_return co_await db->run([&](SqliteConnection &c) {
        std::vector<FeatureRecord> out;
        // Within one millisecond the row written last (the highest rowid) comes last.
        auto statement = c.query("SELECT namespace, id, data, updated FROM feature_records WHERE namespace = ? "
                                 "ORDER BY updated ASC, rowid ASC",
                                 {nameSpace});
        while (statement->step()) {
            // The column order matches the order of FeatureRecord's fields.
            out.push_back({statement->text(0), statement->text(1), statement->text(2), statement->integer(3)});
        }
        return out;
    });
}

} // namespace zorim::app
