/*
 * Tests DatabaseService and the schema upgrade that runs when it opens a file. Each upgrade case
 * builds a file at some user_version with raw SQL, lets the service open and close it, then
 * inspects tables, indexes, columns and rows with rawQuery and rawValue, comparing comma-joined
 * name lists. Further tests count SQLite virtual machine steps to bound the cost of an upgrade,
 * and show that a failed upgrade leaves the file as it was and can be retried. They also pin how
 * the service handles callers: overlapping callers share one opening, a closed service reopens, a
 * failed opening is retried, and statements fail once the service is closed.
 */
#include <QFile>
#include <functional>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "await_task.h"
#include "service/storage/database_service.h"
#include "temp_database.h"

using namespace zorim;
using namespace zorim::app;
using namespace zorim::test;
using zorim::test::awaitTask;

namespace {

// Lists schema objects of one type, such as table or index, from sqlite_master in name order.
// SQLite's internal sqlite_ objects, such as the sqlite_sequence table that AUTOINCREMENT creates,
// are skipped so they never show up in the expected lists. The type is pasted into the SQL text,
// so it must be a plain word without quotes.
std::vector<std::string> names(const std::string &path, const std::string &type) {
    std::vector<std::string> out;
    for (const auto &row : rawQuery(path, "SELECT name FROM sqlite_master WHERE type = '" + type +
                                              "' AND name NOT LIKE 'sqlite_%' ORDER BY name")) {
        out.push_back(*row[0]);
    }
    return out;
}

std::vector<std::string> columns(const std::string &path, const std::string &table) {
    std::vector<std::string> out;
    for (const auto &row : rawQuery(path, "PRAGMA table_info(" + table + ")"))
        out.push_back(*row[1]);
    return out;
}

// The eight tables a fully upgraded file holds, in the order names() returns them, so
// join(names(path, "table")) can be compared to it directly.
std::string fullSchema() {
    return "attachments,connections,device_info,feature_records,incoming_chunks,incoming_files,mesh_queue,messages";
}

// Joins the parts with commas and no spaces; the first part gets no leading comma because out is
// still empty then. For example {"a", "b"} gives "a,b", and an empty vector gives "".
std::string join(const std::vector<std::string> &parts) {
    std::string out;
    for (const auto &p : parts)
        out += (out.empty() ? "" : ",") + p;
    return out;
}

// Opens the file through a service and awaits the opening, which runs any upgrade, then awaits the
// close. The checks afterwards therefore read a file that no service object holds open.
void openWithService(const TempFolder &temp) {
    DatabaseService service(temp.provider());
    awaitTask(service.database());
    awaitTask(service.close());
}

// A messages table as version 13 files had it: no group columns.
const char *kV13Messages =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, sent INTEGER NOT NULL, toDeviceId TEXT, "
    "toDisplayName TEXT, fromDeviceId TEXT, fromDisplayName TEXT, message TEXT, messageHash TEXT, dateTime TEXT, "
    "isDelivered INTEGER DEFAULT 0, isRead INTEGER DEFAULT 0, retryCount INTEGER DEFAULT 0, status TEXT, "
    "uniqueId TEXT, createdAt TEXT, updatedAt TEXT, messageType TEXT);";

// A messages table as version 15 files had it, without the unique index that earlier builds could miss.
const char *kV15Messages =
    "CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, sent INTEGER NOT NULL, toDeviceId TEXT NOT NULL, "
    "toDisplayName TEXT NOT NULL, fromDeviceId TEXT NOT NULL, fromDisplayName TEXT NOT NULL, message TEXT, "
    "dateTime TEXT NOT NULL, uniqueId TEXT NOT NULL, createdAt TEXT NOT NULL, updatedAt TEXT NOT NULL, "
    "conversationId TEXT, groupData TEXT);";

/// The work of upgrading a file of `rows` messages (every unique id held by two rows), counted in SQLite's
/// virtual machine steps: a measure of the algorithm that no load on the machine changes.
std::int64_t upgradeSteps(int version, int rows) {
    // Row i of the recursive insert gets uniqueId 'u' || (i % (rows / 2)). With rows = 4 the ids
    // are u1, u0, u1, u0, so every id is held by two rows and the upgrade must rename half of
    // them. Versions below 14 get the version 13 table and the rest get the version 15 one.
    TempFolder temp;
    rawQuery(temp.databasePath(),
             std::string(version < 14 ? kV13Messages : kV15Messages) +
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(rows) +
                 ") INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, "
                 "dateTime, uniqueId, createdAt, updatedAt) SELECT 1, 'b', 'B', 'a', 'A', 'text ' || i, "
                 "'2024-01-01T00:00:00.000', 'u' || (i % " +
                 std::to_string(rows / 2) + "), '', '' FROM n; PRAGMA user_version = " + std::to_string(version));
    // Upgrades on a direct connection rather than through the service, so the progress handler can
    // be attached to its handle before any upgrade statement runs.
    SqliteConnection connection(temp.databasePath());
    std::int64_t ticks = 0;
    // SQLite calls the handler about every 64 virtual machine instructions, and each call bumps
    // the counter passed in as its context. Returning 0 lets the statement go on, while a nonzero
    // return would interrupt it.
    sqlite3_progress_handler(
        connection.handle(), 64,
        [](void *count) {
            ++*static_cast<std::int64_t *>(count);
            return 0;
        },
        &ticks);
    // Runs the steps from the planted version up to 16 inside one transaction, so the counter
    // covers only the upgrade and not the setup above.
    connection.transaction([version](SqliteConnection &c) { database_schema::upgrade(c, version, 16); });
    // Detaches the handler before returning, because its context points at the local ticks
    // variable, which goes out of scope when the function returns.
    sqlite3_progress_handler(connection.handle(), 0, nullptr, nullptr);
    // Every row must end with its own uniqueId, so the distinct count equals rows. This shows the
    // duplicates were renamed rather than dropped.
    EXPECT_EQ(rawValue(temp.databasePath(), "SELECT COUNT(DISTINCT uniqueId) FROM messages"), std::to_string(rows));
    return ticks;
}

// One upgrade scenario. The name goes to SCOPED_TRACE, build plants an older file in the empty
// folder before any service opens it, and check reads the path after the service has opened and
// closed it.
struct UpgradeCase {
    std::string name;
    std::function<void(const TempFolder &)> build;
    std::function<void(const std::string &path)> check;
};

} // namespace

TEST(DatabaseServiceTest, UpgradesEveryOlderVersion) {
    const std::vector<UpgradeCase> cases = {
        {"new file gets the creation step only", [](const TempFolder &) {},
         [](const std::string &path) {
             // A file that did not exist goes straight to the latest version.
             EXPECT_EQ(rawValue(path, "PRAGMA user_version"), "16");
             EXPECT_EQ(join(names(path, "table")), fullSchema());
             EXPECT_EQ(join(names(path, "index")), "idx_connections_device_id,idx_connections_endpoint_id,"
                                                   "idx_messages_chat,idx_messages_datetime,idx_messages_unique_id");
             // The opening switches the file to write-ahead logging, and SQLite keeps that mode in
             // the file itself, so a later raw connection still reports it.
             EXPECT_EQ(rawValue(path, "PRAGMA journal_mode"), "wal");
             // 26 is the column count of the current messages table; the other upgrade paths must
             // reach the same count.
             EXPECT_EQ(columns(path, "messages").size(), 26u);
         }},
        {"version 16 opens unchanged",
         [](const TempFolder &t) {
             // The first opening brings the file to 16; the row then gets a shared_key. The
             // version 12 step clears shared_key (see that case below), so finding the key after a
             // second opening shows no step ran again.
             openWithService(t);
             rawQuery(t.databasePath(), "INSERT INTO connections (endpoint_id, device_id, endpoint_name, shared_key, "
                                        "created_at, updated_at) VALUES ('e', 'd', 'n', 'key', '', '')");
         },
         [](const std::string &path) {
             EXPECT_EQ(rawValue(path, "SELECT shared_key FROM connections"), "key"); // no upgrade ran
         }},
        {"version 13 duplicate and empty unique ids become unique",
         [](const TempFolder &t) {
             // Rows 5 and 9 share the id 'a', row 7 has an empty id and row 11 a NULL one.
             rawQuery(t.databasePath(),
                      std::string(kV13Messages) +
                          "INSERT INTO messages (id, sent, toDeviceId, fromDeviceId, dateTime, uniqueId) VALUES "
                          "(5, 1, 'b', 'a', '2024-01-01T00:00:00.000', 'a'), (7, 0, 'a', 'b', "
                          "'2024-01-02T00:00:00.000', ''), (9, 1, 'b', 'a', '2024-01-03T00:00:00.000', 'a'),"
                          "(11, 1, 'b', 'a', '2024-01-04T00:00:00.000', NULL);"
                          "PRAGMA user_version = 13;");
         },
         [](const std::string &path) {
             const auto rows = rawQuery(path, "SELECT id, uniqueId, status, conversationId, toDisplayName, "
                                              "createdAt FROM messages ORDER BY id");
             ASSERT_EQ(rows.size(), 4u);
             // The first holder of 'a' keeps it. The later duplicate becomes the old id plus
             // "-legacy-" plus its row id, so row 9 gets a-legacy-9. Empty and NULL ids become
             // "legacy-" plus the row id, for example legacy-7.
             EXPECT_EQ(rows[0][1], "a");
             EXPECT_EQ(rows[1][1], "legacy-7");
             EXPECT_EQ(rows[2][1], "a-legacy-9");
             EXPECT_EQ(rows[3][1], "legacy-11");
             // Columns the old rows left NULL are filled: status becomes 'pending', the display
             // name and creation time become empty text, and conversationId stays NULL.
             EXPECT_EQ(rows[0][2], "pending");
             EXPECT_EQ(rows[0][3], std::nullopt);
             EXPECT_EQ(rows[0][4], "");
             EXPECT_EQ(rows[0][5], "");
             EXPECT_EQ(columns(path, "messages").size(), 26u);
             EXPECT_EQ(rawValue(path, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_messages_unique_id'"), "1");
             EXPECT_EQ(rawValue(path, "PRAGMA user_version"), "16");
         }},
        {"version 13 legacy identity columns are copied",
         [](const TempFolder &t) {
             // An older layout that keeps ids in toId and fromId and names in toUsername and
             // fromUsername, with empty and NULL gaps to show which value wins.
             rawQuery(t.databasePath(),
                      "CREATE TABLE messages (id INTEGER PRIMARY KEY, sent INTEGER, toDeviceId TEXT, toId TEXT, "
                      "fromId TEXT, toUsername TEXT, fromUsername TEXT, message TEXT, dateTime TEXT, uniqueId TEXT);"
                      "INSERT INTO messages VALUES (1, 1, '', 't1', 'f1', 'Tom', NULL, 'hi', NULL, 'u1'),"
                      "(2, 0, NULL, NULL, NULL, '', 'Fay', 'yo', '2024-01-01T00:00:00.000', 'u2'),"
                      "(3, 1, 'd3', 't3', 'f3', 'Tim', 'Flo', NULL, '2024-01-01T00:00:00.000', 'u3');"
                      "PRAGMA user_version = 13;");
         },
         [](const std::string &path) {
             const auto rows = rawQuery(path, "SELECT toDeviceId, fromDeviceId, toDisplayName, fromDisplayName, "
                                              "dateTime, messageType, message FROM messages ORDER BY id");
             ASSERT_EQ(rows.size(), 3u);
             // Row 1: the empty toDeviceId is taken from toId, the NULL dateTime becomes
             // 1970-01-01T00:00:00.000Z and messageType defaults to 'text'. Row 2: with every
             // source empty or NULL the ids and names end as empty text. Row 3: a present
             // toDeviceId 'd3' wins over toId, and a NULL message stays NULL.
             EXPECT_EQ(rows[0], (SqlRow{"t1", "f1", "Tom", "", "1970-01-01T00:00:00.000Z", "text", "hi"}));
             EXPECT_EQ(rows[1], (SqlRow{"", "", "", "Fay", "2024-01-01T00:00:00.000", "text", "yo"}));
             EXPECT_EQ(rows[2], (SqlRow{"d3", "f3", "Tim", "Flo", "2024-01-01T00:00:00.000", "text", std::nullopt}));
         }},
        {"version 13 without messages table gets a new one",
         [](const TempFolder &t) {
             // Only mesh_queue exists. The upgrade must create messages and every other table from
             // scratch while leaving the queued frame as it was.
             rawQuery(t.databasePath(), "CREATE TABLE mesh_queue (id TEXT PRIMARY KEY, frame TEXT NOT NULL);"
                                        "INSERT INTO mesh_queue VALUES ('m', '{}'); PRAGMA user_version = 13;");
         },
         [](const std::string &path) {
             EXPECT_EQ(join(names(path, "table")), fullSchema());
             EXPECT_EQ(columns(path, "messages").size(), 26u);
             EXPECT_EQ(rawValue(path, "SELECT frame FROM mesh_queue WHERE id = 'm'"), "{}");
         }},
        {"version 15 without groupData gains it and rows stay private",
         [](const TempFolder &t) {
             // A version 15 table that lacks groupData and holds one private row.
             rawQuery(t.databasePath(),
                      "CREATE TABLE messages (id INTEGER PRIMARY KEY, sent INTEGER NOT NULL, toDeviceId TEXT NOT NULL, "
                      "toDisplayName TEXT NOT NULL, fromDeviceId TEXT NOT NULL, fromDisplayName TEXT NOT NULL, "
                      "message TEXT, dateTime TEXT NOT NULL, uniqueId TEXT NOT NULL, createdAt TEXT NOT NULL, "
                      "updatedAt TEXT NOT NULL, conversationId TEXT);"
                      "INSERT INTO messages VALUES (1, 1, 'b', 'B', 'a', 'A', 'hi', '2024-01-01T00:00:00.000', 'u', "
                      "'', '', NULL); PRAGMA user_version = 15;");
         },
         [](const std::string &path) {
             const auto cols = columns(path, "messages");
             // groupData is appended as the last column. The existing row gets NULL in both group
             // columns, so it stays a private row.
             EXPECT_EQ(cols.back(), "groupData");
             EXPECT_EQ(rawQuery(path, "SELECT uniqueId, conversationId, groupData FROM messages"),
                       (std::vector<SqlRow>{{"u", std::nullopt, std::nullopt}}));
         }},
        {"version 15 rows sharing a unique id are told apart and kept",
         [](const TempFolder &t) {
             // Rows 5 and 9 share 'a', rows 7 and 8 both have an empty id, and row 10 alone holds
             // 'b'.
             rawQuery(t.databasePath(),
                      std::string(kV15Messages) +
                          "INSERT INTO messages (id, sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                          "message, dateTime, uniqueId, createdAt, updatedAt) VALUES "
                          "(5, 1, 'b', 'B', 'a', 'A', 'one', '2024-01-01T00:00:00.000', 'a', '', ''),"
                          "(7, 0, 'a', 'A', 'b', 'B', 'two', '2024-01-02T00:00:00.000', '', '', ''),"
                          "(8, 0, 'a', 'A', 'b', 'B', 'three', '2024-01-03T00:00:00.000', '', '', ''),"
                          "(9, 1, 'b', 'B', 'a', 'A', 'four', '2024-01-04T00:00:00.000', 'a', '', ''),"
                          "(10, 1, 'b', 'B', 'a', 'A', 'five', '2024-01-05T00:00:00.000', 'b', '', '');"
                          "PRAGMA user_version = 15;");
         },
         [](const std::string &path) {
             // From version 15 the first empty id stays empty and only its repeat, row 8, becomes
             // legacy-8; the repeat of 'a' becomes a-legacy-9. Text and dates are untouched, and
             // all five rows remain.
             EXPECT_EQ(rawQuery(path, "SELECT id, uniqueId, message, dateTime FROM messages ORDER BY id"),
                       (std::vector<SqlRow>{{"5", "a", "one", "2024-01-01T00:00:00.000"},
                                            {"7", "", "two", "2024-01-02T00:00:00.000"},
                                            {"8", "legacy-8", "three", "2024-01-03T00:00:00.000"},
                                            {"9", "a-legacy-9", "four", "2024-01-04T00:00:00.000"},
                                            {"10", "b", "five", "2024-01-05T00:00:00.000"}}));
             // The unique index on uniqueId now exists. It can only be built once no two rows
             // share an id.
             EXPECT_EQ(join(names(path, "index")), "idx_connections_device_id,idx_connections_endpoint_id,"
                                                   "idx_messages_chat,idx_messages_datetime,idx_messages_unique_id");
             EXPECT_EQ(rawValue(path, "PRAGMA user_version"), "16");
         }},
        {"version 12 connections gain their columns and lose keys",
         [](const TempFolder &t) {
             // A version 12 connections table with five columns and a shared key on each row.
             rawQuery(t.databasePath(),
                      "CREATE TABLE connections (id INTEGER PRIMARY KEY AUTOINCREMENT, endpoint_id TEXT UNIQUE NOT "
                      "NULL, device_id TEXT NOT NULL, endpoint_name TEXT NOT NULL, shared_key TEXT);"
                      "INSERT INTO connections (endpoint_id, device_id, endpoint_name, shared_key) VALUES "
                      "('e1', 'd1', 'n1', 'secret'), ('e2', 'd2', 'n2', 'other');"
                      "PRAGMA user_version = 12;");
         },
         [](const std::string &path) {
             // The new columns are appended after the old ones, in this order.
             EXPECT_EQ(join(columns(path, "connections")),
                       "id,endpoint_id,device_id,endpoint_name,shared_key,last_known_endpoint_name,auth_token,"
                       "is_incoming,created_at,updated_at");
             // Every shared_key is set to NULL, created_at becomes empty text and is_incoming
             // becomes 0.
             EXPECT_EQ(rawQuery(path, "SELECT endpoint_id, shared_key, created_at, is_incoming FROM connections"),
                       (std::vector<SqlRow>{{"e1", std::nullopt, "", "0"}, {"e2", std::nullopt, "", "0"}}));
         }},
        {"version 17 is left as it is",
         [](const TempFolder &t) {
             // A file at a higher version than the upgrade targets: its own table and version must
             // survive the opening.
             rawQuery(t.databasePath(), "CREATE TABLE future (x TEXT); PRAGMA user_version = 17;");
         },
         [](const std::string &path) {
             EXPECT_EQ(rawValue(path, "PRAGMA user_version"), "17");
             // Only 'future' is listed, so the opening did not add the current tables either.
             EXPECT_EQ(join(names(path, "table")), "future");
         }},
    };
    // Each case gets a fresh folder, and SCOPED_TRACE tags any failure with the case name.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder temp;
        c.build(temp);
        openWithService(temp);
        c.check(temp.databasePath());
    }
}

TEST(DatabaseServiceTest, UpgradeWorkGrowsLinearlyWithTheRows) {
    // Twice the rows may cost a little more than twice the work (sorting), never four times.
    for (const int version : {13, 15}) {
        SCOPED_TRACE(version);
        // 1500 and then 3000 rows, each id held twice, so the number of duplicates to rename
        // doubles along with the rows.
        const double small = double(upgradeSteps(version, 1500));
        const double large = double(upgradeSteps(version, 3000));
        // For example, if 1500 rows cost 10,000 counted steps, 3000 rows must stay under 26,000.
        EXPECT_LT(large / small, 2.6);
    }
}

TEST(DatabaseServiceTest, FailedUpgradeLeavesFileAndIsTriedAgain) {
    TempFolder temp;
    // A leftover rebuild table with other columns makes the upgrade fail half-way.
    rawQuery(temp.databasePath(), std::string(kV13Messages) +
                                      "INSERT INTO messages (id, sent, dateTime, uniqueId) VALUES (1, 1, 'x', 'u');"
                                      "CREATE TABLE messages_v14 (other TEXT); PRAGMA user_version = 13;");
    // The same service object is reused after the failure, so the successful retry below must come
    // from it and not from a new service.
    DatabaseService service(temp.provider());
    try {
        awaitTask(service.database());
        FAIL();
    } catch (const DatabaseException &e) {
        // The copy fits the leftover table, then the indexes fail: everything after the copy rolls back.
        EXPECT_STREQ(e.what(), "Failed to initialize database: DatabaseException: Failed to create tables: "
                               "DatabaseException: no such column: toDeviceId");
    }
    // Version, column count and the planted row are all as built, so the messages table carries
    // nothing from the failed attempt.
    EXPECT_EQ(rawValue(temp.databasePath(), "PRAGMA user_version"), "13");
    EXPECT_EQ(columns(temp.databasePath(), "messages").size(), 17u);
    EXPECT_EQ(rawValue(temp.databasePath(), "SELECT uniqueId FROM messages"), "u");

    // With the conflicting table removed, the same service opens the file and completes the
    // upgrade to 16.
    rawQuery(temp.databasePath(), "DROP TABLE messages_v14");
    auto db = awaitTask(service.database());
    EXPECT_TRUE(db->isOpen());
    EXPECT_EQ(rawValue(temp.databasePath(), "PRAGMA user_version"), "16");
    awaitTask(service.close());
}

TEST(DatabaseServiceTest, ConcurrentCallersShareOneOpening) {
    TempFolder temp;
    int calls = 0;
    // The provider counts its calls, which shows how many openings the service started.
    DatabaseService service([&calls, folder = temp.folder()]() {
        ++calls;
        return fixedFolder(folder);
    });
    // Both tasks exist before either is awaited. They resolve to the same pointer and the provider
    // runs once.
    auto first = service.database();
    auto second = service.database();
    const auto a = awaitTask(std::move(first));
    const auto b = awaitTask(std::move(second));
    EXPECT_EQ(a, b);
    EXPECT_EQ(awaitTask(service.database()), a);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(a->path(), temp.databasePath());
    awaitTask(service.close());
    // Closing the service also closes the database object that callers still hold.
    EXPECT_FALSE(a->isOpen());
    // A later call opens the file again.
    const auto reopened = awaitTask(service.database());
    // A new object and a second provider call, showing that close released the cached database.
    EXPECT_NE(reopened, a);
    EXPECT_TRUE(reopened->isOpen());
    EXPECT_EQ(calls, 2);
}

TEST(DatabaseServiceTest, FailedOpeningIsTriedAgainByTheNextCaller) {
    TempFolder temp;
    // A plain file stands where the provider's folder should be, so the database file cannot be
    // opened under it.
    const std::string notAFolder = temp.folder() + "/file";
    QFile file(QString::fromStdString(notAFolder));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    int calls = 0;
    DatabaseService service(
        [&calls, bad = notAFolder, good = temp.folder()]() { return fixedFolder(++calls == 1 ? bad : good); });
    try {
        awaitTask(service.database());
        FAIL();
    } catch (const DatabaseException &e) {
        EXPECT_STREQ(e.what(), "Failed to initialize database: DatabaseException: unable to open database file");
    }
    // The failed opening is not kept: the next caller starts a fresh one, and it succeeds.
    EXPECT_TRUE(awaitTask(service.database())->isOpen());
    EXPECT_EQ(calls, 2);
}

TEST(DatabaseServiceTest, CloseDuringOpeningClosesItWhenItCompletes) {
    TempFolder temp;
    DatabaseService service(temp.provider());
    // close is awaited while the opening task has not yet been awaited, so that opening must fail
    // instead of handing out a database the service already gave up.
    auto opening = service.database();
    awaitTask(service.close());
    try {
        awaitTask(std::move(opening));
        FAIL();
    } catch (const DatabaseException &e) {
        EXPECT_STREQ(e.what(), "Failed to initialize database: Database closed while opening");
    }
    // The service is closed, not holding a stale database; the next caller opens anew.
    const auto db = awaitTask(service.database());
    EXPECT_TRUE(db->isOpen());
}

TEST(DatabaseServiceTest, StatementsAfterCloseFail) {
    TempFolder temp;
    DatabaseService service(temp.provider());
    // The handle is kept past the close, so the run below goes to a database object whose service
    // has closed.
    const auto db = awaitTask(service.database());
    awaitTask(service.close());
    try {
        awaitTask(db->run([](SqliteConnection &c) { c.execute("SELECT 1"); }));
        FAIL();
    } catch (const DatabaseException &e) {
        EXPECT_STREQ(e.what(), "Database is closed");
    }
}
