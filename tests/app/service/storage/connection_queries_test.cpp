/*
 * Tests for the database service's connection, device-info, statistics and retention queries on a
 * temporary database. The clock is controlled through the fixture's `now`, so written timestamps
 * are predictable. Rows are seeded and inspected with raw SQL on the same file, bypassing the
 * service. The last test checks that each failing query's message starts with its operation's
 * prefix.
 */
#include <gtest/gtest.h>

#include "database_fixture.h"
#include "await_task.h"

using namespace zorim;
using namespace zorim::app;
using zorim::test::rawQuery;
using zorim::test::rawValue;

namespace {

class DatabaseServiceTest : public zorim::test::TempDatabaseTest {
protected:
    // The database clock returns `now`, so advancing it changes the next created_at or updated_at
    // that gets written.
    DatabaseServiceTest() : TempDatabaseTest([this] { return now; }) {}

    TimePoint now = fromEpochMillis(1'760'000'000'000);

    // Awaiting database() opens the file and its schema before raw SQL seeds rows into it.
    void open() { test::awaitTask(database.database()); }
    /// Inserts `count` messages from `from` to `to`, the i-th at second i of a fixed day.
    void insertRows(const std::string &from, const std::string &to, int count, const std::string &tag,
                    const char *conversationId = nullptr, int firstSecond = 0) {
        // A recursive CTE yields i from 1 to count, and each row gets uniqueId tag-i and the
        // timestamp 1700000000+firstSecond+i formatted with ".000". For example, count 3 with tag
        // "out" gives out-1 to out-3 at seconds 1 to 3. conversationId is NULL unless one is
        // given.
        rawQuery(path(),
                 "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
                     ") INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                     "message, dateTime, uniqueId, createdAt, updatedAt, status, conversationId) "
                     "SELECT 1, '" +
                     to + "', '', '" + from +
                     "', '', 'm', "
                     "strftime('%Y-%m-%dT%H:%M:%S', " +
                     std::to_string(1700000000 + firstSecond) + " + i, 'unixepoch') || '.000', '" + tag +
                     "-' || i, '', '', 'sent', " +
                     (conversationId ? "'" + std::string(conversationId) + "'" : std::string("NULL")) + " FROM n");
    }
    std::string count(const std::string &where) {
        // Returns "?" when the query yields no value.
        return rawValue(path(), "SELECT COUNT(*) FROM messages WHERE " + where).value_or("?");
    }
    // Returns the exception message, or "<no failure>" when the task completed.
    template <typename T> std::string failure(QCoro::Task<T> task) {
        try {
            test::awaitTask(std::move(task));
        } catch (const std::exception &error) {
            return error.what();
        }
        return "<no failure>";
    }
};

TEST_F(DatabaseServiceTest, ConnectionsAreReplacedPerEndpointAndMovedOnlyFromTheirDevice) {
    test::awaitTask(database.saveConnection("dev-a", "lan:1", "Alice"));
    now += std::chrono::seconds(5);
    // Same endpoint, different device: the row is replaced, not merged.
    test::awaitTask(database.saveConnection("dev-b", "lan:1", "Bob"));
    auto rows = rawQuery(path(), "SELECT endpoint_id, device_id, endpoint_name, last_known_endpoint_name, auth_token, "
                                 "shared_key, is_incoming, created_at, updated_at FROM connections");
    ASSERT_EQ(rows.size(), 1u);
    // The single row carries the time of the second save in both created_at and updated_at.
    const std::string stamp = formatIsoLocal(now);
    EXPECT_EQ(rows[0],
              (zorim::test::SqlRow{"lan:1", "dev-b", "Bob", "Bob", std::nullopt, std::nullopt, "0", stamp, stamp}));

    test::awaitTask(database.updateConnection("lan:1", "dev-x", "dev-c")); // not its device: nothing
    EXPECT_EQ(rawValue(path(), "SELECT device_id FROM connections"), "dev-b");
    now += std::chrono::seconds(5);
    test::awaitTask(database.updateConnection("lan:1", "dev-b", "dev-c"));
    rows = rawQuery(path(), "SELECT device_id, created_at, updated_at FROM connections");
    // A successful move keeps created_at and refreshes only updated_at.
    EXPECT_EQ(rows[0], (zorim::test::SqlRow{"dev-c", stamp, formatIsoLocal(now)}));

    test::awaitTask(database.removeConnection("lan:1"));
    // Removing an endpoint that is already gone does not throw.
    test::awaitTask(database.removeConnection("lan:1"));
    EXPECT_EQ(rawValue(path(), "SELECT COUNT(*) FROM connections"), "0");
}

TEST_F(DatabaseServiceTest, DeviceInfoIsReplaced) {
    test::awaitTask(database.upsertDeviceInfo(Device{"dev-a", "lan:1", "Alice", 30, Gender::female, "", true}));
    test::awaitTask(database.upsertDeviceInfo(Device{"dev-a", "lan:1", "Alicia", 31, Gender::other, "", false}));
    const auto rows = rawQuery(path(), "SELECT device_id, username, age, gender, last_updated FROM device_info");
    ASSERT_EQ(rows.size(), 1u);
    // One row per device, holding the last values; gender is stored as its name and last_updated
    // is `now`.
    EXPECT_EQ(rows[0], (zorim::test::SqlRow{"dev-a", "Alicia", "31", "other", formatIsoLocal(now)}));
}

TEST_F(DatabaseServiceTest, StatisticsCountEveryRowByDeviceAndStatus) {
    const auto empty = test::awaitTask(database.getMessageStatistics("me"));
    ASSERT_EQ(empty.size(), 4u);
    // Even an empty table yields all four keys at zero.
    EXPECT_EQ(empty, (Map{{"total", 0}, {"sent", 0}, {"received", 0}, {"failed", 0}}));

    insertRows("me", "peer", 3, "out");
    insertRows("peer", "me", 2, "in");
    insertRows("me", "group:g1", 4, "grp", "group:g1");
    // total 9 = 3+2+4; sent 7 counts both rows from "me" (3+4), including the group rows; received
    // 2; failed 2 (out-1 and in-1).
    rawQuery(path(), "UPDATE messages SET status = 'failed' WHERE uniqueId IN ('out-1', 'in-1')");
    const auto stats = test::awaitTask(database.getMessageStatistics("me"));
    EXPECT_EQ(stats, (Map{{"total", 9}, {"sent", 7}, {"received", 2}, {"failed", 2}}));
    std::vector<std::string> keys;
    for (const auto &[key, value] : stats)
        keys.push_back(key);
    // The keys come out in insertion order, not sorted.
    EXPECT_EQ(keys, (std::vector<std::string>{"total", "sent", "received", "failed"}));
}

TEST_F(DatabaseServiceTest, RetentionKeepsTheNewestOfOnePair) {
    open();
    struct Case {
        int outgoing; // older, seconds 1..n
        int incoming; // newer, seconds 1001..
        std::int64_t keep;
        std::vector<std::string> left; // by unique id, newest first
    };
    // The first case keeps 15 of 25: b-13 to b-1 and then a-12 and a-11. The third case has fewer
    // rows than keep, so all remain, and keep 0 empties the pair.
    const Case cases[] = {
        {12, 13, 15, {}}, // 25 rows, keep 15: filled below
        {5, 5, 10, {}},   {2, 2, 10, {"b-2", "b-1", "a-2", "a-1"}}, {3, 0, 0, {}}, {3, 2, 3, {"b-2", "b-1", "a-3"}},
    };
    for (auto c : cases) {
        SCOPED_TRACE(::testing::Message() << c.outgoing << "+" << c.incoming << " keep " << c.keep);
        // The fill runs only for cases left empty with keep above 0, so the keep-0 case still
        // expects nothing left.
        if (c.left.empty() && c.keep > 0) {
            for (int i = c.incoming; i >= 1 && std::int64_t(c.left.size()) < c.keep; --i)
                c.left.push_back("b-" + std::to_string(i));
            for (int i = c.outgoing; i >= 1 && std::int64_t(c.left.size()) < c.keep; --i)
                c.left.push_back("a-" + std::to_string(i));
        }
        // Each case starts from an empty table.
        rawQuery(path(), "DELETE FROM messages");
        insertRows("me", "peer", c.outgoing, "a");
        insertRows("peer", "me", c.incoming, "b", nullptr, 1000);
        // Rows sent to a third device must survive every case.
        insertRows("me", "third", 5, "c");
        test::awaitTask(database.enforceMessageRetentionPolicy("me", "peer", c.keep));
        std::vector<std::string> left;
        // The incoming rows sit at seconds 1001 and up, so they sort newest under dateTime DESC.
        for (const auto &row : rawQuery(path(), "SELECT uniqueId FROM messages WHERE toDeviceId != 'third' "
                                                "ORDER BY dateTime DESC")) {
            left.push_back(*row[0]);
        }
        EXPECT_EQ(left, c.left);
        EXPECT_EQ(count("toDeviceId = 'third'"), "5") << "other conversations are untouched";
    }
}

TEST_F(DatabaseServiceTest, RetentionBeyondTheParameterLimit) {
    open();
    constexpr int kRows = 33'000; // more surplus rows than SQLite accepts bound parameters (32766)
    insertRows("me", "peer", kRows, "a");
    insertRows("me", "group:g", 3, "g", "group:g");
    test::awaitTask(database.enforceMessageRetentionPolicy("me", "peer", 20));
    EXPECT_EQ(count("toDeviceId = 'peer'"), "20");
    // Keeping 20 of 33000 leaves a-32981 to a-33000.
    EXPECT_EQ(rawValue(path(), "SELECT MIN(uniqueId) FROM messages WHERE toDeviceId = 'peer'"),
              "a-" + std::to_string(kRows - 19)); // 'a-32981' .. 'a-33000' sort as text too
    // Group rows from "me" are outside the pair and stay untouched.
    EXPECT_EQ(count("conversationId = 'group:g'"), "3");
}

TEST_F(DatabaseServiceTest, FailuresCarryTheirPrefix) {
    open();
    // With these tables gone, every statement below fails inside SQLite.
    rawQuery(path(), "DROP TABLE connections; DROP TABLE device_info; ALTER TABLE messages RENAME TO gone");
    EXPECT_EQ(
        failure(database.saveConnection("d", "e", "n")).rfind("Failed to save connection: DatabaseException: ", 0), 0u);
    EXPECT_EQ(failure(database.updateConnection("e", "d", "x")).rfind("Failed to update connection: ", 0), 0u);
    EXPECT_EQ(failure(database.removeConnection("e")).rfind("Failed to remove connection: ", 0), 0u);
    EXPECT_EQ(failure(database.upsertDeviceInfo(Device{"d", "", "n", 1, Gender::male, "", false}))
                  .rfind("Failed to upsert device info: ", 0),
              0u);
    EXPECT_EQ(failure(database.getMessageStatistics("me")).rfind("Failed to get message statistics: ", 0), 0u);
    EXPECT_EQ(failure(database.enforceMessageRetentionPolicy("me", "peer", 1))
                  .rfind("Failed to enforce message retention policy: ", 0),
              0u);
    // A negative count is rejected with its own message rather than a database error.
    EXPECT_EQ(failure(database.enforceMessageRetentionPolicy("me", "peer", -1)),
              "Failed to enforce message retention policy: Invalid retention count");
}

} // namespace
