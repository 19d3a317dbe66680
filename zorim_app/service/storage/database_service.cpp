/*
 * Opens the SQLite database file lazily and shares one open handle among its callers. The first
 * call to database() starts one opening and stores it in the shared state, and later callers await
 * that same outcome until the handle is stored. close() advances a generation counter, so an
 * opening that finishes afterwards closes its handle and fails instead of installing it. The
 * opening holds the state only weakly, so it never keeps a destroyed service's state alive.
 */
#include "database_service.h"

#include <filesystem>

#include "core/async.h"
#include "core/iso_time.h"
#include "platform/database_platform.h"

namespace zorim::app {

using Opening = zorim::detail::SharedOutcome<std::shared_ptr<SqliteDatabase>>;

struct DatabaseService::State {
    DirectoryProvider directory;
    std::shared_ptr<SqliteDatabase> database;
    std::shared_ptr<Opening> opening;
    // Moves on at every close, so an opening that completes after a close knows it is stale.
    std::uint64_t generation = 0;
};

namespace {

SqliteOpenSteps schemaSteps() {
    SqliteOpenSteps steps;
    steps.version = DatabaseService::kSchemaVersion;
    steps.onCreate = [](SqliteConnection &c, int) { database_schema::createTables(c); };
    steps.onUpgrade = [](SqliteConnection &c, int oldVersion, int newVersion) {
        database_schema::upgrade(c, oldVersion, newVersion);
    };
    return steps;
}

QCoro::Task<std::shared_ptr<SqliteDatabase>> openDatabase(std::weak_ptr<DatabaseService::State> weak,
                                                          std::uint64_t generation,
                                                          DatabaseService::DirectoryProvider directory) {
    std::shared_ptr<SqliteDatabase> db;
    std::exception_ptr failure;
    try {
        const std::string folder = co_await directory();
        const auto path = (std::filesystem::path(folder) / DatabaseService::kFileName).string();
        db = co_await SqliteDatabase::open(path, schemaSteps());
    } catch (...) {
        failure = std::current_exception();
    }
    // Locked only after the awaits, since the service may have closed or been destroyed in the
    // meantime.
    auto state = weak.lock();
    const bool current = state && state->generation == generation;
    if (failure) {
        // Only a current opening clears itself; a stale one must not clear a newer opening stored
        // after the close.
        if (current) state->opening.reset(); // the next caller tries again
        throw DatabaseException("Failed to initialize database: " + describeFailure(failure));
    }
    if (!current) {
        // Closed (or destroyed) while opening: the database must not stay open behind its back.
        co_await db->close();
        throw DatabaseException("Failed to initialize database: Database closed while opening");
    }
    state->database = db;
    state->opening.reset();
    co_return db;
}

} // namespace

DatabaseService::DatabaseService(DirectoryProvider directory, WallClock now)
    : _state(std::make_shared<State>()), _now(now ? std::move(now) : WallClock(systemNow)) {
    _state->directory = directory ? std::move(directory) : DirectoryProvider(databaseDirectory);
}

DatabaseService::~DatabaseService() = default;

std::string DatabaseService::localNow() const {
    return formatIsoLocal(_now());
}

QCoro::Task<std::shared_ptr<SqliteDatabase>> DatabaseService::database() {
    // The state is held by a copy, so it outlives the service if the service is destroyed while
    // this coroutine waits.
    auto state = _state;
    if (state->database) {
        // A copy: QCoro's return_value moves from any non-const lvalue handed to co_return.
        std::shared_ptr<SqliteDatabase> db = state->database;
        co_return db;
    }
    auto opening = state->opening;
    if (!opening) {
        opening = std::make_shared<Opening>();
        state->opening = opening;
        // The generation is captured now, so a close before the opening completes makes the
        // opening stale.
        zorim::detail::fillOutcome(openDatabase(state, state->generation, state->directory), opening);
    }
    co_return co_await Opening::Awaiter{opening.get()};
}

QCoro::Task<> DatabaseService::close() {
    auto state = _state;
    ++state->generation;
    // Both fields are cleared before any await, so a database() call during the close starts a
    // fresh opening.
    auto db = std::exchange(state->database, nullptr);
    auto opening = std::exchange(state->opening, nullptr);
    if (db) co_await db->close();
    if (opening) {
        // The opening sees the new generation and closes what it opened before it completes.
        try {
            // Waiting lets the stale opening close its handle before close() returns; its failure
            // is expected here and is swallowed.
            co_await Opening::Awaiter{opening.get()};
        } catch (...) {
        }
    }
}

} // namespace zorim::app
