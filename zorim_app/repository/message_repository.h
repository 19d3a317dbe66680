#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <qcoro/qcorotask.h>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/app_component.h"
#include "core/value.h"
#include "model/device.h"
#include "model/message.h"
#include "service/shell/reported_operation.h"
#include "service/storage/database_service.h"

namespace zorim::app {

class ErrorHandlerService;
class WebCryptoEncryptionService;

/// What the repository needs of the login controller: this device's own id, empty until known.
/// The login controller registers itself under this type as well.
class OwnDeviceIdSource {
public:
    virtual ~OwnDeviceIdSource() = default;
    virtual std::string ownDeviceId() const = 0;
};

/// What deleting every message needs of the transport service: the group and public-area
/// histories it keeps. The transport service registers itself under this type as well.
class SharedHistories {
public:
    virtual ~SharedHistories() = default;
    virtual bool groupsReady() const = 0;
    /// Clears the history of every private group.
    virtual QCoro::Task<> clearGroupHistories() = 0;
    virtual QCoro::Task<> clearAreaHistory() = 0;
};

/// The storage facade for private messages and peer information. Each call goes to the database;
/// a failure is reported to the error handler with a fixed prefix, an operation word and a context,
/// and then either answered with an empty result or passed on, per operation. Every change that
/// adds or removes messages is announced on `changes`.
class MessageRepository : public AppComponent {
    Q_OBJECT

public:
    static constexpr std::int64_t kPageSize = 20;
    static constexpr std::int64_t kConversationFileSweep = 1000;

    explicit MessageRepository(AppServices &services);

    /// Stops the change stream, then closes; later calls still reach the database.
    QCoro::Task<> onClose() override;

    /// Stores the message with the hash of its text (of the empty text for a file): the stored
    /// row's id, or none after a reported failure.
    QCoro::Task<std::optional<std::int64_t>> saveMessage(Message message);
    /// One page of at most `kPageSize` private messages of the pair, newest first, after `offset`
    /// messages the caller already holds; a short page means nothing older remains.
    QCoro::Task<std::vector<Message>> getMessagesForChat(std::string deviceId1, std::string deviceId2,
                                                         std::int64_t offset);
    QCoro::Task<> updateMessageStatus(std::string uniqueId, MessageStatus status);
    QCoro::Task<std::optional<Message>> getMessageByUniqueId(std::string uniqueId);
    QCoro::Task<> markPrivateMessagesRead(std::vector<std::string> uniqueIds);
    QCoro::Task<std::vector<Message>> getPrivateMessagesByIds(std::vector<std::string> uniqueIds);
    QCoro::Task<> updateMessageWithFile(std::string uniqueId, std::string filePath);
    QCoro::Task<> updateMessageFilePayloadId(std::string uniqueId, std::int64_t payloadId);
    /// "total", "sent", "received", "failed"; an empty map after a reported failure.
    QCoro::Task<Map> getMessageStatistics(std::string userId);
    QCoro::Task<bool> hasConversationHistory(std::string partnerId);
    /// Deletes the private conversation, then the files of its newest 1000 messages.
    QCoro::Task<> deleteConversation(std::string deviceId1, std::string deviceId2);
    QCoro::Task<std::vector<ConversationPartner>> getConversationPartners(std::string currentUserId);
    QCoro::Task<> upsertDeviceInfo(Device device);
    QCoro::Task<> enforceMessageRetentionPolicy(std::string deviceId1, std::string deviceId2, std::int64_t keep);
    /// Deletes every message (and the group and public-area histories) and then every attachment
    /// file; true when everything was cleared.
    QCoro::Task<bool> deleteAllMessages();
    /// Deletes one message and its attachment file.
    QCoro::Task<> deleteMessage(std::string uniqueId);

signals:
    /// The change stream: fired after messages were added or removed, never once closed.
    void changes();

private:
    std::shared_ptr<DatabaseService> database();
    std::shared_ptr<ErrorHandlerService> errorHandler();
    std::shared_ptr<WebCryptoEncryptionService> encryption();
    void fireChange();
    /// The report of a failed operation: prefix + the failure's text, under the operation word.
    FailureReport reportAs(std::string prefix, std::string operation, std::optional<Map> context);
    /// Starts `call` on the database service, held until the operation ends.
    template <typename T> OperationStart<T> onDatabase(std::function<QCoro::Task<T>(DatabaseService &)> call);
    /// Deletes an attachment file; a failure is reported as a low system error and answered false.
    QCoro::Task<bool> deleteFile(std::string path, std::string failureMessage);
    QCoro::Task<bool> deleteOwnedFile(std::string path);
    /// Stores with the text hash, then announces the change.
    QCoro::Task<std::optional<std::int64_t>> storeMessage(Message message);
    /// Deletes the conversation's rows; answers its newest messages, read before.
    QCoro::Task<std::optional<std::vector<Message>>> deleteConversationRows(std::string deviceId1,
                                                                            std::string deviceId2);
    struct ClearedRows {
        std::set<std::string> paths; // the attachment files of the deleted rows
        bool cleared = true;         // false when the group histories could not be cleared
        bool abandoned = false;      // the repository went away before the deletion
    };
    /// Deletes every message and the group and public-area histories.
    QCoro::Task<ClearedRows> deleteAllRows();
    QCoro::Task<bool> deleteRow(std::string uniqueId);

    std::shared_ptr<DatabaseService> _databaseService;
    std::shared_ptr<ErrorHandlerService> _errorHandler;
    std::shared_ptr<WebCryptoEncryptionService> _encryptionService;
};

} // namespace zorim::app
