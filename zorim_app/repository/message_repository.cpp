#include "repository/message_repository.h"

#include <QPointer>

#include "app/app_services.h"
#include "platform/attachment_store.h"
#include "platform/database_exception.h"
#include "service/shell/error_handler_service.h"
#include "service/messaging/web_crypto_encryption_service.h"

namespace zorim::app {

MessageRepository::MessageRepository(AppServices &services) : AppComponent(services) {}

QCoro::Task<> MessageRepository::onClose() {
    disconnect(this, &MessageRepository::changes, nullptr, nullptr);
    co_await AppComponent::onClose();
}

// The services are looked up on first use, so the repository may be created before them.
std::shared_ptr<DatabaseService> MessageRepository::database() {
    if (!_databaseService) _databaseService = services().read<DatabaseService>();
    return _databaseService;
}

std::shared_ptr<ErrorHandlerService> MessageRepository::errorHandler() {
    if (!_errorHandler && services().contains<ErrorHandlerService>()) {
        _errorHandler = services().read<ErrorHandlerService>();
    }
    return _errorHandler;
}

std::shared_ptr<WebCryptoEncryptionService> MessageRepository::encryption() {
    if (!_encryptionService) _encryptionService = services().read<WebCryptoEncryptionService>();
    return _encryptionService;
}

void MessageRepository::fireChange() {
    if (!isClosed()) emit changes();
}

void MessageRepository::report(std::string_view prefix, std::exception_ptr error, std::string_view operation,
                               std::optional<Map> context) {
    if (auto handler = errorHandler()) {
        handler->handleDatabaseError(std::string(prefix) + describeFailure(error), operation, context);
    }
}

// Callers build the message before the co_await: GCC 12 may destroy owning temporaries of a
// co_await expression twice.
QCoro::Task<bool> MessageRepository::deleteFile(std::string path, std::string failureMessage) {
    QPointer<MessageRepository> self(this);
    try {
        // Looked up before each use: the store may be replaced while the repository lives.
        auto store = services().read<AttachmentStore>();
        co_await store->deleteOwnedAttachment(path);
        co_return true;
    } catch (...) {
        if (self) {
            if (auto handler = self->errorHandler()) {
                handler->handleError(AppError(failureMessage, ErrorSeverity::low, ErrorCategory::system));
            }
        }
        co_return false;
    }
}

QCoro::Task<std::optional<std::int64_t>> MessageRepository::saveMessage(Message message) {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    try {
        const auto hash = encryption()->generateMessageHash(message.message().value_or(std::string()));
        auto db = database();
        const auto id = co_await db->insertMessage(message, hash);
        if (self) self->fireChange();
        co_return id;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self)
        self->report("Failed to save message: ", failure, "insertMessage", Map{{"messageId", message.uniqueId()}});
    co_return std::nullopt;
}

QCoro::Task<std::vector<Message>> MessageRepository::getMessagesForChat(std::string deviceId1, std::string deviceId2,
                                                                        std::int64_t offset) {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    try {
        auto db = database();
        co_return co_await db->getMessagesForChat(deviceId1, deviceId2, kPageSize, offset);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        self->report("Failed to get messages for chat: ", failure, "getMessagesForChat",
                     Map{{"deviceId1", deviceId1}, {"deviceId2", deviceId2}});
    }
    co_return std::vector<Message>{};
}

QCoro::Task<> MessageRepository::updateMessageStatus(std::string uniqueId, MessageStatus status) {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    try {
        auto db = database();
        co_await db->updateMessageByUniqueId(uniqueId, status);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        self->report("Failed to update message status: ", failure, "updateMessageStatus",
                     Map{{"uniqueId", uniqueId}, {"newStatus", textForm(status)}});
    }
    std::rethrow_exception(failure);
}

QCoro::Task<std::optional<Message>> MessageRepository::getMessageByUniqueId(std::string uniqueId) {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    try {
        auto db = database();
        co_return co_await db->getMessageByUniqueId(uniqueId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        self->report("Failed to get message by unique ID: ", failure, "getMessageByUniqueId",
                     Map{{"uniqueId", uniqueId}});
    }
    co_return std::nullopt;
}

QCoro::Task<> MessageRepository::markPrivateMessagesRead(std::vector<std::string> uniqueIds) {
    auto db = database();
    co_await db->markPrivateMessagesRead(std::move(uniqueIds));
}

QCoro::Task<std::vector<Message>> MessageRepository::getPrivateMessagesByIds(std::vector<std::string> uniqueIds) {
    auto db = database();
    co_return co_await db->getPrivateMessagesByIds(std::move(uniqueIds));
}

QCoro::Task<> MessageRepository::updateMessageWithFile(std::string uniqueId, std::string filePath) {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    try {
        auto db = database();
        co_await db->updateMessageWithFile(uniqueId, filePath);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        self->report("Failed to update message with file: ", failure, "updateMessageWithFile",
                     Map{{"uniqueId", uniqueId}, {"filePath", filePath}});
    }
    std::rethrow_exception(failure);
}

QCoro::Task<> MessageRepository::updateMessageFilePayloadId(std::string uniqueId, std::int64_t payloadId) {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    try {
        auto db = database();
        co_await db->updateMessageFilePayloadId(uniqueId, payloadId);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        self->report("Failed to update message file payload ID: ", failure, "updateMessageFilePayloadId",
                     Map{{"uniqueId", uniqueId}, {"filePayloadId", payloadId}});
    }
    std::rethrow_exception(failure);
}

QCoro::Task<Map> MessageRepository::getMessageStatistics(std::string userId) {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    try {
        auto db = database();
        co_return co_await db->getMessageStatistics(userId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) self->report("Failed to get message statistics: ", failure, "getMessageStatistics", std::nullopt);
    co_return Map{};
}

QCoro::Task<bool> MessageRepository::hasConversationHistory(std::string partnerId) {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    try {
        std::string ownId;
        if (services().contains<OwnDeviceIdSource>()) ownId = services().read<OwnDeviceIdSource>()->ownDeviceId();
        auto db = database();
        co_return co_await db->hasConversation(ownId, partnerId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        self->report("Failed to check conversation history: ", failure, "hasConversationHistory",
                     Map{{"partnerId", partnerId}});
    }
    co_return false;
}

QCoro::Task<> MessageRepository::deleteConversation(std::string deviceId1, std::string deviceId2) {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    std::vector<Message> newest;
    try {
        auto db = database();
        newest = co_await db->getMessagesForChat(deviceId1, deviceId2, kConversationFileSweep, 0);
        co_await db->deleteConversation(deviceId1, deviceId2);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        self->report("Failed to delete conversation: ", failure, "deleteConversation",
                     Map{{"deviceId1", deviceId1}, {"deviceId2", deviceId2}});
        co_return;
    }
    self->fireChange();
    // Files go after the rows; those of older messages wait for the start-up clean-up.
    for (const auto &message : newest) {
        const auto &path = message.filePath();
        if (!path || path->empty()) continue;
        std::string failureMessage = "Failed to delete file: " + *path; // named: see deleteFile
        co_await self->deleteFile(*path, std::move(failureMessage));
        if (!self) co_return;
    }
}

QCoro::Task<std::vector<ConversationPartner>> MessageRepository::getConversationPartners(std::string currentUserId) {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    try {
        auto db = database();
        co_return co_await db->getConversationPartners(currentUserId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        self->report("Failed to get conversation partners: ", failure, "getConversationPartners",
                     Map{{"currentUserId", currentUserId}});
    }
    co_return std::vector<ConversationPartner>{};
}

QCoro::Task<> MessageRepository::upsertDeviceInfo(Device device) {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    const std::string deviceId = device.id;
    try {
        auto db = database();
        co_await db->upsertDeviceInfo(std::move(device));
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) self->report("Failed to upsert device info: ", failure, "upsertDeviceInfo", Map{{"deviceId", deviceId}});
}

QCoro::Task<> MessageRepository::enforceMessageRetentionPolicy(std::string deviceId1, std::string deviceId2,
                                                               std::int64_t keep) {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    try {
        auto db = database();
        co_await db->enforceMessageRetentionPolicy(deviceId1, deviceId2, keep);
        co_return;
    } catch (...) {
        failure = std::current_exception();
    }
    if (self) {
        self->report("Failed to enforce message retention policy: ", failure, "enforceMessageRetentionPolicy",
                     std::nullopt);
    }
}

QCoro::Task<bool> MessageRepository::deleteAllMessages() {
    QPointer<MessageRepository> self(this);
    std::exception_ptr failure;
    std::set<std::string> paths;
    bool cleared = true;
    try {
        auto db = database();
        paths = co_await db->attachmentPaths();
        if (!self) co_return false;
        if (self->services().contains<SharedHistories>()) {
            auto histories = self->services().read<SharedHistories>();
            if (histories->groupsReady()) {
                co_await histories->clearGroupHistories();
            } else {
                cleared = false;
            }
            co_await histories->clearAreaHistory();
        }
        co_await db->deleteAllMessages();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (self) self->report("Failed to delete all messages: ", failure, "deleteAllMessages", std::nullopt);
        std::rethrow_exception(failure);
    }
    if (!self) co_return cleared;
    self->fireChange();
    for (const auto &path : paths) {
        const bool deleted = co_await self->deleteFile(path, std::string("Failed to delete an owned attachment"));
        if (!deleted) cleared = false;
        if (!self) co_return false;
    }
    co_return cleared;
}

QCoro::Task<> MessageRepository::deleteMessage(std::string uniqueId) {
    QPointer<MessageRepository> self(this);
    const auto message = co_await getMessageByUniqueId(uniqueId);
    if (!self || !message) co_return;
    if (const auto &path = message->filePath(); path && !path->empty()) {
        std::string failureMessage = "Failed to delete file: " + *path; // named: see deleteFile
        co_await self->deleteFile(*path, std::move(failureMessage));
        if (!self) co_return;
    }
    std::exception_ptr failure;
    try {
        auto db = self->database();
        co_await db->deleteMessage(uniqueId);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    if (failure) {
        self->report("Failed to delete message: ", failure, "deleteMessage", Map{{"uniqueId", uniqueId}});
        co_return;
    }
    self->fireChange();
}

} // namespace zorim::app
