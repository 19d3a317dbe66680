#pragma once

#include <atomic>
#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <variant>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/bytes.h"
#include "database_exception.h"

struct sqlite3;
struct sqlite3_stmt;

namespace zorim::app {

/// A value bound to or read from a statement.
using SqlValue = std::variant<std::nullptr_t, std::int64_t, double, std::string, Bytes>;

/// Null for an absent optional.
template <typename T> SqlValue sqlOptional(const std::optional<T> &value) {
    if (!value) return nullptr;
    if constexpr (std::is_integral_v<T>) {
        return static_cast<std::int64_t>(*value);
    } else {
        return *value;
    }
}

/// Quotes an identifier for SQL text ("name", inner quotes doubled).
std::string quoteIdentifier(std::string_view name);

/// One prepared statement; used on the database worker only.
class SqliteStatement {
public:
    SqliteStatement(sqlite3 *db, std::string_view sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;

    /// Binds the values to the parameters 1..n.
    SqliteStatement &bindAll(std::span<const SqlValue> values);
    SqliteStatement &bind(int index, const SqlValue &value);
    /// Advances to the next row; false when done. A failure is a `DatabaseException`.
    bool step();
    /// Runs to completion, ignoring rows.
    void execute();
    /// Back to the start with no bindings.
    void reset();

    int columnCount() const;
    std::string_view columnName(int column) const;
    /// The index of the result column of that name, or -1.
    int columnIndex(std::string_view name) const;
    bool isNull(int column) const;
    std::int64_t integer(int column) const;
    std::string text(int column) const;
    std::optional<std::string> optionalText(int column) const;
    std::optional<std::int64_t> optionalInteger(int column) const;
    Bytes blob(int column) const;
    SqlValue value(int column) const;

private:
    sqlite3 *_db;
    sqlite3_stmt *_stmt = nullptr;
};

/// The open connection; every call happens on the database worker.
class SqliteConnection {
public:
    /// Opens (creating when needed) with a busy time-out and the WAL journal.
    explicit SqliteConnection(const std::string &path);
    ~SqliteConnection();
    SqliteConnection(const SqliteConnection &) = delete;
    SqliteConnection &operator=(const SqliteConnection &) = delete;

    /// Runs statements without parameters (several separated by ";" allowed).
    void execute(std::string_view sql);
    /// Runs one statement with bound values; answers the number of rows changed.
    std::int64_t run(std::string_view sql, std::span<const SqlValue> values = {});
    std::int64_t run(std::string_view sql, std::initializer_list<SqlValue> values) {
        return run(sql, std::span<const SqlValue>(values.begin(), values.size()));
    }

    /// A prepared statement, reset when the lease ends; frequent statements are kept prepared.
    class Lease {
    public:
        Lease(SqliteStatement *statement, std::unique_ptr<SqliteStatement> owned, bool *busy);
        Lease(Lease &&other) noexcept;
        Lease &operator=(Lease &&) = delete;
        ~Lease();
        SqliteStatement *operator->() const { return _statement; }
        SqliteStatement &operator*() const { return *_statement; }

    private:
        SqliteStatement *_statement;
        std::unique_ptr<SqliteStatement> _owned;
        bool *_busy;
    };
    Lease prepare(std::string_view sql);
    Lease query(std::string_view sql, std::span<const SqlValue> values);
    Lease query(std::string_view sql, std::initializer_list<SqlValue> values) {
        return query(sql, std::span<const SqlValue>(values.begin(), values.size()));
    }

    /// Runs `fn` inside BEGIN IMMEDIATE ... COMMIT, rolling back when it throws.
    template <typename F> auto transaction(F &&fn) -> std::invoke_result_t<F &, SqliteConnection &> {
        run("BEGIN IMMEDIATE"); // kept prepared: transactions are frequent
        try {
            if constexpr (std::is_void_v<std::invoke_result_t<F &, SqliteConnection &>>) {
                fn(*this);
                run("COMMIT");
            } else {
                auto result = fn(*this);
                run("COMMIT");
                return result;
            }
        } catch (...) {
            rollback();
            throw;
        }
    }

    /// Names of the columns of a table, in order; empty when the table does not exist.
    std::vector<std::string> columnNames(std::string_view table);
    std::int64_t userVersion();
    void setUserVersion(std::int64_t version);
    std::int64_t lastInsertRowId() const;
    std::int64_t changes() const;
    const std::string &path() const { return _path; }
    sqlite3 *handle() const { return _db; }

private:
    struct Cached {
        std::unique_ptr<SqliteStatement> statement;
        bool busy = false;
    };
    void rollback() noexcept;

    std::string _path;
    sqlite3 *_db = nullptr;
    std::unordered_map<std::string, Cached> _cache;
};

/// What `SqliteDatabase::open` does inside its opening transaction.
struct SqliteOpenSteps {
    int version = 1;
    /// A new file (user version 0).
    std::function<void(SqliteConnection &, int version)> onCreate;
    /// A file of an older version: (connection, old version, new version).
    std::function<void(SqliteConnection &, int, int)> onUpgrade;
};

/// One SQLite database whose statements all run on one worker thread of its own; callers on the
/// event loop await them, so the loop never waits for the disk.
class SqliteDatabase : public std::enable_shared_from_this<SqliteDatabase> {
public:
    ~SqliteDatabase();
    SqliteDatabase(const SqliteDatabase &) = delete;
    SqliteDatabase &operator=(const SqliteDatabase &) = delete;

    /// Opens the file in WAL mode and, in one transaction, creates or upgrades it: user version 0
    /// runs `onCreate`, an older version `onUpgrade`; a newer version is left as it is.
    static QCoro::Task<std::shared_ptr<SqliteDatabase>> open(std::string path, SqliteOpenSteps steps);

    /// Runs `fn(connection)` on the worker and gives its result (or its failure).
    template <typename F> auto run(F fn) -> QCoro::Task<std::invoke_result_t<F &, SqliteConnection &>> {
        using R = std::invoke_result_t<F &, SqliteConnection &>;
        auto self = shared_from_this(); // alive until the worker has answered
        Outcome<R> outcome;
        // The work lives in this frame; the awaiter only points at it (temporaries with owning
        // members inside a co_await expression are not safe on every compiler).
        Work work = [&outcome, &fn](std::unique_ptr<SqliteConnection> &connection) {
            try {
                if (!connection) throw DatabaseException("Database is closed");
                if constexpr (std::is_void_v<R>) {
                    fn(*connection);
                } else {
                    outcome.value.emplace(fn(*connection));
                }
            } catch (...) {
                outcome.error = std::current_exception();
            }
        };
        co_await WorkerAwaiter{self.get(), &work};
        if (outcome.error) std::rethrow_exception(outcome.error);
        if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.value);
    }

    /// `run` inside one transaction.
    template <typename F> auto transaction(F fn) -> QCoro::Task<std::invoke_result_t<F &, SqliteConnection &>> {
        return run([fn = std::move(fn)](SqliteConnection &c) mutable { return c.transaction(fn); });
    }

    /// Closes the connection after the statements already queued; later statements fail with
    /// "Database is closed".
    QCoro::Task<> close();
    bool isOpen() const { return _open.load(); }
    const std::string &path() const { return _path; }

private:
    using Work = std::function<void(std::unique_ptr<SqliteConnection> &)>;

    template <typename R> struct Outcome {
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
        std::exception_ptr error;
    };

    struct WorkerAwaiter {
        SqliteDatabase *db;
        Work *work;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> handle);
        void await_resume() const noexcept {}
    };

    struct Job {
        Work *work = nullptr;
        std::coroutine_handle<> handle;
        void *resumer = nullptr;
    };

    explicit SqliteDatabase(std::string path);
    void enqueue(Job job);
    void workerLoop();

    std::string _path;
    std::atomic<bool> _open{false};
    std::unique_ptr<SqliteConnection> _connection; // touched by the worker only
    std::mutex _mutex;
    std::condition_variable _wake;
    std::deque<Job> _jobs;
    bool _stopping = false;
    std::atomic<std::size_t> _pending{0}; // jobs queued, read without the lock while spinning
    std::thread _worker;
};

} // namespace zorim::app
