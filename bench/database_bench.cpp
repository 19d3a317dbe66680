/*
 * Compares DatabaseService with direct sqlite3 calls on the same database files in four workloads:
 * inserting 1000 messages, reading a page of 20 out of 100000 stored messages, opening a
 * version-13 file of 32000 messages, and writing those same rows into a file with the current
 * schema. Each new file gets its schema from freshDatabase, which opens and closes a
 * DatabaseService in a temporary directory, so the raw benchmarks write into the service's own
 * tables and indexes. Service coroutines are driven to completion with QCoro::waitFor, and run()
 * turns an exception into a skipped benchmark. Per-iteration setup and teardown run with timing
 * paused.
 */
#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <sqlite3.h>

#include "core/crypto.h"
#include "service/storage/database_service.h"

using namespace zorim;
using namespace zorim::app;

namespace {

// Rows inserted per iteration by both insert benchmarks.
constexpr int kInsertRows = 1000;
// Messages in the shared paged file. The static_assert below ties this value to the SQL that
// writes them.
constexpr int kStoredRows = 100'000;
constexpr int kPeers = 100;

// The service is given a function that returns a task yielding its folder. This wraps a fixed path
// in such a task.
QCoro::Task<std::string> folderOf(std::string folder) {
    co_return folder;
}

/// Runs a benchmark coroutine to its end; a failure ends the benchmark with its message.
void run(benchmark::State &state, QCoro::Task<> task) {
    // Filled by guarded with the message of any std::exception the task throws. The benchmark is
    // then skipped instead of the exception propagating out of waitFor.
    std::string error;
    auto guarded = [](QCoro::Task<> inner, std::string *out) -> QCoro::Task<> {
        try {
            co_await std::move(inner);
        } catch (const std::exception &e) {
            *out = e.what();
        }
    };
    QCoro::waitFor(guarded(std::move(task), &error));
    if (!error.empty()) state.SkipWithError(error.c_str());
}

std::vector<Message> insertRows() {
    std::vector<Message> rows;
    // Timestamps start from a fixed instant. Row i is 1234·i + 17 ms later, so row 2 falls at
    // 10:00:02.485. Recipients cycle through peer-0 to peer-9.
    const TimePoint start = parseIso("2025-03-01T10:00:00.000").time;
    for (int i = 0; i < kInsertRows; ++i) {
        rows.emplace_back(
            MessageFields{.sent = true,
                          .toDeviceId = "peer-" + std::to_string(i % 10),
                          .fromDeviceId = "me",
                          .fromDisplayName = "Me",
                          .toDisplayName = "Peer",
                          .message = "Message number " + std::to_string(i) + " about nothing much",
                          .dateTime = IsoDateTime{start + std::chrono::milliseconds(i * 1234 + 17), false},
                          .status = MessageStatus::sent});
    }
    return rows;
}

/// A fresh database file with the full schema (created through the service, then closed).
std::string freshDatabase(const QTemporaryDir &dir) {
    // Calling database() creates the file and its schema. The service is closed again so raw
    // connections and later services can open the file. The returned path expects the service to
    // name the file zorimtalk.db.
    DatabaseService service([folder = dir.path().toStdString()]() { return folderOf(folder); });
    QCoro::waitFor(service.database());
    QCoro::waitFor(service.close());
    return dir.path().toStdString() + "/zorimtalk.db";
}

sqlite3 *openRaw(const std::string &path) {
    sqlite3 *db = nullptr;
    // Return codes are not checked. NOMUTEX suits a connection used from one thread, the busy
    // timeout waits up to 5 s on a locked file, and the file is switched to WAL mode.
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    return db;
}

// Each insert is awaited before the next one starts, so rows go in one at a time.
QCoro::Task<> insertAll(DatabaseService *service, const std::vector<Message> *rows) {
    for (const auto &row : *rows)
        co_await service->insertMessage(row, "hash");
}

void BM_InsertMessageAwaited(benchmark::State &state) {
    const auto rows = insertRows();
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        // The schema is created beforehand, and a second service then opens the existing file, so
        // the timed part covers the inserts only.
        freshDatabase(dir);
        DatabaseService service([folder = dir.path().toStdString()]() { return folderOf(folder); });
        QCoro::waitFor(service.database());
        state.ResumeTiming();
        // The only timed step: 1000 awaited inserts.
        run(state, insertAll(&service, &rows));
        state.PauseTiming();
        QCoro::waitFor(service.close());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kInsertRows);
}
BENCHMARK(BM_InsertMessageAwaited)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_RawSqliteInsert(benchmark::State &state) {
    const auto rows = insertRows();
    // 23 columns with encryptedMessage fixed to NULL leaves 22 placeholders. The binds below
    // follow this column list in order: sent, the four device and name fields, message, hash,
    // dateTime, three zeros, status, uniqueId, two NULL timestamps, createdAt, updatedAt,
    // messageType and four NULL file fields.
    static constexpr const char *kSql =
        "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, "
        "encryptedMessage, messageHash, dateTime, isDelivered, isRead, retryCount, status, uniqueId, deliveredAt, "
        "readAt, createdAt, updatedAt, messageType, fileName, filePath, fileSize, filePayloadId) "
        "VALUES (?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        sqlite3 *db = openRaw(freshDatabase(dir));
        state.ResumeTiming();
        for (const auto &m : rows) {
            // Each row prepares, binds, steps and finalises a statement of its own, and formats
            // its times, in the same one-insert-per-call pattern as the awaited benchmark.
            const std::string time = formatIso(m.dateTime());
            const std::string now = formatIsoLocal(systemNow());
            sqlite3_stmt *stmt = nullptr;
            sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr);
            int i = 1;
            const auto text = [&](const std::string &value) {
                // SQLITE_TRANSIENT makes sqlite copy the text. This is needed because literals
                // such as "hash" become temporary strings that are destroyed right after the call.
                sqlite3_bind_text(stmt, i++, value.c_str(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
            };
            sqlite3_bind_int64(stmt, i++, 1);
            text(m.toDeviceId());
            text(m.toDisplayName());
            text(m.fromDeviceId());
            text(m.fromDisplayName());
            text(*m.message());
            text("hash");
            text(time);
            sqlite3_bind_int64(stmt, i++, 0);
            sqlite3_bind_int64(stmt, i++, 0);
            sqlite3_bind_int64(stmt, i++, 0);
            text("sent");
            text(m.uniqueId());
            sqlite3_bind_null(stmt, i++);
            sqlite3_bind_null(stmt, i++);
            text(now);
            text(now);
            text("text");
            for (int k = 0; k < 4; ++k)
                sqlite3_bind_null(stmt, i++);
            // A failed step marks the benchmark as skipped, but the remaining rows are still
            // attempted.
            if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
            sqlite3_finalize(stmt);
        }
        state.PauseTiming();
        sqlite3_close_v2(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kInsertRows);
}
BENCHMARK(BM_RawSqliteInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

/// One database of 100000 messages over 100 conversations, built once for the page benchmarks.
const std::string &pagedDatabase() {
    // Both statics are built on the first call and reused by both page benchmarks for the rest of
    // the run. The directory stays alive for the whole run.
    static QTemporaryDir dir;
    static const std::string path = [] {
        const std::string file = freshDatabase(dir);
        sqlite3 *db = openRaw(file);
        // The recursive CTE yields i = 0 to 99999. Even i is a message from me to peer-(i % 100),
        // and odd i is a message from peer-(i % 100) to me. Because 100 is even, peer-42 only ever
        // receives: for example, i = 142 is me to peer-42, dated 994 s after the base time. That
        // gives peer-42 1000 messages.
        sqlite3_exec(db,
                     "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
                     "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, "
                     "messageHash, dateTime, status, uniqueId, createdAt, updatedAt, messageType) "
                     "SELECT i % 2, CASE WHEN i % 2 = 0 THEN 'peer-' || (i % 100) ELSE 'me' END, 'Name', "
                     "CASE WHEN i % 2 = 0 THEN 'me' ELSE 'peer-' || (i % 100) END, 'Name', "
                     "'Some message text number ' || i, 'hash', "
                     "strftime('%Y-%m-%dT%H:%M:%f', 1700000000 + i * 7, 'unixepoch'), 'delivered', "
                     "printf('%064d', i), '2025-01-01T00:00:00.000', '2025-01-01T00:00:00.000', 'text' FROM n",
                     nullptr, nullptr, nullptr);
        sqlite3_close_v2(db);
        return file;
    }();
    // The SQL above spells these numbers out literally, so changing either constant fails to
    // compile until the SQL matches.
    static_assert(kStoredRows == 100'000 && kPeers == 100);
    return path;
}

// The benchmark loop runs inside the coroutine, so the whole loop needs a single waitFor rather
// than one per iteration.
QCoro::Task<> pageLoop(DatabaseService *service, benchmark::State *state) {
    for (auto _ : *state) {
        // peer-42 has 1000 messages, so a full page is expected. A short page throws and run()
        // skips the benchmark.
        auto page = co_await service->getMessagesForChat("me", "peer-42", 20, 0);
        if (page.size() != 20) throw std::runtime_error("short page");
        benchmark::DoNotOptimize(page);
    }
}

void BM_PageOfTwenty(benchmark::State &state) {
    const std::string &path = pagedDatabase();
    // The service gets the folder of the shared file and opens zorimtalk.db in it, the same way
    // freshDatabase does.
    const std::string folder = path.substr(0, path.rfind('/'));
    DatabaseService service([folder]() { return folderOf(folder); });
    QCoro::waitFor(service.database());
    run(state, pageLoop(&service, &state));
    QCoro::waitFor(service.close());
}
BENCHMARK(BM_PageOfTwenty)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawPageOfTwenty(benchmark::State &state) {
    sqlite3 *db = openRaw(pagedDatabase());
    // Matches the conversation in both directions, only for rows without a conversationId, newest
    // first with id as the tie-breaker.
    const char *sql = "SELECT * FROM messages WHERE conversationId IS NULL AND ((toDeviceId = ? AND fromDeviceId = ?) "
                      "OR (toDeviceId = ? AND fromDeviceId = ?)) ORDER BY dateTime DESC, id DESC LIMIT ? OFFSET ?";
    for (auto _ : state) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
        // SQLITE_STATIC is enough here because string literals live for the whole program.
        sqlite3_bind_text(stmt, 1, "me", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 2, "peer-42", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 3, "peer-42", -1, SQLITE_STATIC);
        sqlite3_bind_text(stmt, 4, "me", -1, SQLITE_STATIC);
        sqlite3_bind_int64(stmt, 5, 20);
        sqlite3_bind_int64(stmt, 6, 0);
        std::vector<std::vector<std::string>> rows;
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            auto &row = rows.emplace_back();
            for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
                const auto *text = reinterpret_cast<const char *>(sqlite3_column_text(stmt, c));
                // NULL columns come back as a null pointer and are stored as empty strings.
                row.emplace_back(text ? text : "");
            }
        }
        sqlite3_finalize(stmt);
        if (rows.size() != 20) state.SkipWithError("short page");
        benchmark::DoNotOptimize(rows);
    }
    sqlite3_close_v2(db);
}
BENCHMARK(BM_RawPageOfTwenty)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Rows in the version-13 file and in its fresh-schema counterpart.
constexpr int kUpgradeRows = 32'000;

// The messages table of version 13 files: no group columns, and no unique index on uniqueId.
constexpr const char *kV13Messages =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, sent INTEGER NOT NULL, toDeviceId TEXT, "
    "toDisplayName TEXT, fromDeviceId TEXT, fromDisplayName TEXT, message TEXT, messageHash TEXT, dateTime TEXT, "
    "isDelivered INTEGER DEFAULT 0, isRead INTEGER DEFAULT 0, retryCount INTEGER DEFAULT 0, status TEXT, "
    "uniqueId TEXT, createdAt TEXT, updatedAt TEXT, messageType TEXT); PRAGMA user_version = 13;";

/// 32000 messages over 50 conversations, each with its own unique id.
const std::vector<std::vector<std::string>> &upgradeRows() {
    // Built once and reused by every iteration of both benchmarks. Each row holds the 12 text
    // values for placeholders 2 to 13, in column order. uniqueId is the SHA-256 hex of the index,
    // so every uniqueId differs.
    static const auto rows = [] {
        std::vector<std::vector<std::string>> out;
        const TimePoint start = parseIso("2024-06-01T08:00:00.000").time;
        for (int i = 0; i < kUpgradeRows; ++i) {
            const std::string peer = "peer-" + std::to_string(i % 50);
            const bool sent = i % 2 == 0;
            // Row i is dated 7·i seconds after the start. Its createdAt and updatedAt reuse the
            // same string.
            const std::string time = formatIso(IsoDateTime{start + std::chrono::seconds(i * 7), false});
            out.push_back({sent ? peer : "me", sent ? "Peer" : "Me", sent ? "me" : peer, sent ? "Me" : "Peer",
                           "Message number " + std::to_string(i) + " about nothing much", "hash", time, "delivered",
                           crypto::sha256Hex(std::string_view(std::to_string(i))), time, time, "text"});
        }
        return out;
    }();
    return rows;
}

/// Inserts the rows in one transaction through one prepared statement.
void insertUpgradeRows(sqlite3 *db, benchmark::State &state) {
    // 16 columns with isDelivered, isRead and retryCount fixed to 1, 0 and 0 leaves 13
    // placeholders: sent, then the 12 values of a row.
    static constexpr const char *kSql =
        "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, messageHash, "
        "dateTime, isDelivered, isRead, retryCount, status, uniqueId, createdAt, updatedAt, messageType) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?, 1, 0, 0, ?, ?, ?, ?, ?)";
    // BEGIN IMMEDIATE takes the write lock up front. One transaction for all 32000 rows avoids a
    // commit for every row.
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt *stmt = nullptr;
    sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr);
    for (const auto &row : upgradeRows()) {
        // sent is derived from the recipient column: a row addressed to "me" is incoming and gets
        // 0.
        sqlite3_bind_int64(stmt, 1, row[0] == "me" ? 0 : 1);
        for (int k = 0; k < 12; ++k)
            sqlite3_bind_text(stmt, k + 2, row[k].c_str(), static_cast<int>(row[k].size()), SQLITE_STATIC);
        if (sqlite3_step(stmt) != SQLITE_DONE) state.SkipWithError(sqlite3_errmsg(db));
        // Reset lets the single prepared statement run again for the next row. The next row's
        // binds overwrite the previous values.
        sqlite3_reset(stmt);
    }
    sqlite3_finalize(stmt);
    // A failed commit also marks the benchmark as skipped.
    if (sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) state.SkipWithError(sqlite3_errmsg(db));
}

// Awaits only the opening of the database, which is where the upgraded file's messages table gets
// rebuilt.
QCoro::Task<> openOnly(DatabaseService *service) {
    co_await service->database();
}

/// Opening a version-13 file of 32000 messages: the rebuild of the messages table, its indexes included.
void BM_UpgradeV13_32k(benchmark::State &state) {
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        const std::string folder = dir.path().toStdString();
        {
            sqlite3 *db = nullptr;
            // The file is created without WAL, under the name the service opens in that folder.
            sqlite3_open((folder + "/zorimtalk.db").c_str(), &db);
            // Creates the old table and marks the file as version 13 through user_version.
            sqlite3_exec(db, kV13Messages, nullptr, nullptr, nullptr);
            insertUpgradeRows(db, state);
            sqlite3_close_v2(db);
        }
        // The service is constructed while timing is paused. The timed part starts with opening
        // the file.
        DatabaseService service([folder]() { return folderOf(folder); });
        state.ResumeTiming();
        run(state, openOnly(&service));
        state.PauseTiming();
        QCoro::waitFor(service.close());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kUpgradeRows);
}
BENCHMARK(BM_UpgradeV13_32k)->Unit(benchmark::kMillisecond)->UseRealTime();

/// The same rows written into a new file of the current schema, in one transaction.
void BM_FreshSchema32k(benchmark::State &state) {
    // The floor for the upgrade: the same 32000 inserts into the current schema, with its indexes,
    // in one transaction, timing only the inserts.
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        sqlite3 *db = openRaw(freshDatabase(dir));
        state.ResumeTiming();
        insertUpgradeRows(db, state);
        state.PauseTiming();
        sqlite3_close_v2(db);
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kUpgradeRows);
}
BENCHMARK(BM_FreshSchema32k)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
