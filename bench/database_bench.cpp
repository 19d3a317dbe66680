#include <QTemporaryDir>
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>
#include <sqlite3.h>

#include "service/storage/database_service.h"

using namespace zorim;
using namespace zorim::app;

namespace {

constexpr int kInsertRows = 1000;
constexpr int kStoredRows = 100'000;
constexpr int kPeers = 100;

QCoro::Task<std::string> folderOf(std::string folder) {
    co_return folder;
}

/// Runs a benchmark coroutine to its end; a failure ends the benchmark with its message.
void run(benchmark::State &state, QCoro::Task<> task) {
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
    DatabaseService service([folder = dir.path().toStdString()]() { return folderOf(folder); });
    QCoro::waitFor(service.database());
    QCoro::waitFor(service.close());
    return dir.path().toStdString() + "/zorimtalk.db";
}

sqlite3 *openRaw(const std::string &path) {
    sqlite3 *db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
    sqlite3_busy_timeout(db, 5000);
    sqlite3_exec(db, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
    return db;
}

QCoro::Task<> insertAll(DatabaseService *service, const std::vector<Message> *rows) {
    for (const auto &row : *rows)
        co_await service->insertMessage(row, "hash");
}

void BM_InsertMessageAwaited(benchmark::State &state) {
    const auto rows = insertRows();
    for (auto _ : state) {
        state.PauseTiming();
        QTemporaryDir dir;
        freshDatabase(dir);
        DatabaseService service([folder = dir.path().toStdString()]() { return folderOf(folder); });
        QCoro::waitFor(service.database());
        state.ResumeTiming();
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
            const std::string time = formatIso(m.dateTime());
            const std::string now = formatIsoLocal(systemNow());
            sqlite3_stmt *stmt = nullptr;
            sqlite3_prepare_v2(db, kSql, -1, &stmt, nullptr);
            int i = 1;
            const auto text = [&](const std::string &value) {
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
    static QTemporaryDir dir;
    static const std::string path = [] {
        const std::string file = freshDatabase(dir);
        sqlite3 *db = openRaw(file);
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
    static_assert(kStoredRows == 100'000 && kPeers == 100);
    return path;
}

QCoro::Task<> pageLoop(DatabaseService *service, benchmark::State *state) {
    for (auto _ : *state) {
        auto page = co_await service->getMessagesForChat("me", "peer-42", 20, 0);
        if (page.size() != 20) throw std::runtime_error("short page");
        benchmark::DoNotOptimize(page);
    }
}

void BM_PageOfTwenty(benchmark::State &state) {
    const std::string &path = pagedDatabase();
    const std::string folder = path.substr(0, path.rfind('/'));
    DatabaseService service([folder]() { return folderOf(folder); });
    QCoro::waitFor(service.database());
    run(state, pageLoop(&service, &state));
    QCoro::waitFor(service.close());
}
BENCHMARK(BM_PageOfTwenty)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_RawPageOfTwenty(benchmark::State &state) {
    sqlite3 *db = openRaw(pagedDatabase());
    const char *sql = "SELECT * FROM messages WHERE conversationId IS NULL AND ((toDeviceId = ? AND fromDeviceId = ?) "
                      "OR (toDeviceId = ? AND fromDeviceId = ?)) ORDER BY dateTime DESC LIMIT ? OFFSET ?";
    for (auto _ : state) {
        sqlite3_stmt *stmt = nullptr;
        sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr);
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

} // namespace
