/*
 * Tests the message repository against a real temporary database file and attachment folder. Each
 * fixture registers logging, error handling, encryption, the database, an attachment store and the
 * repository in one service container. The database gets its folder from a coroutine that throws
 * once a shared flag is set, so one test can make every later open fail. Tests drive the
 * repository through awaitTask, count its changes signal, read the raw database with rawValue and
 * rawQuery, and check the reports the error handler collects. One table-driven test pairs each
 * failing operation with its report prefix, its context text and what the caller gets back.
 */
#include "repository/message_repository.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <functional>

#include "app/app_services.h"
#include "core/crypto.h"
#include "platform/attachment_store.h"
#include "service/shell/error_handler_service.h"
#include "service/shell/logging_service.h"
#include "service/messaging/web_crypto_encryption_service.h"
#include "temp_database.h"
#include "await_task.h"

using namespace zorim;
using namespace zorim::app;
using zorim::test::rawQuery;
using zorim::test::rawValue;
using zorim::test::TempFolder;

namespace {

// Because this is a coroutine, the throw is stored in the returned task and only surfaces when the
// task is awaited. The flag is read when the task runs, so setting it later changes what later
// calls get.
QCoro::Task<std::string> folderOrFailure(std::shared_ptr<bool> failing, std::string folder) {
    if (*failing) throw DatabaseException("disk unavailable");
    co_return folder;
}

// Counts how often the repository asks to clear group and area histories. A test sets ready to
// choose what groupsReady answers.
struct FakeHistories : SharedHistories {
    bool ready = true;
    int groupClears = 0;
    int areaClears = 0;
    bool groupsReady() const override { return ready; }
    QCoro::Task<> clearGroupHistories() override {
        ++groupClears;
        co_return;
    }
    QCoro::Task<> clearAreaHistory() override {
        ++areaClears;
        co_return;
    }
};

// Answers "me", the same id that makeMessage treats as the own device when it sets the sent flag.
struct OwnId : OwnDeviceIdSource {
    std::string ownDeviceId() const override { return "me"; }
};

// Sent is true only when the sender is "me". A file path makes it a file message. The time is a
// fixed epoch plus second seconds, so a higher second is newer: second 3 gives 1,700,000,003,000
// ms.
Message makeMessage(std::string from, std::string to, int second, std::string uniqueId,
                    std::optional<std::string> text = std::string("hello"), std::optional<std::string> filePath = {}) {
    MessageFields f;
    f.sent = from == "me";
    f.fromDeviceId = std::move(from);
    f.toDeviceId = std::move(to);
    f.message = std::move(text);
    f.messageType = filePath ? MessageType::file : MessageType::chat;
    f.filePath = std::move(filePath);
    f.dateTime = IsoDateTime{fromEpochMillis(1'700'000'000'000 + std::int64_t(second) * 1000), false};
    f.uniqueId = std::move(uniqueId);
    return Message(std::move(f));
}

// Members are destroyed in reverse order, so the service container goes before the temporary
// folders whose paths it holds.
class MessageRepositoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        services.registerService(std::make_shared<LoggingService>(false));
        errors = services.registerService(std::make_shared<ErrorHandlerService>(services));
        services.registerService(std::make_shared<WebCryptoEncryptionService>());
        // The folder lambda keeps its own copy of the shared flag pointer, so failEverything can
        // make later opens fail without registering the service again.
        db = services.registerService(std::make_shared<DatabaseService>([failing = failing, folder = temp.folder()]() {
                                          return folderOrFailure(failing, folder);
                                      }),
                                      [db = std::weak_ptr<DatabaseService>()]() {});
        store = services.registerService<AttachmentStore>(std::make_shared<PlatformAttachmentStore>(documents.path()));
        repository = services.registerService(std::make_shared<MessageRepository>(services));
        // Every changes emission raises changeEvents, which the tests use to check what the
        // repository announced.
        QObject::connect(repository.get(), &MessageRepository::changes, [this] { ++changeEvents; });
    }
    void TearDown() override {
        // The database is closed before the container is reset, so its file is released before the
        // temporary folder is removed.
        test::awaitTask(db->close());
        test::awaitTask(services.reset());
    }

    /// From now on every database call fails (as with a disk that went away).
    void failEverything() {
        *failing = true;
        // Closing drops the open connection. The next call must reopen it and so meets the
        // throwing folder coroutine, which is why unreported failures later start with "Failed to
        // initialize database".
        test::awaitTask(db->close());
    }
    std::string path() const { return temp.databasePath(); }
    // Returns a snapshot, so call it again after an operation to see new reports.
    QList<AppError> reports() const { return errors->errors.value(); }
    std::string storeFile(const std::string &uniqueId, const std::string &name) {
        // Writes the bytes "content" through the store and returns the path the store chose. Only
        // files placed this way count as the store's own when messages are deleted.
        return test::awaitTask(store->storeAttachment(uniqueId, name, toBytes("content")));
    }

    TempFolder temp;
    QTemporaryDir documents;
    std::shared_ptr<bool> failing = std::make_shared<bool>(false);
    AppServices services;
    std::shared_ptr<ErrorHandlerService> errors;
    std::shared_ptr<DatabaseService> db;
    std::shared_ptr<AttachmentStore> store;
    std::shared_ptr<MessageRepository> repository;
    int changeEvents = 0;
};

TEST_F(MessageRepositoryTest, SaveHashesTheTextAndAnnouncesTheChange) {
    const auto id = test::awaitTask(repository->saveMessage(makeMessage("me", "peer", 1, "u-1", "hi")));
    ASSERT_TRUE(id);
    EXPECT_EQ(changeEvents, 1);
    // The stored hash is the SHA-256 hex of the message text.
    EXPECT_EQ(rawValue(path(), "SELECT messageHash FROM messages WHERE uniqueId = 'u-1'"),
              crypto::sha256Hex(std::string_view("hi")));
    // The same unique id between the same devices gives the stored row again.
    EXPECT_EQ(test::awaitTask(repository->saveMessage(makeMessage("me", "peer", 1, "u-1", "hi"))), id);
    // A repeated save of the same row still emits a change, so the count goes from 1 to 2.
    EXPECT_EQ(changeEvents, 2);

    // A file message with no text is hashed as the empty string.
    test::awaitTask(repository->saveMessage(makeMessage("me", "peer", 2, "f-1", std::nullopt, "/x/file.bin")));
    EXPECT_EQ(rawValue(path(), "SELECT messageHash FROM messages WHERE uniqueId = 'f-1'"),
              crypto::sha256Hex(std::string_view("")));

    // Another pair under a stored unique id: refused, reported, no change.
    EXPECT_FALSE(test::awaitTask(repository->saveMessage(makeMessage("eve", "peer", 3, "u-1"))));
    // The refused save also raises the count, from 2 to 3, while the stored row stays as it was.
    EXPECT_EQ(changeEvents, 3);
    ASSERT_EQ(reports().size(), 1);
    EXPECT_EQ(reports()[0].message, "Database Error: Failed to save message: DatabaseException: Failed to insert "
                                    "message: DatabaseException: Message identifier collision");
    // The context names the insert and the colliding unique id.
    EXPECT_EQ(contextText(*reports()[0].context), "{operation: insertMessage, messageId: u-1}");
}

TEST_F(MessageRepositoryTest, PagesOfTwentyWithoutGroupMessages) {
    for (int i = 1; i <= 65; ++i) {
        test::awaitTask(repository->saveMessage(
            makeMessage(i % 2 ? "me" : "peer", i % 2 ? "peer" : "me", i, "m-" + std::to_string(i))));
    }
    // Moving m-65 into a group conversation leaves 64 private messages for the page queries.
    rawQuery(path(), "UPDATE messages SET conversationId = 'group:g' WHERE uniqueId = 'm-65'");
    // Pages are 20 rows, newest first, from offset 40. Of m-64 down to m-1, the 41st newest is
    // m-24 and the 20th row after it is m-5.
    const auto page = test::awaitTask(repository->getMessagesForChat("me", "peer", 40));
    ASSERT_EQ(page.size(), 20u);
    EXPECT_EQ(page.front().uniqueId(), "m-24"); // 64 private ones: the 41st newest is m-24
    EXPECT_EQ(page.back().uniqueId(), "m-5");
    // Offset 60 leaves 64 - 60 = 4 rows.
    EXPECT_EQ(test::awaitTask(repository->getMessagesForChat("me", "peer", 60)).size(), 4u);
}

TEST_F(MessageRepositoryTest, DeletingRemovesOwnedFilesOnly) {
    const auto owned = storeFile("f-1", "a.txt");
    const QString outside = documents.path() + "/outside.txt";
    {
        QFile file(outside);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("keep");
    }
    test::awaitTask(repository->saveMessage(makeMessage("peer", "me", 1, "f-1", std::nullopt, owned)));
    test::awaitTask(repository->saveMessage(makeMessage("peer", "me", 2, "f-2", std::nullopt, outside.toStdString())));
    // Resets the count so only the deletes below are measured.
    changeEvents = 0;

    // Deleting an unknown unique id touches nothing and emits nothing.
    test::awaitTask(repository->deleteMessage("missing"));
    EXPECT_EQ(changeEvents, 0) << "nothing stored, nothing announced";
    test::awaitTask(repository->deleteMessage("f-1"));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(owned)));
    test::awaitTask(repository->deleteMessage("f-2"));
    // The path of f-2 lies in the documents folder but was not written by the store, so deleting
    // its message leaves the file alone.
    EXPECT_TRUE(QFile::exists(outside)) << "a file outside the attachment folder stays";
    EXPECT_EQ(rawValue(path(), "SELECT COUNT(*) FROM messages"), "0");
    // One change for each of the two real deletes.
    EXPECT_EQ(changeEvents, 2);
    EXPECT_TRUE(reports().isEmpty());
}

TEST_F(MessageRepositoryTest, DeletingAConversationTakesItsFilesAfterTheRows) {
    const auto file = storeFile("c-1", "b.txt");
    test::awaitTask(repository->saveMessage(makeMessage("me", "peer", 1, "c-1", std::nullopt, file)));
    test::awaitTask(repository->saveMessage(makeMessage("peer", "me", 2, "c-2")));
    // A message with a different partner must survive the conversation delete.
    test::awaitTask(repository->saveMessage(makeMessage("me", "other", 3, "c-3")));
    changeEvents = 0;
    test::awaitTask(repository->deleteConversation("me", "peer"));
    // The whole conversation, two rows here, is announced as one change.
    EXPECT_EQ(changeEvents, 1);
    EXPECT_EQ(rawValue(path(), "SELECT group_concat(uniqueId) FROM messages"), "c-3");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(file)));
}

TEST_F(MessageRepositoryTest, DeleteAllWithoutReadyGroupsStillDeletesEverything) {
    // Registered after the repository was created, yet deleteAllMessages below still reaches it.
    auto histories = services.registerService<SharedHistories>(std::make_shared<FakeHistories>());
    auto &fake = static_cast<FakeHistories &>(*histories);
    const auto file = storeFile("a-1", "c.txt");
    test::awaitTask(repository->saveMessage(makeMessage("me", "peer", 1, "a-1", std::nullopt, file)));
    test::awaitTask(repository->saveMessage(makeMessage("me", "peer", 2, "a-2")));

    fake.ready = false;
    // With groups not ready, the call returns false but still clears the area history, the rows
    // and the attachment file. Only the group clear is skipped.
    EXPECT_FALSE(test::awaitTask(repository->deleteAllMessages()));
    EXPECT_EQ(fake.groupClears, 0);
    EXPECT_EQ(fake.areaClears, 1);
    EXPECT_EQ(rawValue(path(), "SELECT COUNT(*) FROM messages"), "0");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(file)));

    fake.ready = true;
    // Once groups are ready, the same call returns true and clears group histories once.
    EXPECT_TRUE(test::awaitTask(repository->deleteAllMessages()));
    EXPECT_EQ(fake.groupClears, 1);
}

TEST_F(MessageRepositoryTest, ClosedRepositoryStillStoresButAnnouncesNothing) {
    // After onClose, saving still writes the row but emits nothing.
    test::awaitTask(repository->onClose());
    EXPECT_TRUE(test::awaitTask(repository->saveMessage(makeMessage("me", "peer", 1, "z-1"))));
    EXPECT_EQ(changeEvents, 0);
    EXPECT_EQ(rawValue(path(), "SELECT COUNT(*) FROM messages"), "1");
}

TEST_F(MessageRepositoryTest, ConversationHistoryUsesTheOwnDeviceId) {
    // hasConversationHistory takes only the partner. The own side comes from this source, so the
    // row from peer to "me" counts.
    services.registerService<OwnDeviceIdSource>(std::make_shared<OwnId>());
    test::awaitTask(repository->saveMessage(makeMessage("peer", "me", 1, "h-1")));
    EXPECT_TRUE(test::awaitTask(repository->hasConversationHistory("peer")));
    EXPECT_FALSE(test::awaitTask(repository->hasConversationHistory("stranger")));
}

/// Every operation against a database that fails: what it reports and what reaches the caller.
TEST_F(MessageRepositoryTest, EachFailingOperationReportsAsItsTableSays) {
    using Call = std::function<QCoro::Task<std::string>(MessageRepository &)>;
    // One row of the table: how to call the operation and what it must report and return.
    struct Case {
        const char *name;
        Call call;           // answers what the caller saw
        const char *prefix;  // of the reported message after "Database Error: "; null: no report
        const char *context; // the context's text form
        const char *seen;    // "rethrown" when the failure reaches the caller
    };
    // Turns a task with no useful result into "done" on success. An exception passes through to
    // the loop's catch.
    static const auto text = [](auto task) -> QCoro::Task<std::string> {
        co_await std::move(task);
        co_return "done";
    };
    const Case cases[] = {
        {"saveMessage",
         [](MessageRepository &r) -> QCoro::Task<std::string> {
             auto id = co_await r.saveMessage(makeMessage("me", "peer", 1, "u-9"));
             co_return id ? "id" : "null";
         },
         "Failed to save message: ", "{operation: insertMessage, messageId: u-9}", "null"},
        {"getMessagesForChat",
         [](MessageRepository &r) -> QCoro::Task<std::string> {
             auto page = co_await r.getMessagesForChat("a", "b", 0);
             co_return page.empty() ? "empty" : "rows";
         },
         "Failed to get messages for chat: ", "{operation: getMessagesForChat, deviceId1: a, deviceId2: b}", "empty"},
        {"updateMessageStatus",
         [](MessageRepository &r) { return text(r.updateMessageStatus("u", MessageStatus::failed)); },
         "Failed to update message status: ",
         "{operation: updateMessageStatus, uniqueId: u, newStatus: MessageStatus.failed}", "rethrown"},
        {"getMessageByUniqueId",
         [](MessageRepository &r) -> QCoro::Task<std::string> {
             auto m = co_await r.getMessageByUniqueId("u");
             co_return m ? "message" : "null";
         },
         "Failed to get message by unique ID: ", "{operation: getMessageByUniqueId, uniqueId: u}", "null"},
        {"markPrivateMessagesRead", [](MessageRepository &r) { return text(r.markPrivateMessagesRead({"u"})); },
         nullptr, nullptr, "rethrown"},
        {"getPrivateMessagesByIds", [](MessageRepository &r) { return text(r.getPrivateMessagesByIds({"u"})); },
         nullptr, nullptr, "rethrown"},
        {"updateMessageWithFile", [](MessageRepository &r) { return text(r.updateMessageWithFile("u", "/p")); },
         "Failed to update message with file: ", "{operation: updateMessageWithFile, uniqueId: u, filePath: /p}",
         "rethrown"},
        {"updateMessageFilePayloadId", [](MessageRepository &r) { return text(r.updateMessageFilePayloadId("u", 7)); },
         "Failed to update message file payload ID: ",
         "{operation: updateMessageFilePayloadId, uniqueId: u, filePayloadId: 7}", "rethrown"},
        {"getMessageStatistics",
         [](MessageRepository &r) -> QCoro::Task<std::string> {
             auto stats = co_await r.getMessageStatistics("me");
             co_return stats.empty() ? "empty" : "counts";
         },
         "Failed to get message statistics: ", "{operation: getMessageStatistics}", "empty"},
        {"hasConversationHistory",
         [](MessageRepository &r) -> QCoro::Task<std::string> {
             co_return (co_await r.hasConversationHistory("p")) ? "true" : "false";
         },
         "Failed to check conversation history: ", "{operation: hasConversationHistory, partnerId: p}", "false"},
        {"deleteConversation", [](MessageRepository &r) { return text(r.deleteConversation("a", "b")); },
         "Failed to delete conversation: ", "{operation: deleteConversation, deviceId1: a, deviceId2: b}", "done"},
        {"getConversationPartners",
         [](MessageRepository &r) -> QCoro::Task<std::string> {
             co_return (co_await r.getConversationPartners("me")).empty() ? "empty" : "rows";
         },
         "Failed to get conversation partners: ", "{operation: getConversationPartners, currentUserId: me}", "empty"},
        {"upsertDeviceInfo",
         [](MessageRepository &r) {
             return text(r.upsertDeviceInfo(Device{"d-1", "", "n", 1, Gender::male, "", false}));
         },
         "Failed to upsert device info: ", "{operation: upsertDeviceInfo, deviceId: d-1}", "done"},
        {"enforceMessageRetentionPolicy",
         [](MessageRepository &r) { return text(r.enforceMessageRetentionPolicy("a", "b", 10)); },
         "Failed to enforce message retention policy: ", "{operation: enforceMessageRetentionPolicy}", "done"},
        {"deleteAllMessages", [](MessageRepository &r) { return text(r.deleteAllMessages()); },
         "Failed to delete all messages: ", "{operation: deleteAllMessages}", "rethrown"},
        // Its own read fails first: reported as that read, and nothing is deleted.
        {"deleteMessage", [](MessageRepository &r) { return text(r.deleteMessage("u")); },
         "Failed to get message by unique ID: ", "{operation: getMessageByUniqueId, uniqueId: u}", "done"},
    };
    // From here every case meets a database that cannot open.
    failEverything();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // Reports build up across cases, so each case compares against the count it started with.
        const auto before = reports().size();
        std::string seen;
        std::string passedOn;
        try {
            seen = test::awaitTask(c.call(*repository));
        } catch (const DatabaseException &error) {
            seen = "rethrown";
            // Keeps the text of the passed-on exception so it can be matched against the report.
            passedOn = error.toString();
        }
        EXPECT_EQ(seen, c.seen);
        if (!c.prefix) {
            // An unreported failure must be the initialization error itself, not a wrapped one.
            EXPECT_EQ(passedOn.rfind("DatabaseException: Failed to initialize database: ", 0), 0u) << passedOn;
            EXPECT_EQ(reports().size(), before) << "no report";
            continue;
        }
        ASSERT_EQ(reports().size(), before + 1);
        const AppError report = reports().back();
        EXPECT_EQ(report.category, ErrorCategory::database);
        EXPECT_EQ(report.severity, ErrorSeverity::high);
        // A report is "Database Error: ", then the operation's prefix, then the wrapped exception
        // text.
        EXPECT_EQ(report.message.rfind("Database Error: " + std::string(c.prefix) + "DatabaseException: ", 0), 0u)
            << report.message;
        // The root cause from the folder coroutine must survive all the wrapping.
        EXPECT_NE(report.message.find("disk unavailable"), std::string::npos) << report.message;
        if (!passedOn.empty()) {
            // For rethrown cases the report must describe the same failure the caller received.
            EXPECT_EQ(report.message, "Database Error: " + std::string(c.prefix) + passedOn)
                << "the reported failure is the one passed on";
        }
        ASSERT_TRUE(report.context);
        EXPECT_EQ(contextText(*report.context), c.context);
    }
    // No failing operation may announce a change.
    EXPECT_EQ(changeEvents, 0);
}

TEST_F(MessageRepositoryTest, AMessageWhoseRowStaysKeepsItsFile) {
    const auto file = storeFile("k-1", "keep.txt");
    test::awaitTask(repository->saveMessage(makeMessage("peer", "me", 1, "k-1", std::nullopt, file)));
    // The trigger makes every delete on messages abort, so the row cannot be removed.
    rawQuery(path(), "CREATE TRIGGER refuse BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
    changeEvents = 0;
    test::awaitTask(repository->deleteMessage("k-1"));
    EXPECT_EQ(rawValue(path(), "SELECT filePath FROM messages WHERE uniqueId = 'k-1'"), file);
    // The file is kept while its row still names it; deleting it would leave the row pointing at a
    // missing file.
    EXPECT_TRUE(QFile::exists(QString::fromStdString(file))) << "the row still names its file";
    EXPECT_EQ(changeEvents, 0);
    ASSERT_EQ(reports().size(), 1);
    // The failed delete is reported once, under the deleteMessage context.
    EXPECT_EQ(contextText(*reports()[0].context), "{operation: deleteMessage, uniqueId: k-1}");

    rawQuery(path(), "DROP TRIGGER refuse");
    // With the trigger gone, the same call removes the row and the file and emits one change.
    test::awaitTask(repository->deleteMessage("k-1"));
    EXPECT_EQ(rawValue(path(), "SELECT COUNT(*) FROM messages"), "0");
    EXPECT_FALSE(QFile::exists(QString::fromStdString(file)));
    EXPECT_EQ(changeEvents, 1);
}

TEST_F(MessageRepositoryTest, FailingRowDeletionIsReportedAndFileFailuresDoNotStopIt) {
    test::awaitTask(repository->saveMessage(makeMessage("me", "peer", 1, "d-1")));
    rawQuery(path(), "CREATE TRIGGER refuse BEFORE DELETE ON messages BEGIN SELECT RAISE(ABORT, 'refused'); END");
    changeEvents = 0;
    test::awaitTask(repository->deleteMessage("d-1"));
    ASSERT_EQ(reports().size(), 1);
    // The message is wrapped twice, and the trigger's text "refused" is the innermost cause.
    EXPECT_EQ(reports()[0].message,
              "Database Error: Failed to delete message: DatabaseException: Failed to delete message: "
              "DatabaseException: refused");
    EXPECT_EQ(contextText(*reports()[0].context), "{operation: deleteMessage, uniqueId: d-1}");
    EXPECT_EQ(changeEvents, 0);
    rawQuery(path(), "DROP TRIGGER refuse");

    // Without an attachment store the file cannot be deleted: reported low, the row still goes.
    test::awaitTask(repository->saveMessage(makeMessage("me", "peer", 2, "d-2", std::nullopt, "/tmp/x.bin")));
    // A second container without an attachment store, so the repository cannot remove files.
    AppServices other;
    other.registerService(std::make_shared<LoggingService>(false));
    auto otherErrors = other.registerService(std::make_shared<ErrorHandlerService>(other));
    // Shares the same database service, so the d-2 row saved above is visible to this repository.
    other.registerService(std::shared_ptr<DatabaseService>(db));
    other.registerService(std::make_shared<WebCryptoEncryptionService>());
    auto bare = other.registerService(std::make_shared<MessageRepository>(other));
    test::awaitTask(bare->deleteMessage("d-2"));
    ASSERT_EQ(otherErrors->errors.value().size(), 1);
    // A file that cannot be deleted is reported as a low-severity system error, and the row is
    // still deleted.
    EXPECT_EQ(otherErrors->errors.value()[0].message, "Failed to delete file: /tmp/x.bin");
    EXPECT_EQ(otherErrors->errors.value()[0].severity, ErrorSeverity::low);
    EXPECT_EQ(otherErrors->errors.value()[0].category, ErrorCategory::system);
    EXPECT_EQ(rawValue(path(), "SELECT COUNT(*) FROM messages WHERE uniqueId = 'd-2'"), "0");
    // Only this container is reset here; the shared database is closed by TearDown.
    test::awaitTask(other.reset());
}

} // namespace
