/*
 * Tests GroupDatabaseStore, which keeps the group engine's records in the shared database. Keys
 * such as group|, queue| and seen| go to feature_records in the private_groups namespace.
 * message|group|id keys become rows in messages with a group conversationId and the record's JSON
 * in groupData. A commit applies its upserts and deletes together or not at all, and load returns
 * the feature records in first-written order followed by the message rows, oldest first. Tests
 * cover the derived columns, clashes with private unique ids, damaged rows, one-time legacy
 * migration, and restarts of several devices.
 */
#include <gtest/gtest.h>

#include <QtGlobal>
#include <mutex>

#include "await_task.h"
#include "core/iso_time.h"
#include "core/value_json.h"
#include "group_network.h"
#include "groups/private_group.h"
#include "identity/mesh_identity.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"
#include "service/storage/group_database_store.h"
#include "temp_database.h"

using namespace zorim;
using namespace zorim::app;
using namespace zorim::test;
using zorim::test::awaitTask;

namespace {

/// Collects the warnings logged while it lives.
class WarningLog {
public:
    // Installs its handler for the object's lifetime and clears any lines left from an earlier
    // log, because the list is a static shared by every instance.
    WarningLog() {
        std::lock_guard lock(mutex());
        lines().clear();
        _previous = qInstallMessageHandler(&WarningLog::handle);
    }
    // Puts back whichever handler was installed before, so messages after the test go where they
    // went before.
    ~WarningLog() { qInstallMessageHandler(_previous); }
    // Returns the collected lines and empties the list in one locked step, so the next take sees
    // only newer warnings.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex());
        return std::exchange(lines(), {});
    }

private:
    // Function-local statics, because the Qt handler is a plain function pointer with no object to
    // reach. The mutex guards against messages that arrive from several threads.
    static std::mutex &mutex() {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string> &lines() {
        static std::vector<std::string> l;
        return l;
    }
    static void handle(QtMsgType type, const QMessageLogContext &, const QString &text) {
        // Only warnings are kept; every other message type is dropped while the log is installed.
        if (type != QtWarningMsg) return;
        std::lock_guard lock(mutex());
        lines().push_back(text.toStdString());
    }
    QtMessageHandler _previous = nullptr;
};

// Builds a message record's JSON as the store reads it. expires is time plus 86,400,000 ms, and
// status maps member ids to delivery states. read is written only when one is given, so tests can
// also cover a record without the flag.
std::string messageText(const std::string &id, const std::string &author, std::int64_t time, Map status = {},
                        std::optional<bool> read = std::nullopt) {
    Map map{{"id", id},
            {"author", author},
            {"authorName", "Name " + author},
            {"groupName", "Hikers"},
            {"text", "hello " + id},
            {"contentType", "text"},
            {"time", time},
            {"expires", time + 86'400'000},
            {"sequence", 1},
            {"status", std::move(status)}};
    if (read) map.set("read", *read);
    return encodeJson(map);
}

class GroupDatabaseStoreTest : public ::testing::Test {
protected:
    // The destructor body runs before any member is destroyed, so the service closes while its
    // temporary folder still exists.
    ~GroupDatabaseStoreTest() override { awaitTask(database.close()); }

    /// Columns of the group rows, oldest row first.
    std::vector<SqlRow> groupRows(const std::string &columns) {
        // Group rows are told apart here by a non-NULL conversationId, while private rows leave it
        // NULL. The columns argument is pasted into the SQL as it stands.
        return rawQuery(temp.databasePath(),
                        "SELECT " + columns + " FROM messages WHERE conversationId IS NOT NULL ORDER BY id");
    }
    std::vector<SqlRow> featureRows() {
        // Includes updated, so comparisons before and after a commit also catch a changed
        // timestamp.
        return rawQuery(temp.databasePath(), "SELECT namespace, id, data, updated FROM feature_records ORDER BY rowid");
    }
    /// Every feature record (namespace, id, data) outside the engine's namespace.
    std::vector<SqlRow> backupRows() {
        // Covers the backup copy and other namespaces, but not the records the engine itself
        // writes.
        return rawQuery(temp.databasePath(),
                        "SELECT namespace, id, data FROM feature_records WHERE namespace != 'private_groups'");
    }
    // Runs SQL through the service's own connection, so triggers and deletes act on the database
    // the store is using.
    void execute(const std::string &sql) {
        auto db = awaitTask(database.database());
        awaitTask(db->run([sql](SqliteConnection &c) { c.execute(sql); }));
    }

    struct Member {
        std::string id;
        std::shared_ptr<MeshIdentity> identity = MeshIdentity::create();
        // The profile carries the member's public keys, which the group manifest lists for each
        // member.
        PeerProfile profile() const { return PeerProfile(id, "Name " + id, 0, "unspecified", identity->publicKeys()); }
    };

    /// A group in the full stored form, messages included, signed by `signer` (the owner by default).
    Map legacyGroup(const std::string &id, const std::vector<const Member *> &members, List messages,
                    const Member *signer = nullptr) {
        // The manifest names members[0] as owner and is signed by signer when given, otherwise by
        // the owner. Passing another member therefore yields a group whose signature is not its
        // owner's.
        List list;
        for (const auto *m : members)
            list.emplace_back(m->profile().toJson());
        const std::string manifest = encodeJson(
            Map{{"id", id}, {"name", "Group " + id}, {"owner", members[0]->id}, {"epoch", 1}, {"members", list}});
        PrivateGroup group(manifest, (signer ? signer : members[0])->identity->sign(manifest));
        // Marked accepted, with only the owner listed as joined.
        group.accepted = true;
        group.joined = {members[0]->id};
        for (auto &message : messages)
            group.messages.push_back(std::make_shared<const Map>(message.asMap()));
        return group.toJson();
    }
    static Map legacyMessage(const std::string &id, const std::string &author, std::int64_t time, Map status) {
        // A legacy message has no authorName or groupName; the migration test shows how these are
        // filled.
        return Map{{"id", id}, {"author", author}, {"text", "t " + id}, {"time", time}, {"status", std::move(status)}};
    }
    // Writes the legacy state record under the id 'state' in private_groups, using a separate
    // FeatureStore on the same database. The store migrates it on load.
    void putState(const std::string &data) { awaitTask(FeatureStore(database).put("private_groups", "state", data)); }
    /// A private message from a peer, under the unique id that peer chose.
    void insertPrivate(const std::string &uniqueId) {
        // A delivered private message with no conversation id. The caller picks its uniqueId,
        // usually one that collides with the id a group row would get.
        const Message message(MessageFields{.sent = false,
                                            .toDeviceId = "me",
                                            .fromDeviceId = "mallory",
                                            .fromDisplayName = "Mallory",
                                            .toDisplayName = "Me",
                                            .message = "private",
                                            .dateTime = IsoDateTime{now},
                                            .status = MessageStatus::delivered,
                                            .uniqueId = uniqueId});
        awaitTask(database.insertMessage(message, "hash"));
    }

    Member alice{"me"};
    Member bob{"bob"};
    Member carol{"carol"};

    TempFolder temp;
    DatabaseService database{temp.provider()};
    TimePoint now = fromEpochMillis(1'700'000'000'000);
    std::string localId = "me";
    // The store reads the local id and the time through callbacks, so tests can change localId and
    // now between commits.
    GroupDatabaseStore store{database, [this]() { return localId; }, [this]() { return now; }};
};

TEST_F(GroupDatabaseStoreTest, LoadsWhatACommitWrote) {
    EXPECT_TRUE(awaitTask(store.load()).empty());

    // An own message still pending for bob, and a received unread one with an earlier time.
    const std::string own = messageText("me:1", "me", 1'700'000'100'123, Map{{"bob", "pending"}});
    const std::string received = messageText("bob:1", "bob", 1'700'000'000'456, {}, false);
    // One commit mixing feature records and message records, with an empty delete list.
    awaitTask(store.commit({{"group|g", R"({"manifest":"m"})"},
                            {"message|g|me:1", own},
                            {"queue|q|1", R"({"packet":{}})"},
                            {"message|g|bob:1", received},
                            {"receipt|r", "{}"},
                            {"seen|s", "1700000000999"}},
                           {}));

    // Feature records in the order written, then the messages oldest first, each under its key.
    const GroupRecords expected{
        {"group|g", R"({"manifest":"m"})"}, {"queue|q|1", R"({"packet":{}})"}, {"receipt|r", "{}"},
        {"seen|s", "1700000000999"},        {"message|g|bob:1", received},     {"message|g|me:1", own}};
    EXPECT_EQ(awaitTask(store.load()), expected);

    // Feature rows carry their namespace and the clock's time in epoch milliseconds.
    EXPECT_EQ(featureRows().front(), (SqlRow{"private_groups", "group|g", R"({"manifest":"m"})", "1700000000000"}));
    // Message dates are written as local ISO time with the milliseconds kept, here .123.
    const std::string date = formatIsoLocal(fromEpochMillis(1'700'000'100'123));
    ASSERT_TRUE(date.ends_with(".123"));
    // For the own message: sent is 1, toDeviceId is the conversation group:g and toDisplayName is
    // the group name. The sender columns come from author and authorName, and status pending from
    // the status map. uniqueId is "group:" + group + ":" + message id, createdAt is the message
    // time and updatedAt the commit time. retryCount is 0 and messageHash stays NULL.
    EXPECT_EQ(groupRows("sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, dateTime, "
                        "isDelivered, isRead, status, uniqueId, createdAt, updatedAt, messageType, conversationId, "
                        "groupData, retryCount, messageHash")
                  .front(),
              (SqlRow{"1", "group:g", "Hikers", "me", "Name me", "hello me:1", date, "0", "0", "pending",
                      "group:g:me:1", date, formatIsoLocal(now), "text", "group:g", own, "0", std::nullopt}));

    // A rewritten record keeps its place: records come back in first-written order, as the engine's queue.
    awaitTask(store.commit({{"group|g", "{}"}}, {}));
    EXPECT_EQ(awaitTask(store.load()).front(), (std::pair<std::string, std::string>{"group|g", "{}"}));

    // Private queries never see group rows.
    EXPECT_TRUE(awaitTask(database.getMessagesForChat("me", "group:g", 50)).empty());
}

TEST_F(GroupDatabaseStoreTest, MissingNamesAndTextFallBack) {
    awaitTask(store.commit({{"message|g|x", R"({"id":"x","author":"bob","time":5,"status":{}})"}}, {}));
    // With no group name, author name or text, toDisplayName falls back to the group id from the
    // key, fromDisplayName to the author id, and message stays NULL.
    EXPECT_EQ(groupRows("toDisplayName, fromDisplayName, message").front(), (SqlRow{"g", "bob", std::nullopt}));
}

TEST_F(GroupDatabaseStoreTest, DeliveryColumnsFollowTheStatuses) {
    struct Case {
        const char *name;
        std::string author;
        Map status;
        std::optional<bool> read;
        SqlRow expected; // isDelivered, isRead, status
    };
    // For own messages the row sums up every recipient. Any failed makes it failed; otherwise any
    // pending keeps it pending; all read gives read; any other mix of read and delivered gives
    // delivered. isDelivered is 1 only when every recipient is delivered or read, and an empty map
    // counts as pending. Received messages are delivered, and read only when their read flag is
    // true.
    const std::vector<Case> cases{
        {"own, none answered", "me", Map{{"a", "pending"}, {"b", "pending"}}, {}, {"0", "0", "pending"}},
        {"own, one read one delivered", "me", Map{{"a", "read"}, {"b", "delivered"}}, {}, {"1", "0", "delivered"}},
        {"own, all read", "me", Map{{"a", "read"}, {"b", "read"}}, {}, {"1", "1", "read"}},
        {"own, one read one failed", "me", Map{{"a", "read"}, {"b", "failed"}}, {}, {"0", "0", "failed"}},
        {"own, one failed the other pending", "me", Map{{"a", "failed"}, {"b", "pending"}}, {}, {"0", "0", "failed"}},
        {"own, sealed for nobody", "me", Map{}, {}, {"0", "0", "pending"}},
        {"own, a read flag counts for nothing", "me", Map{{"a", "delivered"}}, true, {"1", "0", "delivered"}},
        {"received, unread", "bob", Map{}, false, {"1", "0", "delivered"}},
        {"received, read", "bob", Map{}, true, {"1", "1", "read"}},
        {"received, no flag", "bob", Map{}, {}, {"1", "0", "delivered"}},
    };
    for (const auto &c : cases) {
        awaitTask(store.commit({{"message|g|m", messageText("m", c.author, 1000, c.status, c.read)}}, {}));
        const auto rows = groupRows("isDelivered, isRead, status");
        ASSERT_EQ(rows.size(), 1u) << c.name; // the same record updates its row
        EXPECT_EQ(rows.front(), c.expected) << c.name;
    }
}

TEST_F(GroupDatabaseStoreTest, OwnMessagesFollowTheDeviceIdOfEachCommit) {
    // With no local id, the author cannot be recognized as this device, so the message is stored
    // as a received one: sent 0 and delivered.
    localId = ""; // not known yet
    const std::string text = messageText("alice:1", "alice", 1000, Map{{"bob", "pending"}});
    awaitTask(store.commit({{"message|g|alice:1", text}}, {}));
    EXPECT_EQ(groupRows("sent, status").front(), (SqlRow{"0", "delivered"}));

    // Once the local id matches the author, committing the same record again turns the row into an
    // own message with its real status.
    localId = "alice";
    awaitTask(store.commit({{"message|g|alice:1", text}}, {}));
    EXPECT_EQ(groupRows("sent, status").front(), (SqlRow{"1", "pending"}));
}

TEST_F(GroupDatabaseStoreTest, AFailingCommitWritesNothing) {
    awaitTask(store.commit({{"group|g", "old"}, {"message|g|a", messageText("a", "bob", 1000)}}, {}));
    const auto featuresBefore = featureRows();
    const auto rowsBefore = groupRows("*");

    // The trigger aborts any insert whose text is 'hello boom'. The first case therefore fails
    // only after the commit's earlier statements have already run.
    execute("CREATE TRIGGER refuse BEFORE INSERT ON messages WHEN NEW.message = 'hello boom' "
            "BEGIN SELECT RAISE(ABORT, 'refused'); END");
    const std::string good = messageText("b", "bob", 2000);
    struct Case {
        const char *name;
        std::string badKey;
        std::string badText;
        std::string error;
    };
    // Each bad record fails in its own way: a late SQL error, text that is not a JSON object, a
    // field of the wrong type, or a message key without its third part.
    const std::vector<Case> cases{
        {"a statement fails late", "message|g|boom", messageText("boom", "bob", 3000), "refused"},
        {"not JSON", "message|g|c", "{", "Invalid JSON"},
        {"not an object", "message|g|c", "[1]", "Invalid JSON"},
        {"author not a text", "message|g|c", R"({"id":"c","author":7,"time":1,"status":{}})", "Unexpected value type"},
        {"time not an integer", "message|g|c", R"({"id":"c","author":"x","time":"1","status":{}})",
         "Unexpected value type"},
        {"status not a map", "message|g|c", R"({"id":"c","author":"x","time":1,"status":[]})", "Unexpected value type"},
        {"group name not a text", "message|g|c", R"({"id":"c","author":"x","time":1,"status":{},"groupName":1})",
         "Unexpected value type"},
        {"key without a message id", "message|g", good, "Invalid group record"},
    };
    for (const auto &c : cases) {
        try {
            // Besides the bad record, each commit would change group|g, add message b and delete
            // message a and seen|x. None of this may remain after the failure.
            awaitTask(store.commit({{"group|g", "new"}, {"message|g|b", good}, {c.badKey, c.badText}},
                                   {"message|g|a", "seen|x"}));
            ADD_FAILURE() << c.name;
        } catch (const std::exception &e) {
            EXPECT_EQ(std::string(e.what()), c.error) << c.name;
        }
        // Feature rows and group rows are compared whole, timestamps included, against their state
        // before any failing commit.
        EXPECT_EQ(featureRows(), featuresBefore) << c.name;
        EXPECT_EQ(groupRows("*"), rowsBefore) << c.name;
    }
}

TEST_F(GroupDatabaseStoreTest, DeletesRemoveOnlyTheirRecords) {
    awaitTask(store.commit({{"group|g", "{}"},
                            {"group|h", "{}"},
                            {"seen|g", "1"},
                            {"message|g|m", messageText("m", "bob", 1000)},
                            {"message|h|m", messageText("m", "bob", 1000)},
                            {"message|g|n", messageText("n", "bob", 2000)}},
                           {}));
    // A record with the same id in another namespace; deletes in private_groups must not touch it.
    execute("INSERT INTO feature_records VALUES ('area_mesh', 'group|g', '{}', 1)");
    // Deleting ids that were never written, message|g|never and queue|never, is accepted alongside
    // real deletes.
    awaitTask(store.commit({}, {"message|g|m", "group|g", "seen|g", "message|g|never", "queue|never"}));
    // Only group h's records and g's other message remain: feature records first, then messages in
    // time order.
    EXPECT_EQ(awaitTask(store.load()), (GroupRecords{{"group|h", "{}"},
                                                     {"message|h|m", messageText("m", "bob", 1000)},
                                                     {"message|g|n", messageText("n", "bob", 2000)}}));
    EXPECT_EQ(rawValue(temp.databasePath(), "SELECT COUNT(*) FROM feature_records WHERE namespace = 'area_mesh'"), "1");
}

// A peer chooses the unique id of its private messages: one shaped like a group row's must not stop the group.
TEST_F(GroupDatabaseStoreTest, APrivateMessageCannotBlockAGroupCommit) {
    // The private row takes the exact id the group row would otherwise get.
    insertPrivate("group:g:bob:1");

    // The first commit inserts the message, the second updates the same message, and the third
    // writes only the group record.
    awaitTask(store.commit({{"group|g", "{}"}, {"message|g|bob:1", messageText("bob:1", "bob", 1000, {}, false)}}, {}));
    const std::string read = messageText("bob:1", "bob", 1000, {}, true);
    awaitTask(store.commit({{"message|g|bob:1", read}}, {}));
    awaitTask(store.commit({{"group|g", "{}"}}, {}));

    // One group row, found again by its group data, carrying the latest record.
    const auto rows = groupRows("uniqueId, status, groupData");
    ASSERT_EQ(rows.size(), 1u);
    // The group row falls back to the derived id followed by '#' and 24 more characters.
    EXPECT_TRUE(rows[0][0]->starts_with("group:g:bob:1#"));
    EXPECT_EQ(rows[0][0]->size(), std::string("group:g:bob:1#").size() + 24);
    EXPECT_EQ(rows[0][1], "read");
    EXPECT_EQ(awaitTask(store.load()), (GroupRecords{{"group|g", "{}"}, {"message|g|bob:1", read}}));

    // The private message is untouched and still the one its id names.
    const auto privateMessage = awaitTask(database.getMessageByUniqueId("group:g:bob:1"));
    ASSERT_TRUE(privateMessage);
    EXPECT_EQ(privateMessage->message(), "private");

    // Deleting the group message removes its row, while the private row can still be found by the
    // plain id.
    awaitTask(store.commit({}, {"message|g|bob:1"}));
    EXPECT_TRUE(groupRows("id").empty());
    EXPECT_TRUE(awaitTask(database.getMessageByUniqueId("group:g:bob:1")));
}

// The row under the "#" id stays the message's row once the private message that pushed it there is gone.
TEST_F(GroupDatabaseStoreTest, AGroupRowKeepsItsIdAfterThePrivateMessageIsDeleted) {
    insertPrivate("group:g:bob:1");
    awaitTask(store.commit({{"message|g|bob:1", messageText("bob:1", "bob", 1000, {}, false)}}, {}));
    // The fallback id chosen while the private row held the plain one.
    const std::string fallbackId = *groupRows("uniqueId").at(0).at(0);
    ASSERT_TRUE(fallbackId.starts_with("group:g:bob:1#"));
    execute("DELETE FROM messages WHERE uniqueId = 'group:g:bob:1'");

    const std::string read = messageText("bob:1", "bob", 1000, {}, true);
    // With the private row gone, an update still finds the row under its fallback id instead of
    // inserting a second row under the plain id.
    awaitTask(store.commit({{"message|g|bob:1", read}}, {}));
    EXPECT_EQ(groupRows("uniqueId, status"), (std::vector<SqlRow>{{fallbackId, "read"}}));
    EXPECT_EQ(awaitTask(store.load()), (GroupRecords{{"message|g|bob:1", read}}));

    awaitTask(store.commit({}, {"message|g|bob:1"}));
    // Deleting the record removes the last row; the private one was deleted above.
    EXPECT_EQ(rawValue(temp.databasePath(), "SELECT COUNT(*) FROM messages"), "0");
}

// A second row for one message, as earlier builds could leave: the next write keeps the oldest only.
TEST_F(GroupDatabaseStoreTest, AWriteKeepsOneRowPerMessage) {
    insertPrivate("group:g:bob:1");
    awaitTask(store.commit({{"message|g|bob:1", messageText("bob:1", "bob", 1000, {}, false)}}, {}));
    // Removing the private row frees the plain id for the copy below.
    execute("DELETE FROM messages WHERE uniqueId = 'group:g:bob:1'");
    // Copies the group row under the plain id, so two rows now hold the same message.
    execute("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, dateTime, "
            "uniqueId, createdAt, updatedAt, conversationId, groupData) SELECT sent, toDeviceId, toDisplayName, "
            "fromDeviceId, fromDisplayName, dateTime, 'group:g:bob:1', createdAt, updatedAt, conversationId, "
            "groupData FROM messages");
    ASSERT_EQ(groupRows("id").size(), 2u);

    const std::string read = messageText("bob:1", "bob", 1000, {}, true);
    // The next write leaves one row, the older one still under its '#' id, carrying the new
    // status.
    awaitTask(store.commit({{"message|g|bob:1", read}}, {}));
    const auto rows = groupRows("uniqueId, status");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_TRUE(rows[0][0]->starts_with("group:g:bob:1#"));
    EXPECT_EQ(rows[0][1], "read");
    EXPECT_EQ(awaitTask(store.load()), (GroupRecords{{"message|g|bob:1", read}}));
}

// A damaged row must not keep the group engine from starting, and no commit may take it for a record it
// does not name.
TEST_F(GroupDatabaseStoreTest, UnreadableMessageRowsAreSkippedAndLeftAlone) {
    // A valid row, so the load has a readable record to return alongside the damaged ones.
    const std::string good = messageText("ok", "bob", 1000);
    awaitTask(store.commit({{"message|g|ok", good}}, {}));

    struct Case {
        const char *name;
        std::string conversationId;
        std::string uniqueId;
        std::string groupData;
        std::string key; // the record a commit might mistake it for
    };
    // Each row is unreadable for one reason, yet its conversation and unique id look like the
    // record named in key. The reasons are broken JSON, a missing or non-text id, a conversationId
    // shorter than or outside the group prefix, and a group id containing the bar that separates
    // key parts.
    const std::vector<Case> cases{
        {"not JSON", "group:g", "group:g:a", "{", "message|g|a"},
        {"not an object", "group:g", "group:g:b", R"(["b"])", "message|g|b"},
        {"no id", "group:g", "group:g:c", R"({"author":"bob","time":1})", "message|g|c"},
        {"id not a text", "group:g", "group:g:7", R"({"id":7})", "message|g|7"},
        {"conversation shorter than the prefix", "grp", "group:g:d", R"({"id":"d"})", "message|g|d"},
        {"conversation outside the groups", "other:g", "group:g:e", R"({"id":"e"})", "message|g|e"},
        {"group id with a bar", "group:g|x", "group:g|x:f", R"({"id":"f"})", "message|g|x|f"},
    };
    std::vector<std::string> expectedWarnings;
    GroupRecords upserts;
    std::vector<std::string> deletes;
    for (const auto &c : cases) {
        // Each a second later than the one before, so a load meets them in this order.
        const std::string dateTime = formatIsoLocal(fromEpochMillis(1000 * (1 + std::ssize(upserts))));
        execute("INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, "
                "dateTime, uniqueId, createdAt, updatedAt, conversationId, groupData) VALUES (0, 'x', 'x', 'x', "
                "'x', 'secret', '" +
                dateTime + "', '" + c.uniqueId + "', 'c', 'u', '" + c.conversationId + "', '" + c.groupData + "')");
        // Each warning names its row by id, so the id just inserted is read back.
        const std::string rowId = rawValue(temp.databasePath(), "SELECT MAX(id) FROM messages").value();
        expectedWarnings.push_back("Skipped unreadable group message row: " + rowId);
        // Each key gets a valid record at 2000 ms whose message id is the rest of the key after
        // "message|g|"; for example, message|g|x|f gives x|f.
        upserts.emplace_back(c.key, messageText(c.key.substr(std::string("message|g|").size()), "bob", 2000));
        deletes.push_back(c.key);
    }
    // A snapshot of the planted rows, compared field for field after the commits.
    const auto planted = rawQuery(temp.databasePath(), "SELECT * FROM messages WHERE message = 'secret' ORDER BY id");

    {
        // Scoped so the handler is removed again right after this load.
        WarningLog warnings;
        EXPECT_EQ(awaitTask(store.load()), (GroupRecords{{"message|g|ok", good}}));
        EXPECT_EQ(warnings.take(), expectedWarnings);
    }

    // Writing and deleting the records they look like makes rows of their own and removes only those.
    awaitTask(store.commit(upserts, {}));
    // Each upsert made its own row: one record per case, plus 'ok'.
    EXPECT_EQ(awaitTask(store.load()).size(), 1 + cases.size());
    awaitTask(store.commit({}, deletes));
    EXPECT_EQ(awaitTask(store.load()), (GroupRecords{{"message|g|ok", good}}));
    const auto after = rawQuery(temp.databasePath(), "SELECT * FROM messages WHERE message = 'secret' ORDER BY id");
    // The planted rows are all still there, unchanged.
    ASSERT_EQ(after.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(after[i], planted[i]) << cases[i].name;
}

TEST_F(GroupDatabaseStoreTest, LegacyStateBecomesRecordsOnce) {
    // The own message me:1 has bob pending and x read; bob:1 is a received message.
    const Map g1 = legacyGroup("g1", {&alice, &bob},
                               List{legacyMessage("me:1", "me", 1000, Map{{"bob", "pending"}, {"x", "read"}}),
                                    legacyMessage("bob:1", "bob", 2000, Map{})});
    const Map g2 = legacyGroup("g2", {&carol, &alice}, List{legacyMessage("zed:1", "zed", 3000, Map{})});
    putState(encodeJson(Map{{"groups", List{g1, g2}}, {"version", 3}}));

    const GroupRecords records = awaitTask(store.load());
    // Two group records, followed by three message records in group order.
    ASSERT_EQ(records.size(), 5u);
    // A migrated group record is the legacy group without its messages list.
    Map group1 = g1;
    group1.erase("messages");
    EXPECT_EQ(records[0], (std::pair<std::string, std::string>{"group|g1", encodeJson(group1)}));
    EXPECT_EQ(records[1].first, "group|g2");
    EXPECT_EQ(records[2].first, "message|g1|me:1");
    EXPECT_EQ(records[3].first, "message|g1|bob:1");
    EXPECT_EQ(records[4].first, "message|g2|zed:1");
    const Map own = parseJsonObject(records[2].second);
    // The migration turns the pending status into failed and keeps the read one.
    EXPECT_EQ(own.at("status").asMap(), (Map{{"bob", "failed"}, {"x", "read"}}));
    EXPECT_EQ(own.at("authorName").asText(), "Name me");
    EXPECT_EQ(own.at("groupName").asText(), "Group g1");
    // An author no member has keeps its id as its name.
    EXPECT_EQ(parseJsonObject(records[4].second).at("authorName").asText(), "zed");
    // Message rows are written too: the own message as sent and failed, the others as received and
    // delivered.
    EXPECT_EQ(groupRows("uniqueId, sent, status"), (std::vector<SqlRow>{{"group:g1:me:1", "1", "failed"},
                                                                        {"group:g1:bob:1", "0", "delivered"},
                                                                        {"group:g2:zed:1", "0", "delivered"}}));
    // The legacy state record is removed once it has been migrated.
    EXPECT_EQ(rawValue(temp.databasePath(), "SELECT COUNT(*) FROM feature_records WHERE id = 'state'"), "0");

    // Later changes are not overwritten by a second migration.
    awaitTask(store.commit({}, {"message|g1|bob:1"}));
    // After one migrated message is deleted, a second load returns four records, so the migration
    // did not run again.
    EXPECT_EQ(awaitTask(store.load()).size(), 4u);
}

TEST_F(GroupDatabaseStoreTest, InvalidLegacyRecordsAreSkippedWithAWarning) {
    WarningLog warnings;
    const Map good =
        legacyGroup("good", {&alice, &bob},
                    List{legacyMessage("me:1", "me", 1000, Map{}), Map{{"id", "me:2"}, {"author", 5}, {"time", 1}}});
    // Signed by a member who is not the owner.
    const Map forged = legacyGroup("forged", {&alice, &bob}, List{}, &carol);
    Map ownerless = legacyGroup("ownerless", {&alice, &bob}, List{});
    // The manifest is swapped for one whose owner is not among its members, while the signature
    // stays that of the old manifest.
    ownerless.set("manifest", encodeJson(Map{{"id", "ownerless"},
                                             {"name", "x"},
                                             {"owner", "carol"},
                                             {"epoch", 1},
                                             {"members", List{alice.profile().toJson()}}}));
    // Signed by its owner, but a member has no keys: the engine would refuse it at every start.
    Member keyless{"keyless"};
    Map badMember = legacyGroup("bad-member", {&alice, &keyless}, List{});
    {
        List list{alice.profile().toJson(),
                  PeerProfile("keyless", "Name keyless", 0, "unspecified", std::nullopt).toJson()};
        const std::string manifest = encodeJson(
            Map{{"id", "bad-member"}, {"name", "Group bad"}, {"owner", "me"}, {"epoch", 1}, {"members", list}});
        badMember.set("manifest", manifest);
        badMember.set("signature", alice.identity->sign(manifest));
    }
    // The order of the groups fixes the order of the warnings. It runs: the forged group, the good
    // group's bad message, the ownerless group, a plain text and the group with a keyless member.
    const std::string state =
        encodeJson(Map{{"groups", List{forged, good, ownerless, Value("not a group"), badMember}}});
    putState(state);

    const GroupRecords records = awaitTask(store.load());
    // Only the good group and its valid message are migrated; the message with a numeric author is
    // left out.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].first, "group|good");
    EXPECT_EQ(records[1].first, "message|good|me:1");
    const auto lines = warnings.take();
    EXPECT_EQ(lines, (std::vector<std::string>{"Skipped invalid legacy group: Invalid legacy group",
                                               "Skipped invalid legacy group message: good Unexpected value type",
                                               "Skipped invalid legacy group: Invalid legacy group",
                                               "Skipped invalid legacy group: Unexpected value type",
                                               "Skipped invalid legacy group: Invalid legacy group"}));

    // The record is gone, so later loads neither warn nor fail; what was skipped is still in its copy.
    EXPECT_EQ(awaitTask(store.load()), records);
    EXPECT_TRUE(warnings.take().empty());
    // The backup keeps the original state text exactly as it was written.
    EXPECT_EQ(backupRows(), (std::vector<SqlRow>{{"private_groups_backup", "legacy-state", state}}));
}

TEST_F(GroupDatabaseStoreTest, AnUnreadableLegacyStateIsSkipped) {
    WarningLog warnings;
    // Broken JSON, a non-list groups value and an empty object each migrate nothing. Only the
    // first two log a warning, since {} has no groups at all.
    for (const std::string data : {"{broken", R"({"groups":"none"})", "{}"}) {
        putState(data);
        EXPECT_TRUE(awaitTask(store.load()).empty()) << data;
        // Nothing was migrated; only the copy of the original record is left.
        EXPECT_EQ(featureRows(),
                  (std::vector<SqlRow>{{"private_groups_backup", "legacy-state", data, "1700000000000"}}))
            << data;
    }
    EXPECT_EQ(warnings.take(), (std::vector<std::string>{"Skipped invalid legacy group state: Invalid JSON",
                                                         "Skipped invalid legacy group state: Unexpected value type"}));
}

/// One device's database and store, reopened as after a restart of the application.
struct DeviceStorage {
    TempFolder temp;
    std::unique_ptr<DatabaseService> database;
    std::shared_ptr<GroupDatabaseStore> store;

    // Builds a new service and store over the same folder, keeping this device's id and the shared
    // clock. It returns the previous service still open, so the caller decides when to close it.
    std::unique_ptr<DatabaseService> reopen(const std::string &id, const ManualClock &clock) {
        auto previous = std::move(database);
        database = std::make_unique<DatabaseService>(temp.provider());
        store = std::make_shared<GroupDatabaseStore>(
            *database, [id]() { return id; }, [&clock]() { return clock.now(); });
        return previous;
    }
    SqlRow row(const std::string &columns) {
        const auto rows = rawQuery(temp.databasePath(), "SELECT " + columns + " FROM messages");
        // An empty row means there is not exactly one message row, which lets a test check that a
        // device holds none.
        return rows.size() == 1 ? rows.front() : SqlRow{};
    }
};

TEST_F(GroupDatabaseStoreTest, EnginesKeepTheirGroupsInTheirDatabases) {
    using test::GroupDevice;
    ManualClock clock;
    std::map<std::string, DeviceStorage> storage;
    for (const char *id : {"alice", "bob", "carol"})
        storage[id].reopen(id, clock);
    test::GroupNetwork net{clock};
    GroupDevice &a = net.add("alice", "Alice", storage["alice"].store);
    GroupDevice &b = net.add("bob", "Bob", storage["bob"].store);
    GroupDevice &c = net.add("carol", "Carol", storage["carol"].store);
    net.connect({"alice", "bob", "carol"});

    // The first device creates the group; after the network settles, both invitees accept.
    const std::string groupId = awaitTask(a.engine->create("Hikers", {b.profile, c.profile})).id();
    net.settle();
    awaitTask(b.engine->decide(groupId, true));
    awaitTask(c.engine->decide(groupId, true));
    net.settle();
    // Each device stores the group record once in private_groups.
    for (const char *id : {"alice", "bob", "carol"}) {
        EXPECT_EQ(rawValue(storage[id].temp.databasePath(),
                           "SELECT COUNT(*) FROM feature_records WHERE namespace = 'private_groups' AND id = 'group|" +
                               groupId + "'"),
                  "1")
            << id;
    }

    // With the third device offline, the post reaches only the second device.
    c.online = false;
    const std::string messageId = awaitTask(a.engine->post(groupId, "hello"));
    net.settle();
    const std::string columns = "uniqueId, sent, fromDeviceId, toDisplayName, message, isDelivered, isRead, status";
    // The author's row is sent and pending, the online receiver's row is received and delivered,
    // and the offline device has no row.
    EXPECT_EQ(storage["alice"].row(columns),
              (SqlRow{"group:" + groupId + ":" + messageId, "1", "alice", "Hikers", "hello", "0", "0", "pending"}));
    EXPECT_EQ(storage["bob"].row(columns),
              (SqlRow{"group:" + groupId + ":" + messageId, "0", "alice", "Hikers", "hello", "1", "0", "delivered"}));
    EXPECT_TRUE(storage["carol"].row(columns).empty());

    // Alice's application restarts while her post still waits for carol: the new engine, over a new
    // database service on the same file, finds it in the queue and delivers it.
    const auto queued = [&a]() {
        // Lists each queued entry as its id and kind, so the queue can be compared across the
        // restart.
        std::vector<std::string> kinds;
        for (const auto &[id, entry] : a.engine->queue())
            kinds.push_back(id + " " + std::string(entry->text("kind")));
        return kinds;
    };
    const auto queuedBefore = queued();
    EXPECT_TRUE(std::ranges::any_of(queuedBefore, [](const std::string &k) { return k.ends_with(" post"); }));
    // Closes the engine, builds a new service and store on the same file, restarts the engine over
    // them, and only then closes the old service.
    awaitTask(a.engine->close());
    auto previous = storage["alice"].reopen("alice", clock);
    a.durable = storage["alice"].store;
    net.restart(a);
    awaitTask(previous->close());
    // The restarted engine restored the same queue from the database.
    EXPECT_EQ(queued(), queuedBefore);
    c.online = true;
    net.settle();
    EXPECT_EQ(c.notices, (std::vector<std::pair<std::string, std::string>>{{groupId, "hello"}}));
    // Delivery to the last recipient turns the author's row delivered.
    EXPECT_EQ(storage["alice"].row("isDelivered, isRead, status"), (SqlRow{"1", "0", "delivered"}));

    awaitTask(b.engine->markRead(groupId));
    awaitTask(c.engine->markRead(groupId));
    net.settle();
    // Once both recipients have read the post, the author's row is read, and a reader's own row is
    // marked read as well.
    EXPECT_EQ(storage["alice"].row("isDelivered, isRead, status"), (SqlRow{"1", "1", "read"}));
    EXPECT_EQ(storage["carol"].row("sent, isRead, status"), (SqlRow{"0", "1", "read"}));

    // What every engine holds is what a fresh start over its database restores.
    for (GroupDevice *device : {&a, &b, &c}) {
        // Each device restarts over a fresh service and must restore exactly the group it held,
        // compared as JSON.
        const auto before = device->engine->groups();
        auto old = storage[device->id].reopen(device->id, clock);
        device->durable = storage[device->id].store;
        net.restart(*device);
        awaitTask(old->close());
        const auto after = device->engine->groups();
        ASSERT_EQ(after.size(), 1u) << device->id;
        EXPECT_EQ(encodeJson(after[0].toJson()), encodeJson(before[0].toJson())) << device->id;
    }
    EXPECT_TRUE(a.errors.empty() && b.errors.empty() && c.errors.empty());

    for (GroupDevice *device : {&a, &b, &c})
        awaitTask(device->engine->close());
    net.failPending();
    for (auto &[id, s] : storage)
        awaitTask(s.database->close());
}

} // namespace
