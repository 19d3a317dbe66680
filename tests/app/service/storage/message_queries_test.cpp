/*
 * Tests the message queries of DatabaseService against a temporary database. The fixture's clock
 * starts at kStart and gains one millisecond on each reading, so createdAt values can be predicted
 * exactly. Helpers build sent messages placed a number of minutes after kStart, insert them with
 * the hash "hash", and run raw SQL through the service's own connection. That raw SQL plants rows
 * the API would not write, such as group rows, bad dates and dropped tables. Results are read back
 * through the service or with rawQuery/rawValue on path(), and failures are compared as exact
 * strings.
 */
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include "await_task.h"
#include "database_fixture.h"

using namespace zorim;
using namespace zorim::app;
using namespace zorim::test;
using zorim::test::awaitTask;
using namespace std::chrono_literals;

namespace {

// Base time for both message dateTime values and the fixture clock; minute 1 gives
// "2025-03-01T10:01:00.000".
const TimePoint kStart = parseIso("2025-03-01T10:00:00.000").time;

/// A service over a temporary folder whose clock moves one millisecond per reading.
class DatabaseServiceTest : public TempDatabaseTest {
protected:
    // Adds one millisecond before returning, so the first reading is 10:00:00.001, which is the
    // createdAt the first insert stores.
    DatabaseServiceTest() : TempDatabaseTest([this]() { return clock += 1ms; }) {}

    // Fields passed in extra are kept, except the device ids, display names ("<id>-name"),
    // dateTime and sent, which are always overwritten.
    Message message(const std::string &from, const std::string &to, int minute, MessageFields extra = {}) {
        MessageFields f = std::move(extra);
        f.fromDeviceId = from;
        f.toDeviceId = to;
        f.fromDisplayName = from + "-name";
        f.toDisplayName = to + "-name";
        // Text defaults to "text <minute>" only when none was given and the message is not a file,
        // so file rows carry no text.
        if (!f.message && f.messageType != MessageType::file) f.message = "text " + std::to_string(minute);
        f.dateTime = IsoDateTime{kStart + std::chrono::minutes(minute), false};
        f.sent = true;
        return Message(std::move(f));
    }
    // Returns the row id the service reports; a repeated identical insert is expected to return
    // the same id.
    std::int64_t insert(const Message &m) { return awaitTask(database.insertMessage(m, "hash")); }
    // Runs on the service's connection, so planted rows and schema changes are seen by the next
    // service call.
    void sql(const std::string &statement) {
        auto db = awaitTask(database.database());
        awaitTask(db->run([statement](SqliteConnection &c) { c.execute(statement); }));
    }
    std::optional<Message> get(const std::string &uniqueId) {
        return awaitTask(database.getMessageByUniqueId(uniqueId));
    }
    static std::vector<std::string> uniqueIds(const std::vector<Message> &messages) {
        std::vector<std::string> out;
        for (const auto &m : messages)
            out.push_back(m.uniqueId());
        return out;
    }
    // Turns a task's outcome into one string: a DatabaseException's text as is, any other
    // exception prefixed with "other: ", and "no failure" when the task completes. The prefix lets
    // tests tell which kind of exception escaped.
    template <typename T> std::string failure(QCoro::Task<T> task) {
        try {
            awaitTask(std::move(task));
        } catch (const DatabaseException &e) {
            return e.what();
        } catch (const std::exception &e) {
            return std::string("other: ") + e.what();
        }
        return "no failure";
    }

    // Shared with the constructor's lambda; each reading moves it forward.
    TimePoint clock = kStart;
};

} // namespace

// An identical insert is a no-op that returns the first id, while a different message reusing a
// uniqueId is refused.
TEST_F(DatabaseServiceTest, InsertIsIdempotentAndRefusesForeignCollisions) {
    const auto m = message("a", "b", 1, {.uniqueId = "u1"});
    const auto id = insert(m);
    EXPECT_EQ(insert(m), id);
    EXPECT_EQ(rawValue(path(), "SELECT COUNT(*) FROM messages"), "1");
    // Same uniqueId "u1" but recipient c instead of b, so it is a different message and fails.
    EXPECT_EQ(failure(database.insertMessage(message("a", "c", 2, {.uniqueId = "u1"}), "h")),
              "Failed to insert message: DatabaseException: Message identifier collision");
    // A group row holding the id collides as well.
    sql("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, dateTime, uniqueId, "
        "createdAt, updatedAt, conversationId) VALUES (1, 'group:g', 'G', 'a', 'A', 'x', 'g1', '', '', 'group:g')");
    // The planted group row with uniqueId g1 blocks a private insert with that id.
    EXPECT_EQ(failure(database.insertMessage(message("a", "b", 3, {.uniqueId = "g1"}), "h")),
              "Failed to insert message: DatabaseException: Message identifier collision");

    const auto row = rawQuery(path(), "SELECT sent, message, encryptedMessage, messageHash, dateTime, "
                                      "status, messageType, createdAt, conversationId FROM messages "
                                      "WHERE uniqueId = 'u1'");
    // The stored row is pending even though sent is true, has no encryptedMessage, keeps the hash,
    // takes createdAt from the first clock reading (10:00:00.001), and has a null conversationId.
    EXPECT_EQ(row.front(), (SqlRow{"1", "text 1", std::nullopt, "hash", "2025-03-01T10:01:00.000", "pending", "text",
                                   "2025-03-01T10:00:00.001", std::nullopt}));
    const auto back = get("u1");
    ASSERT_TRUE(back);
    EXPECT_EQ(back->id(), id);
    // The JSON form gives the time without a zone suffix, the same as the stored text.
    EXPECT_EQ(back->toJson()["dateTime"], "2025-03-01T10:01:00.000");
    EXPECT_EQ(back->fromDisplayName(), "a-name");
}

// Runs each case on a fresh message: it applies the before statuses in order, optionally attaches
// a file, applies the update, and then compares status, isDelivered and isRead as stored.
TEST_F(DatabaseServiceTest, StatusNeverMovesBack) {
    struct Case {
        std::string name;
        std::vector<MessageStatus> before;
        bool withFile;
        MessageStatus update;
        std::string status;
        std::string delivered;
        std::string read;
    };
    using S = MessageStatus;
    // Read outranks delivered, which outranks sent and failed; a failed row may return to pending;
    // a row given a file accepts sending.
    const std::vector<Case> cases = {
        {"read ignores delivered", {S::read}, false, S::delivered, "read", "1", "1"},
        {"read ignores sent", {S::read}, false, S::sent, "read", "1", "1"},
        {"read ignores failed", {S::read}, false, S::failed, "read", "1", "1"},
        {"delivered accepts read", {S::delivered}, false, S::read, "read", "1", "1"},
        {"delivered ignores sent", {S::delivered}, false, S::sent, "delivered", "1", "0"},
        {"delivered ignores failed", {S::delivered}, false, S::failed, "delivered", "1", "0"},
        {"failed goes back to pending", {S::failed}, false, S::pending, "pending", "0", "0"},
        {"file status keeps rank 0", {}, true, S::sending, "sending", "0", "0"},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // n serves both as the id suffix and as the minute, so each case's message is distinct.
        const std::string id = "s" + std::to_string(n);
        insert(message("a", "b", n++, {.uniqueId = id}));
        for (auto s : c.before)
            awaitTask(database.updateMessageByUniqueId(id, s));
        // updateMessageWithFile runs before the final update, so the checked transition starts
        // from the file-attached state.
        if (c.withFile) awaitTask(database.updateMessageWithFile(id, "/f"));
        awaitTask(database.updateMessageByUniqueId(id, c.update));
        EXPECT_EQ(
            rawQuery(path(), "SELECT status, isDelivered, isRead FROM messages WHERE uniqueId = '" + id + "'").front(),
            (SqlRow{c.status, c.delivered, c.read}));
    }
}

// An explicit delivery time is stored as given, and a later read without a time stamps new values.
TEST_F(DatabaseServiceTest, DeliveryAndReadTimesAreKeptOrStamped) {
    insert(message("a", "b", 1, {.uniqueId = "t"}));
    const auto delivered = parseIso("2025-03-01T11:00:00.250Z");
    awaitTask(database.updateMessageByUniqueId("t", MessageStatus::delivered, delivered));
    auto m = get("t");
    EXPECT_EQ(m->deliveredAt(), delivered);
    EXPECT_FALSE(m->readAt());
    awaitTask(database.updateMessageByUniqueId("t", MessageStatus::read));
    m = get("t");
    EXPECT_TRUE(m->isRead());
    EXPECT_EQ(m->status(), MessageStatus::read);
    // A later read rewrites both times with the current time.
    EXPECT_EQ(formatIso(*m->deliveredAt()), formatIso(*m->readAt()));
    // The clock is only a few milliseconds past 10:00, so this prefix shows the 11:00 delivery
    // time was replaced.
    EXPECT_EQ(formatIso(*m->readAt()).substr(0, 16), "2025-03-01T10:00");
}

// Even i are sent from b to a and odd i from a to b, at minute i, so p59 is the newest. The a-c
// message and the group row between a and b must not appear in the a-b pages.
TEST_F(DatabaseServiceTest, PagesOfAConversationNewestFirst) {
    for (int i = 0; i < 60; ++i) {
        MessageFields f{.uniqueId = "p" + std::to_string(i)};
        insert(i % 2 ? message("a", "b", i, f) : message("b", "a", i, f));
    }
    insert(message("a", "c", 100, {.uniqueId = "other"}));
    sql("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, dateTime, uniqueId, "
        "createdAt, updatedAt, conversationId) VALUES (1, 'b', 'B', 'a', 'A', '2025-03-02T00:00:00.000', 'grp', '', "
        "'', 'group:g')");
    // b's messages are stored as sent too; the page reads them from a's side.
    const auto page = awaitTask(database.getMessagesForChat("a", "b", 20, 40));
    // With limit 20 and offset 40, newest first, p59..p20 are skipped. If the group row dated
    // 2025-03-02 were counted, it would be newest and the page would start at p20.
    ASSERT_EQ(page.size(), 20u);
    EXPECT_EQ(page.front().uniqueId(), "p19");
    EXPECT_EQ(page.back().uniqueId(), "p0");
    for (const auto &m : page)
        EXPECT_EQ(m.sent(), m.fromDeviceId() == "a") << m.uniqueId();
    const auto first = awaitTask(database.getMessagesForChat("a", "b", 20));
    EXPECT_EQ(first.front().uniqueId(), "p59");
    // An offset equal to the 60 private rows yields an empty page.
    EXPECT_TRUE(awaitTask(database.getMessagesForChat("a", "b", 20, 60)).empty());

    // Deleting the private conversation leaves the group row and other partners alone.
    awaitTask(database.deleteConversation("b", "a"));
    // The inner ORDER BY makes group_concat's output stable. Arguments given as (b, a) still
    // delete every a-b row.
    EXPECT_EQ(rawValue(path(), "SELECT group_concat(uniqueId) FROM (SELECT uniqueId FROM messages "
                               "ORDER BY uniqueId)"),
              "grp,other");
    EXPECT_TRUE(awaitTask(database.hasConversation("b", "a"))); // the group row counts
    EXPECT_FALSE(awaitTask(database.hasConversation("b", "c")));
}

TEST_F(DatabaseServiceTest, RowsOfOneTimeKeepARowIdOrderAcrossPagesAndLookups) {
    // Rebuilt legacy rows all carry 1970-01-01, and any two messages can share a time: the row id decides,
    // so paging with an offset neither repeats nor skips a row.
    for (int i = 0; i < 45; ++i) {
        // Every row sits at minute 0, so dateTime ties and only insertion order separates them.
        MessageFields f{.status = MessageStatus::pending, .uniqueId = "t" + std::to_string(i)};
        insert(i % 2 ? message("a", "b", 0, f) : message("b", "a", 0, f));
    }
    std::vector<std::string> paged;
    // Offsets 0, 20 and 40 return 20, 20 and 5 rows; joined, they must list all 45 ids once,
    // newest first.
    for (std::int64_t offset = 0; offset < 60; offset += 20) {
        for (const auto &m : awaitTask(database.getMessagesForChat("a", "b", 20, offset)))
            paged.push_back(m.uniqueId());
    }
    std::vector<std::string> newestFirst;
    for (int i = 44; i >= 0; --i)
        newestFirst.push_back("t" + std::to_string(i));
    EXPECT_EQ(paged, newestFirst);
    // The result follows row order, newest first, not the order of the requested ids.
    EXPECT_EQ(uniqueIds(awaitTask(database.getPrivateMessagesByIds({"t3", "t40", "t7"}))),
              (std::vector<std::string>{"t40", "t7", "t3"}));
    // Only the 22 odd-numbered rows (t1..t43) go from a to b, and they come oldest first.
    const auto pending = uniqueIds(awaitTask(database.getPendingMessages("a", "b")));
    ASSERT_EQ(pending.size(), 22u);
    EXPECT_EQ(pending.front(), "t1");
    EXPECT_EQ(pending.back(), "t43");
    // Compares numerically because string order would put "t11" before "t3".
    EXPECT_TRUE(std::is_sorted(pending.begin(), pending.end(), [](const std::string &x, const std::string &y) {
        return std::stoi(x.substr(1)) < std::stoi(y.substr(1));
    }));

    // Retention keeps the newest rows by the same order.
    awaitTask(database.enforceMessageRetentionPolicy("a", "b", 5));
    EXPECT_EQ(uniqueIds(awaitTask(database.getMessagesForChat("a", "b", 20))),
              (std::vector<std::string>{"t44", "t43", "t42", "t41", "t40"}));
}

TEST_F(DatabaseServiceTest, OutboxPendingAndFileQueries) {
    using S = MessageStatus;
    // Builds file-type fields; a null path models a file row with no stored file.
    const auto file = [](std::string id, S status, std::optional<std::string> path) {
        return MessageFields{.messageType = MessageType::file,
                             .fileName = "f",
                             .filePath = std::move(path),
                             .status = status,
                             .uniqueId = std::move(id)};
    };
    insert(message("me", "b", 5, {.status = S::sent, .uniqueId = "sent"}));
    insert(message("me", "b", 4, {.status = S::pending, .uniqueId = "pending"}));
    insert(message("me", "b", 3, {.status = S::sending, .uniqueId = "sending"}));
    insert(message("me", "b", 2, {.isDelivered = true, .status = S::sent, .uniqueId = "delivered"}));
    insert(message("me", "c", 1, {.status = S::pending, .uniqueId = "to-c"}));
    insert(message("me", "b", 6, file("file-sending", S::sending, "/a")));
    insert(message("me", "b", 7, file("file-nopath", S::pending, std::nullopt)));
    insert(message("me", "c", 8, file("file-c", S::sent, "/c")));
    insert(message("me", "b", 9, file("file-failed", S::failed, "/d")));

    // Only b's pending and sent text rows qualify, oldest first (minute 4 before 5); sending,
    // delivered and file rows are left out.
    EXPECT_EQ(uniqueIds(awaitTask(database.getPendingMessages("me", "b"))),
              (std::vector<std::string>{"pending", "sent"}));
    // Spans every peer. The order matches insertion (createdAt) rather than message time: sent at
    // minute 5 comes before pending at minute 4.
    EXPECT_EQ(uniqueIds(awaitTask(database.pendingPrivateMessages("me"))),
              (std::vector<std::string>{"sent", "pending", "to-c"}));
    // Returns only file rows with a path whose status is sending or sent; the pathless and the
    // failed files are left out.
    EXPECT_EQ(uniqueIds(awaitTask(database.pendingPrivateFiles("me", std::nullopt))),
              (std::vector<std::string>{"file-sending", "file-c"}));
    EXPECT_EQ(uniqueIds(awaitTask(database.pendingPrivateFiles("me", std::string("c")))),
              (std::vector<std::string>{"file-c"}));
    // Files count in the queue of a peer.
    EXPECT_EQ(awaitTask(database.queuedMessageCount("me", "b")), 3);

    awaitTask(database.updateRetryCount("sent", 4));
    EXPECT_EQ(get("sent")->retryCount(), 4);
    awaitTask(database.updateMessageFilePayloadId("file-c", 77));
    EXPECT_EQ(get("file-c")->filePayloadId(), 77);
}

TEST_F(DatabaseServiceTest, OutboxAndLookupsAreBounded) {
    // Plants 600 pending rows with one shared dateTime, where createdAt rises one second per i (i
    // = 61 gives 00:01:01). Rows above 300 are files with a path.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 600) "
        "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, dateTime, uniqueId, "
        "createdAt, updatedAt, status, messageType, filePath) SELECT 1, 'b', 'B', 'me', 'M', "
        "'2025-01-01T00:00:00.000', 'id' || i, printf('2025-01-01T00:%02d:%02d.000', i / 60, i % 60), '', "
        "'pending', CASE WHEN i > 300 THEN 'file' ELSE 'text' END, '/p' FROM n");
    const auto outbox = awaitTask(database.pendingPrivateMessages("me"));
    // The outbox stops at 256 rows and starts from the earliest createdAt.
    ASSERT_EQ(outbox.size(), 256u);
    EXPECT_EQ(outbox.front().uniqueId(), "id1");
    // The 300 file rows are also capped at 256.
    EXPECT_EQ(awaitTask(database.pendingPrivateFiles("me", std::nullopt)).size(), 256u);

    std::vector<std::string> ids;
    for (int i = 600; i >= 1; --i)
        ids.push_back("id" + std::to_string(i));
    // 600 requested ids return at most 512 rows.
    EXPECT_EQ(awaitTask(database.getPrivateMessagesByIds(ids)).size(), 512u);
    // An empty id list returns nothing rather than failing.
    EXPECT_TRUE(awaitTask(database.getPrivateMessagesByIds({})).empty());
}

TEST_F(DatabaseServiceTest, MarkReadSkipsGroupAndReadRows) {
    insert(message("b", "me", 1, {.uniqueId = "r1"}));
    // r2 is already read, with an older readAt that must survive.
    insert(message("b", "me", 2,
                   {.isRead = true,
                    .status = MessageStatus::read,
                    .uniqueId = "r2",
                    .readAt = parseIso("2024-01-01T00:00:00.000")}));
    sql("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, dateTime, uniqueId, "
        "createdAt, updatedAt, conversationId) VALUES (0, 'group:g', 'G', 'b', 'B', 'x', 'g', '', '', 'group:g')");
    // The group row and the unknown id "missing" are passed in to show they are skipped without
    // error.
    awaitTask(database.markPrivateMessagesRead({"r1", "r2", "g", "missing"}));
    // r1 gets a readAt from the current clock (2025); r2 keeps 2024; neither becomes delivered;
    // the group row stays pending.
    EXPECT_EQ(rawQuery(path(),
                       "SELECT uniqueId, isRead, status, substr(readAt, 1, 4), isDelivered FROM messages ORDER BY id"),
              (std::vector<SqlRow>{{"r1", "1", "read", "2025", "0"},
                                   {"r2", "1", "read", "2024", "0"},
                                   {"g", "0", "pending", std::nullopt, "0"}}));
    // An empty list completes without error.
    awaitTask(database.markPrivateMessagesRead({}));
    // Lookups by id see private rows only, newest first.
    EXPECT_EQ(uniqueIds(awaitTask(database.getPrivateMessagesByIds({"r1", "g", "r2"}))),
              (std::vector<std::string>{"r2", "r1"}));
}

TEST_F(DatabaseServiceTest, DeleteAllClearsMessagesAndOutboxOnly) {
    // One outbox record and one record of another namespace; only the outbox namespace should be
    // cleared.
    sql("INSERT INTO feature_records VALUES ('private_outbox', 'x', '{}', 1), ('area_mesh', 'y', '{}', 1)");
    // With no messages the returned count is 0, yet the outbox records are still removed.
    EXPECT_EQ(awaitTask(database.deleteAllMessages()), 0);
    EXPECT_EQ(rawValue(path(), "SELECT group_concat(namespace) FROM feature_records"), "area_mesh");
    insert(message("a", "b", 1, {.filePath = "/x", .uniqueId = "1"}));
    insert(message("a", "b", 2, {.filePath = "/x", .uniqueId = "2"}));
    insert(message("a", "b", 3, {.filePath = "", .uniqueId = "3"}));
    insert(message("a", "b", 4, {.uniqueId = "4"}));
    insert(message("a", "b", 5, {.filePath = "/y", .uniqueId = "5"}));
    // Returns distinct non-empty paths: "/x" appears once, and the empty and missing paths are
    // dropped.
    EXPECT_EQ(awaitTask(database.attachmentPaths()), (std::set<std::string>{"/x", "/y"}));
    awaitTask(database.deleteMessage("5"));
    // Deleting an unknown id completes without error.
    awaitTask(database.deleteMessage("missing"));
    // Rows 1 to 4 remain after message 5 was deleted, so the count is 4.
    EXPECT_EQ(awaitTask(database.deleteAllMessages()), 4);
}

TEST_F(DatabaseServiceTest, ConversationPartnersWithNamesFromDeviceInfoOrNewestRow) {
    // Partners with me: b at minute 1, c at minute 3 and d at minute 2.
    insert(message("me", "b", 1, {.uniqueId = "1"}));
    insert(message("c", "me", 3, {.uniqueId = "2"}));
    insert(message("me", "d", 2, {.uniqueId = "3"}));
    // The newest row that involves d names it with the empty text.
    sql("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, dateTime, uniqueId, "
        "createdAt, updatedAt) VALUES (0, 'x', 'X', 'd', '', '2025-03-01T12:00:00.000', '4', '', '')");
    // Device info for b supplies the name "Bea", 30 and "female", replacing the defaults.
    sql("INSERT INTO device_info VALUES ('b', 'Bea', 30, 'female', 'now')");
    const auto partners = awaitTask(database.getConversationPartners("me"));
    // The order follows the latest message exchanged with me: c (10:03), d (10:02), b (10:01).
    // Partners without device info get age 0 and "other". d's empty name comes from the planted
    // 12:00 row, even though that row is not with me.
    EXPECT_EQ(partners, (std::vector<ConversationPartner>{
                            {"c", "c-name", 0, "other"}, {"d", "", 0, "other"}, {"b", "Bea", 30, "female"}}));
}

TEST_F(DatabaseServiceTest, FailuresCarryTheirOperationPrefix) {
    insert(message("a", "b", 1, {.uniqueId = "bad"}));
    // Plants a dateTime that cannot be parsed.
    sql("UPDATE messages SET dateTime = 'not a time' WHERE uniqueId = 'bad'");
    // The lookup wraps the parse error in a prefixed DatabaseException.
    EXPECT_EQ(failure(database.getMessageByUniqueId("bad")), "Failed to get message by unique ID: Invalid date-time");
    EXPECT_EQ(failure(database.getPendingMessages("a", "b")), "other: Invalid date-time"); // passes unchanged

    // With the table gone, every query fails inside SQLite; the wrapped operations nest that
    // DatabaseException's text after their own prefix.
    sql("DROP TABLE messages");
    const std::string missing = "DatabaseException: no such table: messages";
    EXPECT_EQ(failure(database.getMessagesForChat("a", "b", 20)), "Failed to get messages for chat: " + missing);
    EXPECT_EQ(failure(database.updateMessageByUniqueId("x", MessageStatus::sent)),
              "Failed to update message by unique ID: " + missing);
    EXPECT_EQ(failure(database.updateMessageWithFile("x", "/p")), "Failed to update message with file: " + missing);
    EXPECT_EQ(failure(database.updateMessageFilePayloadId("x", 1)),
              "Failed to update message file payload ID: " + missing);
    EXPECT_EQ(failure(database.getConversationPartners("a")), "Failed to get conversation partners: " + missing);
    EXPECT_EQ(failure(database.hasConversation("a", "b")), "Failed to check for conversation: " + missing);
    EXPECT_EQ(failure(database.deleteConversation("a", "b")), "Failed to delete conversation: " + missing);
    EXPECT_EQ(failure(database.deleteMessage("x")), "Failed to delete message: " + missing);
    EXPECT_EQ(failure(database.deleteAllMessages()), "Failed to delete all messages: " + missing);
    EXPECT_EQ(failure(database.insertMessage(message("a", "b", 1), "h")), "Failed to insert message: " + missing);
    // The unwrapped operations let the database's own failure through.
    EXPECT_EQ(failure(database.queuedMessageCount("a", "b")), "no such table: messages");
    EXPECT_EQ(failure(database.markPrivateMessagesRead({"x"})), "no such table: messages");
    EXPECT_EQ(failure(database.attachmentPaths()), "no such table: messages");
    EXPECT_EQ(failure(database.updateRetryCount("x", 1)), "no such table: messages");
}

TEST_F(DatabaseServiceTest, AnUnopenableDatabaseFailsEveryOperationWithItsPrefix) {
    // The folder cannot be created, yet construction succeeds; the first operation reports the
    // open failure nested under its own prefix and "Failed to initialize database".
    DatabaseService broken([]() { return fixedFolder("/proc/definitely/not/here"); });
    EXPECT_EQ(failure(broken.getMessagesForChat("a", "b", 20)),
              "Failed to get messages for chat: DatabaseException: Failed to initialize database: "
              "DatabaseException: unable to open database file");
}
