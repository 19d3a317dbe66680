/*
 * Wraps the SQLite C API in three layers. Statements bind and read SqlValue variants and turn
 * failing result codes into DatabaseException. A connection opens the file in WAL mode and hands
 * out leases on prepared statements from a bounded cache. A database object owns one worker thread
 * that runs every job against that connection. Callers co_await a WorkerAwaiter, which queues a
 * Job pointing at work in the caller's suspended frame; the worker runs it, then posts the
 * resumption through a per-thread QObject, so the coroutine continues on its own thread. open's
 * job must set the connection before other jobs can use it.
 */
#include "sqlite_database.h"

#include <QMetaObject>
#include <QObject>
#include <sqlite3.h>

namespace zorim::app {
namespace {

// Prepared statements kept per connection; dynamic statements beyond this stay uncached.
constexpr std::size_t kStatementCacheLimit = 64;
// Passed to sqlite3_busy_timeout: a locked file is retried for up to five seconds before a
// statement fails as busy.
constexpr int kBusyTimeoutMs = 5000;
// How long the worker polls the pending count before taking the mutex and sleeping on the
// condition variable.
constexpr auto kWorkerSpin = std::chrono::microseconds(50);

// With no handle there is no error message to read, so a fixed text is used instead.
[[noreturn]] void fail(sqlite3 *db) {
    throw DatabaseException(db ? sqlite3_errmsg(db) : "Out of memory");
}

// Spin-wait hint for the worker's polling loop; on x86 it issues PAUSE, elsewhere it compiles to
// nothing.
void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Where a worker's answer is delivered: one object per awaiting thread, living as long as the
// thread, so a database closed meanwhile cannot take the delivery with it.
QObject *threadResumer() {
    // Being thread_local, the object's thread affinity is the awaiting thread, so a queued call
    // posted to it runs on that thread's event loop.
    thread_local std::unique_ptr<QObject> resumer = std::make_unique<QObject>();
    return resumer.get();
}

} // namespace

// Doubles each embedded quote, e.g. my"tab becomes "my""tab", so the name can never close the
// quoting early.
std::string quoteIdentifier(std::string_view name) {
    std::string out = "\"";
    for (const char c : name) {
        if (c == '"') out.push_back('"');
        out.push_back(c);
    }
    out.push_back('"');
    return out;
}

// SqliteStatement -----------------------------------------------------------------------------

SqliteStatement::SqliteStatement(sqlite3 *db, std::string_view sql) : _db(db) {
    // The explicit size lets the view lack a terminating null; PERSISTENT suits statements kept in
    // the connection's cache.
    if (sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT, &_stmt, nullptr) !=
        SQLITE_OK) {
        fail(db);
    }
    // Text holding only whitespace or comments prepares without error but yields no statement;
    // rejecting it means no other member has to handle a null handle.
    if (!_stmt) throw DatabaseException("Empty statement");
}

SqliteStatement::~SqliteStatement() {
    sqlite3_finalize(_stmt);
}

// SQLite numbers parameters from 1, so values[0] binds ?1; a value beyond the parameter count
// makes bind throw.
SqliteStatement &SqliteStatement::bindAll(std::span<const SqlValue> values) {
    for (std::size_t i = 0; i < values.size(); ++i)
        bind(static_cast<int>(i + 1), values[i]);
    return *this;
}

SqliteStatement &SqliteStatement::bind(int index, const SqlValue &value) {
    int rc = SQLITE_OK;
    // The final branch covers Bytes. SQLITE_TRANSIENT makes SQLite copy text and blob data, so the
    // SqlValue may be destroyed before the statement steps.
    std::visit(
        [&](const auto &v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                rc = sqlite3_bind_null(_stmt, index);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                rc = sqlite3_bind_int64(_stmt, index, v);
            } else if constexpr (std::is_same_v<T, double>) {
                rc = sqlite3_bind_double(_stmt, index, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                rc = sqlite3_bind_text64(_stmt, index, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
            } else {
                rc = sqlite3_bind_blob64(_stmt, index, v.data(), v.size(), SQLITE_TRANSIENT);
            }
        },
        value);
    if (rc != SQLITE_OK) fail(_db);
    return *this;
}

// Anything other than a row or completion, such as a constraint violation or a busy time-out,
// throws; fail never returns.
bool SqliteStatement::step() {
    const int rc = sqlite3_step(_stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(_db);
}

void SqliteStatement::execute() {
    while (step()) {
    }
}

// Cached statements are rewound here for their next lease, with every parameter set back to NULL.
void SqliteStatement::reset() {
    sqlite3_reset(_stmt);
    sqlite3_clear_bindings(_stmt);
}

int SqliteStatement::columnCount() const {
    return sqlite3_column_count(_stmt);
}
std::string_view SqliteStatement::columnName(int column) const {
    return sqlite3_column_name(_stmt, column);
}

// Linear search, first match wins; -1 lets optionalText and optionalInteger answer nullopt for a
// column the query lacks.
int SqliteStatement::columnIndex(std::string_view name) const {
    const int count = columnCount();
    for (int i = 0; i < count; ++i) {
        if (columnName(i) == name) return i;
    }
    return -1;
}

bool SqliteStatement::isNull(int column) const {
    return sqlite3_column_type(_stmt, column) == SQLITE_NULL;
}
std::int64_t SqliteStatement::integer(int column) const {
    return sqlite3_column_int64(_stmt, column);
}

// Text is fetched before its byte count so the count refers to the UTF-8 form just produced; NULL
// reads as empty text, which optionalText tells apart.
std::string SqliteStatement::text(int column) const {
    const auto *data = reinterpret_cast<const char *>(sqlite3_column_text(_stmt, column));
    if (!data) return {};
    return std::string(data, static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column)));
}

std::optional<std::string> SqliteStatement::optionalText(int column) const {
    if (column < 0 || isNull(column)) return std::nullopt;
    return text(column);
}

std::optional<std::int64_t> SqliteStatement::optionalInteger(int column) const {
    if (column < 0 || isNull(column)) return std::nullopt;
    return integer(column);
}

// A NULL or zero-length blob gives a null pointer, so both come back as empty Bytes.
Bytes SqliteStatement::blob(int column) const {
    const auto *data = static_cast<const std::uint8_t *>(sqlite3_column_blob(_stmt, column));
    const auto size = static_cast<std::size_t>(sqlite3_column_bytes(_stmt, column));
    return data ? Bytes(data, data + size) : Bytes();
}

// Keeps the stored type, so integers, floats, text and blobs stay distinct on a round trip; any
// other type code becomes null.
SqlValue SqliteStatement::value(int column) const {
    switch (sqlite3_column_type(_stmt, column)) {
    case SQLITE_INTEGER:
        return integer(column);
    case SQLITE_FLOAT:
        return sqlite3_column_double(_stmt, column);
    case SQLITE_TEXT:
        return text(column);
    case SQLITE_BLOB:
        return blob(column);
    default:
        return nullptr;
    }
}

// SqliteConnection ----------------------------------------------------------------------------

SqliteConnection::SqliteConnection(const std::string &path) : _path(path) {
    // NOMUTEX drops SQLite's per-connection locking; the connection relies on being used from the
    // worker thread only.
    const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // SQLite may allocate a handle even on failure; its message is read first, then the handle
    // closed and cleared.
    if (sqlite3_open_v2(path.c_str(), &_db, flags, nullptr) != SQLITE_OK) {
        const std::string message = _db ? sqlite3_errmsg(_db) : "Out of memory";
        sqlite3_close_v2(_db);
        _db = nullptr;
        throw DatabaseException(message);
    }
    sqlite3_extended_result_codes(_db, 1);
    sqlite3_busy_timeout(_db, kBusyTimeoutMs);
    // A throwing constructor never runs the destructor, so the handle is closed here if switching
    // to WAL fails.
    try {
        execute("PRAGMA journal_mode=WAL");
    } catch (...) {
        sqlite3_close_v2(_db);
        _db = nullptr;
        throw;
    }
}

SqliteConnection::~SqliteConnection() {
    // Cached statements are finalized first so sqlite3_close_v2 can close the handle at once
    // rather than defer until they are gone.
    _cache.clear();
    sqlite3_close_v2(_db);
}

// sqlite3_exec needs a null-terminated string, hence the copy; its error text is SQLite-allocated,
// so it is copied and freed before throwing.
void SqliteConnection::execute(std::string_view sql) {
    const std::string text(sql);
    char *error = nullptr;
    if (sqlite3_exec(_db, text.c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
        const std::string message = error ? error : sqlite3_errmsg(_db);
        sqlite3_free(error);
        throw DatabaseException(message);
    }
}

// Goes through prepare, so repeated text such as BEGIN IMMEDIATE and COMMIT reuses a cached
// statement; changes is read before the lease resets it.
std::int64_t SqliteConnection::run(std::string_view sql, std::span<const SqlValue> values) {
    auto statement = prepare(sql);
    statement->bindAll(values).execute();
    return changes();
}

SqliteConnection::Lease::Lease(SqliteStatement *statement, std::unique_ptr<SqliteStatement> owned, bool *busy)
    : _statement(statement), _owned(std::move(owned)), _busy(busy) {}

// The source is emptied so its destructor neither resets the statement nor clears the busy flag a
// second time.
SqliteConnection::Lease::Lease(Lease &&other) noexcept
    : _statement(other._statement), _owned(std::move(other._owned)), _busy(other._busy) {
    other._statement = nullptr;
    other._busy = nullptr;
}

// Only cached statements are reset for reuse; an owned one is finalized with the lease. Clearing
// busy frees the cache slot.
SqliteConnection::Lease::~Lease() {
    if (_statement && !_owned) _statement->reset();
    if (_busy) *_busy = false;
}

// A free cached statement is leased directly. While a lease on the same SQL is alive, such as a
// nested query inside a step loop, a second copy is prepared and owned by its lease. New SQL
// enters the cache only below 64 entries; none is ever evicted.
SqliteConnection::Lease SqliteConnection::prepare(std::string_view sql) {
    const std::string key(sql);
    auto it = _cache.find(key);
    if (it != _cache.end() && !it->second.busy) {
        it->second.busy = true;
        return Lease(it->second.statement.get(), nullptr, &it->second.busy);
    }
    auto statement = std::make_unique<SqliteStatement>(_db, sql);
    if (it == _cache.end() && _cache.size() < kStatementCacheLimit) {
        auto &slot = _cache[key];
        slot.statement = std::move(statement);
        slot.busy = true;
        return Lease(slot.statement.get(), nullptr, &slot.busy);
    }
    auto *raw = statement.get();
    return Lease(raw, std::move(statement), nullptr);
}

SqliteConnection::Lease SqliteConnection::query(std::string_view sql, std::span<const SqlValue> values) {
    auto statement = prepare(sql);
    statement->bindAll(values);
    return statement;
}

// table_info yields one row per column; the name column is located by name rather than position.
std::vector<std::string> SqliteConnection::columnNames(std::string_view table) {
    std::vector<std::string> names;
    auto statement = prepare("PRAGMA table_info(" + quoteIdentifier(table) + ")");
    const int nameColumn = statement->columnIndex("name");
    while (statement->step())
        names.push_back(statement->text(nameColumn));
    return names;
}

std::int64_t SqliteConnection::userVersion() {
    auto statement = prepare("PRAGMA user_version");
    // No row reads as version 0, the value open treats as a new file.
    return statement->step() ? statement->integer(0) : 0;
}

void SqliteConnection::setUserVersion(std::int64_t version) {
    // PRAGMA takes no bound parameters; the version is a number we produce ourselves.
    execute("PRAGMA user_version = " + std::to_string(version));
}

std::int64_t SqliteConnection::lastInsertRowId() const {
    return sqlite3_last_insert_rowid(_db);
}
std::int64_t SqliteConnection::changes() const {
    return sqlite3_changes64(_db);
}

// Issues ROLLBACK only while a transaction is open and ignores its error, since it runs on
// transaction's throwing path.
void SqliteConnection::rollback() noexcept {
    if (!sqlite3_get_autocommit(_db)) sqlite3_exec(_db, "ROLLBACK", nullptr, nullptr, nullptr);
}

// SqliteDatabase ------------------------------------------------------------------------------

SqliteDatabase::SqliteDatabase(std::string path) : _path(std::move(path)) {
    // The worker starts with no connection; _connection stays null until open's job sets it.
    _worker = std::thread([this]() { workerLoop(); });
}

// Setting the flag under the mutex avoids a lost wake-up; the worker drains queued jobs before
// returning, and the connection is destroyed only after join.
SqliteDatabase::~SqliteDatabase() {
    {
        std::lock_guard lock(_mutex);
        _stopping = true;
    }
    _wake.notify_one();
    _worker.join();
    _connection.reset();
}

void SqliteDatabase::WorkerAwaiter::await_suspend(std::coroutine_handle<> handle) {
    // The work pointer refers into the awaiting frame, which stays suspended, and so alive, until
    // the worker posts its resumption.
    db->enqueue(Job{work, handle, threadResumer()});
}

void SqliteDatabase::enqueue(Job job) {
    {
        std::lock_guard lock(_mutex);
        _jobs.push_back(std::move(job));
        // Raised under the mutex together with the push; release ordering pairs with the worker's
        // acquire load while it spins.
        _pending.fetch_add(1, std::memory_order_release);
    }
    _wake.notify_one();
}

void SqliteDatabase::workerLoop() {
    for (;;) {
        Job job;
        {
            // Callers usually follow one statement with the next within microseconds: stay awake
            // briefly before sleeping, which spares a wake-up per statement.
            const auto spinUntil = std::chrono::steady_clock::now() + kWorkerSpin;
            while (_pending.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < spinUntil) {
                cpuRelax();
            }
            std::unique_lock lock(_mutex);
            // The predicate also covers jobs queued before the wait began; the loop ends only when
            // stopping with an empty queue.
            _wake.wait(lock, [this]() { return _stopping || !_jobs.empty(); });
            if (_jobs.empty()) return;
            _pending.fetch_sub(1, std::memory_order_relaxed);
            job = std::move(_jobs.front());
            _jobs.pop_front();
        }
        (*job.work)(_connection);
        // The work ran outside the lock so callers can enqueue meanwhile; the coroutine is resumed
        // by a queued call on the resumer's thread, never on the worker.
        const auto handle = job.handle;
        QMetaObject::invokeMethod(
            static_cast<QObject *>(job.resumer), [handle]() { handle.resume(); }, Qt::QueuedConnection);
    }
}

QCoro::Task<std::shared_ptr<SqliteDatabase>> SqliteDatabase::open(std::string path, SqliteOpenSteps steps) {
    // The constructor is private, so new is used; owning it by shared_ptr from the start lets run
    // and close call shared_from_this.
    std::shared_ptr<SqliteDatabase> db(new SqliteDatabase(path));
    Outcome<void> outcome;
    // Reference captures hold because this frame stays suspended until the job has run. The
    // connection is stored only after the transaction commits, so a failed migration leaves it
    // null.
    Work work = [&](std::unique_ptr<SqliteConnection> &connection) {
        try {
            auto opened = std::make_unique<SqliteConnection>(path);
            opened->transaction([&](SqliteConnection &c) {
                const auto version = c.userVersion();
                // Example with steps.version 3: a new file runs onCreate and gets 3; a file at 1
                // runs onUpgrade(c, 1, 3) and gets 3; a file at 5 runs neither and stays 5.
                if (version == 0) {
                    if (steps.onCreate) steps.onCreate(c, steps.version);
                } else if (version < steps.version) {
                    if (steps.onUpgrade) steps.onUpgrade(c, static_cast<int>(version), steps.version);
                }
                // A newer file keeps its own number, so its own upgrades are not
                // run again over data they already upgraded.
                if (version < steps.version) c.setUserVersion(steps.version);
            });
            connection = std::move(opened);
        } catch (...) {
            outcome.error = std::current_exception();
        }
    };
    co_await WorkerAwaiter{db.get(), &work};
    // Rethrowing drops the only reference to db, so its destructor stops and joins the worker.
    if (outcome.error) std::rethrow_exception(outcome.error);
    db->_open = true;
    co_return db;
}

QCoro::Task<> SqliteDatabase::close() {
    // self keeps the object, and so its worker, alive until the reset job answers.
    auto self = shared_from_this();
    Work work = [](std::unique_ptr<SqliteConnection> &connection) { connection.reset(); };
    co_await WorkerAwaiter{this, &work};
    // Set on the awaiting thread after the worker answers; isOpen reads it atomically.
    self->_open = false;
}

} // namespace zorim::app
