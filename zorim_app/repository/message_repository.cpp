/*
 * Wraps the database service's message operations for the rest of the app. Most public operations
 * build a failure report for the error handler and a start function, then pass both with a
 * QPointer owner to one of the reportThen helpers. Services are fetched lazily from AppServices
 * and cached, except the attachment store, which is read on each use. Row changes emit changes
 * through fireChange, which stays silent once closed. Deleting a message, a conversation or all
 * messages removes rows first and attachment files after, checking after each await that the
 * repository still exists.
 */
#include "repository/message_repository.h"

#include <QPointer>

#include "app/app_services.h"
#include "platform/attachment_store.h"
#include "platform/database_exception.h"
#include "service/messaging/web_crypto_encryption_service.h"
#include "service/shell/error_handler_service.h"
#include "service/shell/reported_operation.h"

namespace zorim::app {

MessageRepository::MessageRepository(AppServices &services) : AppComponent(services) {}

QCoro::Task<> MessageRepository::onClose() {
    // Drops every receiver of the changes signal before the base close, so work finishing later
    // reaches no listener.
    disconnect(this, &MessageRepository::changes, nullptr, nullptr);
    co_await AppComponent::onClose();
}

// The services are looked up on first use, so the repository may be created before them.
std::shared_ptr<DatabaseService> MessageRepository::database() {
    // Cached after the first read; a later replacement of the service in AppServices is not seen
    // here.
    if (!_databaseService) _databaseService = services().read<DatabaseService>();
    return _databaseService;
}

std::shared_ptr<ErrorHandlerService> MessageRepository::errorHandler() {
    // The error handler is optional: while absent, nullptr is returned and the lookup is retried
    // on the next call.
    if (!_errorHandler && services().contains<ErrorHandlerService>()) {
        _errorHandler = services().read<ErrorHandlerService>();
    }
    return _errorHandler;
}

std::shared_ptr<WebCryptoEncryptionService> MessageRepository::encryption() {
    if (!_encryptionService) _encryptionService = services().read<WebCryptoEncryptionService>();
    return _encryptionService;
}

// Coroutines resuming after close call this without further checks; the closed test keeps them
// silent.
void MessageRepository::fireChange() {
    if (!isClosed()) emit changes();
}

// The handler receives the prefix joined with describeFailure's text of the error, plus the
// operation name and context; with no handler registered the failure is dropped.
FailureReport MessageRepository::reportAs(std::string prefix, std::string operation, std::optional<Map> context) {
    // Called by the operation helper only while the repository lives.
    return [this, prefix = std::move(prefix), operation = std::move(operation),
            context = std::move(context)](std::exception_ptr error) {
        if (auto handler = errorHandler()) {
            handler->handleDatabaseError(prefix + describeFailure(error), operation, context);
        }
    };
}

// held lives among the start lambda's captures, so the service stays alive as long as the start
// function is kept, not just during the call.
template <typename T>
OperationStart<T> MessageRepository::onDatabase(std::function<QCoro::Task<T>(DatabaseService &)> call) {
    // The service is looked up when the operation starts and held until it ends.
    return [this, call = std::move(call), held = std::shared_ptr<DatabaseService>()]() mutable {
        held = database();
        return call(*held);
    };
}

// Callers build the message before the co_await: GCC 12 may destroy owning temporaries of a
// co_await expression twice.
QCoro::Task<bool> MessageRepository::deleteFile(std::string path, std::string failureMessage) {
    // A failure becomes a low-severity system error carrying the caller's message;
    // deleteAllMessages treats a false answer as a file not removed.
    OperationStart<bool> start = [this, path = std::move(path)]() { return deleteOwnedFile(path); };
    FailureReport report = [this, failureMessage = std::move(failureMessage)](std::exception_ptr) {
        if (auto handler = errorHandler()) {
            handler->handleError(AppError(failureMessage, ErrorSeverity::low, ErrorCategory::system));
        }
    };
    // Guarded pointer: it becomes null if the repository is destroyed while the operation runs.
    QPointer<QObject> owner(this);
    co_return co_await reportThenAnswer(std::move(owner), std::move(start), std::move(report), false);
}

QCoro::Task<bool> MessageRepository::deleteOwnedFile(std::string path) {
    // Looked up before each use: the store may be replaced while the repository lives.
    auto store = services().read<AttachmentStore>();
    // A store failure propagates out of this task; true is answered only after the deletion
    // completes.
    co_await store->deleteOwnedAttachment(path);
    co_return true;
}

QCoro::Task<std::optional<std::int64_t>> MessageRepository::storeMessage(Message message) {
    // Checked after the insert because the repository may be destroyed while the coroutine waits;
    // db holds the service over the same span.
    QPointer<MessageRepository> self(this);
    // Computed before the insert, from the message text or an empty string when there is none.
    const auto hash = encryption()->generateMessageHash(message.message().value_or(std::string()));
    auto db = database();
    const auto id = co_await db->insertMessage(message, hash);
    if (self) self->fireChange();
    co_return std::optional<std::int64_t>(id);
}

QCoro::Task<std::optional<std::int64_t>> MessageRepository::saveMessage(Message message) {
    // The report is built first: the start lambda moves message away, after which uniqueId would
    // be read from a moved-from object.
    FailureReport report =
        reportAs("Failed to save message: ", "insertMessage", Map{{"messageId", message.uniqueId()}});
    OperationStart<std::optional<std::int64_t>> start = [this, message = std::move(message)]() {
        return storeMessage(message);
    };
    QPointer<QObject> owner(this);
    co_return co_await reportThenAnswer(std::move(owner), std::move(start), std::move(report), std::nullopt);
}

QCoro::Task<std::vector<Message>> MessageRepository::getMessagesForChat(std::string deviceId1, std::string deviceId2,
                                                                        std::int64_t offset) {
    FailureReport report = reportAs("Failed to get messages for chat: ", "getMessagesForChat",
                                    Map{{"deviceId1", deviceId1}, {"deviceId2", deviceId2}});
    // Reads one page of kPageSize messages from offset; the ids are captured by copy so the start
    // owns its arguments.
    auto start = onDatabase<std::vector<Message>>([deviceId1, deviceId2, offset](DatabaseService &db) {
        return db.getMessagesForChat(deviceId1, deviceId2, kPageSize, offset);
    });
    QPointer<QObject> owner(this);
    co_return co_await reportThenAnswer(std::move(owner), std::move(start), std::move(report), std::vector<Message>{});
}

QCoro::Task<> MessageRepository::updateMessageStatus(std::string uniqueId, MessageStatus status) {
    // Unlike the reads, this uses reportThenRethrow and passes no fallback value.
    FailureReport report = reportAs("Failed to update message status: ", "updateMessageStatus",
                                    Map{{"uniqueId", uniqueId}, {"newStatus", textForm(status)}});
    auto start = onDatabase<void>(
        [uniqueId, status](DatabaseService &db) { return db.updateMessageByUniqueId(uniqueId, status); });
    QPointer<QObject> owner(this);
    co_await reportThenRethrow(std::move(owner), std::move(start), std::move(report));
}

QCoro::Task<std::optional<Message>> MessageRepository::getMessageByUniqueId(std::string uniqueId) {
    FailureReport report =
        reportAs("Failed to get message by unique ID: ", "getMessageByUniqueId", Map{{"uniqueId", uniqueId}});
    auto start = onDatabase<std::optional<Message>>(
        [uniqueId](DatabaseService &db) { return db.getMessageByUniqueId(uniqueId); });
    QPointer<QObject> owner(this);
    co_return co_await reportThenAnswer(std::move(owner), std::move(start), std::move(report), std::nullopt);
}

// No report is built: a failure here propagates to the caller without reaching the error handler;
// the same holds for getPrivateMessagesByIds.
QCoro::Task<> MessageRepository::markPrivateMessagesRead(std::vector<std::string> uniqueIds) {
    auto db = database();
    co_await db->markPrivateMessagesRead(std::move(uniqueIds));
}

QCoro::Task<std::vector<Message>> MessageRepository::getPrivateMessagesByIds(std::vector<std::string> uniqueIds) {
    auto db = database();
    co_return co_await db->getPrivateMessagesByIds(std::move(uniqueIds));
}

QCoro::Task<> MessageRepository::updateMessageWithFile(std::string uniqueId, std::string filePath) {
    FailureReport report = reportAs("Failed to update message with file: ", "updateMessageWithFile",
                                    Map{{"uniqueId", uniqueId}, {"filePath", filePath}});
    auto start = onDatabase<void>(
        [uniqueId, filePath](DatabaseService &db) { return db.updateMessageWithFile(uniqueId, filePath); });
    QPointer<QObject> owner(this);
    co_await reportThenRethrow(std::move(owner), std::move(start), std::move(report));
}

QCoro::Task<> MessageRepository::updateMessageFilePayloadId(std::string uniqueId, std::int64_t payloadId) {
    FailureReport report = reportAs("Failed to update message file payload ID: ", "updateMessageFilePayloadId",
                                    Map{{"uniqueId", uniqueId}, {"filePayloadId", payloadId}});
    auto start = onDatabase<void>(
        [uniqueId, payloadId](DatabaseService &db) { return db.updateMessageFilePayloadId(uniqueId, payloadId); });
    QPointer<QObject> owner(this);
    co_await reportThenRethrow(std::move(owner), std::move(start), std::move(report));
}

QCoro::Task<Map> MessageRepository::getMessageStatistics(std::string userId) {
    FailureReport report = reportAs("Failed to get message statistics: ", "getMessageStatistics", std::nullopt);
    auto start = onDatabase<Map>([userId](DatabaseService &db) { return db.getMessageStatistics(userId); });
    QPointer<QObject> owner(this);
    co_return co_await reportThenAnswer(std::move(owner), std::move(start), std::move(report), Map{});
}

QCoro::Task<bool> MessageRepository::hasConversationHistory(std::string partnerId) {
    FailureReport report =
        reportAs("Failed to check conversation history: ", "hasConversationHistory", Map{{"partnerId", partnerId}});
    // The own device id is read when the start runs; without an OwnDeviceIdSource an empty id is
    // passed.
    auto start = onDatabase<bool>([this, partnerId](DatabaseService &db) {
        std::string ownId;
        if (services().contains<OwnDeviceIdSource>()) ownId = services().read<OwnDeviceIdSource>()->ownDeviceId();
        return db.hasConversation(ownId, partnerId);
    });
    QPointer<QObject> owner(this);
    co_return co_await reportThenAnswer(std::move(owner), std::move(start), std::move(report), false);
}

// Collects up to kConversationFileSweep messages from offset 0 before the rows go, since their
// file paths cannot be read afterwards; the optional lets deleteConversation tell a failed
// operation from an empty list.
QCoro::Task<std::optional<std::vector<Message>>> MessageRepository::deleteConversationRows(std::string deviceId1,
                                                                                           std::string deviceId2) {
    auto db = database();
    std::vector<Message> newest = co_await db->getMessagesForChat(deviceId1, deviceId2, kConversationFileSweep, 0);
    co_await db->deleteConversation(deviceId1, deviceId2);
    co_return std::optional<std::vector<Message>>(std::move(newest));
}

QCoro::Task<> MessageRepository::deleteConversation(std::string deviceId1, std::string deviceId2) {
    QPointer<MessageRepository> self(this);
    FailureReport report = reportAs("Failed to delete conversation: ", "deleteConversation",
                                    Map{{"deviceId1", deviceId1}, {"deviceId2", deviceId2}});
    OperationStart<std::optional<std::vector<Message>>> start = [this, deviceId1, deviceId2]() {
        return deleteConversationRows(deviceId1, deviceId2);
    };
    QPointer<QObject> owner(this);
    const auto newest = co_await reportThenAnswer(std::move(owner), std::move(start), std::move(report), std::nullopt);
    // A destroyed repository or no list means no signal and no file deletion.
    if (!self || !newest) co_return;
    self->fireChange();
    // Files go after the rows; those of older messages wait for the start-up clean-up.
    for (const auto &message : *newest) {
        // Files go one at a time; each deleteFile reports its own failure and the loop goes on.
        const auto &path = message.filePath();
        if (!path || path->empty()) continue;
        std::string failureMessage = "Failed to delete file: " + *path; // named: see deleteFile
        co_await self->deleteFile(*path, std::move(failureMessage));
        // Stops once the repository is destroyed mid-loop, leaving the remaining files on disk.
        if (!self) co_return;
    }
}

QCoro::Task<std::vector<ConversationPartner>> MessageRepository::getConversationPartners(std::string currentUserId) {
    FailureReport report = reportAs("Failed to get conversation partners: ", "getConversationPartners",
                                    Map{{"currentUserId", currentUserId}});
    auto start = onDatabase<std::vector<ConversationPartner>>(
        [currentUserId](DatabaseService &db) { return db.getConversationPartners(currentUserId); });
    QPointer<QObject> owner(this);
    co_return co_await reportThenAnswer(std::move(owner), std::move(start), std::move(report),
                                        std::vector<ConversationPartner>{});
}

QCoro::Task<> MessageRepository::upsertDeviceInfo(Device device) {
    FailureReport report = reportAs("Failed to upsert device info: ", "upsertDeviceInfo", Map{{"deviceId", device.id}});
    auto start =
        onDatabase<void>([device = std::move(device)](DatabaseService &db) { return db.upsertDeviceInfo(device); });
    QPointer<QObject> owner(this);
    // Device and retention updates use reportThenContinue, unlike the status and file updates.
    co_await reportThenContinue(std::move(owner), std::move(start), std::move(report));
}

QCoro::Task<> MessageRepository::enforceMessageRetentionPolicy(std::string deviceId1, std::string deviceId2,
                                                               std::int64_t keep) {
    FailureReport report =
        reportAs("Failed to enforce message retention policy: ", "enforceMessageRetentionPolicy", std::nullopt);
    auto start = onDatabase<void>([deviceId1, deviceId2, keep](DatabaseService &db) {
        return db.enforceMessageRetentionPolicy(deviceId1, deviceId2, keep);
    });
    QPointer<QObject> owner(this);
    co_await reportThenContinue(std::move(owner), std::move(start), std::move(report));
}

// Paths are read before any row is deleted. If the repository vanishes after that read, nothing is
// deleted and abandoned is set. When SharedHistories exists, group histories are cleared only if
// groupsReady, otherwise cleared becomes false, while the area history and every message row are
// still removed.
QCoro::Task<MessageRepository::ClearedRows> MessageRepository::deleteAllRows() {
    QPointer<MessageRepository> self(this);
    ClearedRows outcome;
    auto db = database();
    outcome.paths = co_await db->attachmentPaths();
    if (!self) {
        outcome.abandoned = true;
        co_return outcome;
    }
    if (self->services().contains<SharedHistories>()) {
        auto histories = self->services().read<SharedHistories>();
        if (histories->groupsReady()) {
            co_await histories->clearGroupHistories();
        } else {
            outcome.cleared = false;
        }
        co_await histories->clearAreaHistory();
    }
    co_await db->deleteAllMessages();
    co_return outcome;
}

// Example: three paths with one failed deletion answer false though every row is gone; an
// abandoned clear or a repository destroyed during file deletion also answers false.
QCoro::Task<bool> MessageRepository::deleteAllMessages() {
    QPointer<MessageRepository> self(this);
    FailureReport report = reportAs("Failed to delete all messages: ", "deleteAllMessages", std::nullopt);
    OperationStart<ClearedRows> start = [this]() { return deleteAllRows(); };
    QPointer<QObject> owner(this);
    const ClearedRows outcome = co_await reportThenRethrow(std::move(owner), std::move(start), std::move(report));
    if (outcome.abandoned) co_return false;
    bool cleared = outcome.cleared;
    // With the repository gone after the rows were deleted, files stay on disk and only the group
    // outcome is answered.
    if (!self) co_return cleared;
    self->fireChange();
    for (const auto &path : outcome.paths) {
        const bool deleted = co_await self->deleteFile(path, std::string("Failed to delete an owned attachment"));
        if (!deleted) cleared = false;
        if (!self) co_return false;
    }
    co_return cleared;
}

QCoro::Task<bool> MessageRepository::deleteRow(std::string uniqueId) {
    auto db = database();
    // A delete failure throws, so true is answered only after the row is gone.
    co_await db->deleteMessage(uniqueId);
    co_return true;
}

QCoro::Task<> MessageRepository::deleteMessage(std::string uniqueId) {
    QPointer<MessageRepository> self(this);
    // Read first to learn the file path; a missing message or destroyed repository ends here with
    // nothing deleted.
    const auto message = co_await getMessageByUniqueId(uniqueId);
    if (!self || !message) co_return;
    // The row goes first: if that fails, or the process dies, the message keeps its file. A file whose row
    // is gone is removed by the orphan clean-up.
    FailureReport report = self->reportAs("Failed to delete message: ", "deleteMessage", Map{{"uniqueId", uniqueId}});
    OperationStart<bool> start = [this, uniqueId]() { return deleteRow(uniqueId); };
    QPointer<QObject> owner(self.data());
    const bool removed = co_await reportThenAnswer(std::move(owner), std::move(start), std::move(report), false);
    if (!self || !removed) co_return;
    self->fireChange();
    // Only a non-empty file path leads to a file deletion.
    if (const auto &path = message->filePath(); path && !path->empty()) {
        std::string failureMessage = "Failed to delete file: " + *path; // named: see deleteFile
        co_await self->deleteFile(*path, std::move(failureMessage));
    }
}

} // namespace zorim::app
