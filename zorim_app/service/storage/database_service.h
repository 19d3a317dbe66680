#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "model/device.h"
#include "model/message.h"
#include "core/value.h"
#include "platform/database_exception.h"
#include "platform/sqlite_database.h"

namespace zorim::app {

/// One row of `DatabaseService::getConversationPartners`.
struct ConversationPartner {
    std::string deviceId;
    std::string username;
    std::int64_t age = 0;
    std::string gender;

    friend bool operator==(const ConversationPartner &, const ConversationPartner &) = default;
};

/// A file being received, as the incoming_files table keeps it.
struct IncomingFile {
    std::string id;
    std::string sender;
    std::int64_t size = 0;
    std::optional<std::string> hash;
    std::string updated;

    friend bool operator==(const IncomingFile &, const IncomingFile &) = default;
};

/// One accepted chunk of a file being received.
struct IncomingChunk {
    std::string id;
    std::int64_t offset = 0;
    Bytes bytes;

    friend bool operator==(const IncomingChunk &, const IncomingChunk &) = default;
};

/// Owner of "zorimtalk.db": opens it once (callers during the opening share it; a failed opening
/// is tried again by the next caller), creates or upgrades its schema, and runs the message
/// operations. Other stores take the open database from `database()`.
class DatabaseService {
public:
    static constexpr int kSchemaVersion = 16;
    static constexpr std::string_view kFileName = "zorimtalk.db";
    static constexpr std::size_t kOutboxLimit = 256;
    static constexpr std::size_t kIdsLookupLimit = 512;
    static constexpr std::string_view kOutboxNamespace = "private_outbox";

    /// Gives the folder of the database file (the application-support folder by default).
    using DirectoryProvider = std::function<QCoro::Task<std::string>()>;
    using WallClock = std::function<TimePoint()>;

    explicit DatabaseService(DirectoryProvider directory = {}, WallClock now = {});
    ~DatabaseService();
    DatabaseService(const DatabaseService &) = delete;
    DatabaseService &operator=(const DatabaseService &) = delete;

    /// The open database; opens, creates or upgrades the file on first use. A failure is the
    /// `DatabaseException` "Failed to initialize database: " with the cause.
    QCoro::Task<std::shared_ptr<SqliteDatabase>> database();
    /// Closes the database; an opening still in progress is closed as soon as it completes.
    QCoro::Task<> close();
    /// The local time of a write, as stored in createdAt, updatedAt and similar columns.
    std::string localNow() const;

    // Messages ------------------------------------------------------------------------------

    /// Stores the message; the same unique id between the same devices gives the stored row's id,
    /// between other devices "Message identifier collision".
    QCoro::Task<std::int64_t> insertMessage(Message message, std::string messageHash);
    /// Moves the status forward only: read > delivered > every other state.
    QCoro::Task<> updateMessageByUniqueId(std::string uniqueId, MessageStatus status,
                                          std::optional<IsoDateTime> deliveredAt = std::nullopt,
                                          std::optional<IsoDateTime> readAt = std::nullopt);
    QCoro::Task<> updateRetryCount(std::string uniqueId, std::int64_t count);
    QCoro::Task<std::optional<Message>> getMessageByUniqueId(std::string uniqueId);
    QCoro::Task<> updateMessageWithFile(std::string uniqueId, std::string filePath);
    QCoro::Task<> updateMessageFilePayloadId(std::string uniqueId, std::int64_t payloadId);
    /// Undelivered pending or sent messages (no files) from one device to another, oldest first.
    QCoro::Task<std::vector<Message>> getPendingMessages(std::string fromDeviceId, std::string toDeviceId);
    /// The outbox: at most 256 undelivered pending or sent private messages (no files) by creation.
    QCoro::Task<std::vector<Message>> pendingPrivateMessages(std::string fromDeviceId);
    /// At most 256 undelivered file messages with a file, optionally to one recipient.
    QCoro::Task<std::vector<Message>> pendingPrivateFiles(std::string fromDeviceId,
                                                          std::optional<std::string> toDeviceId);
    QCoro::Task<std::int64_t> queuedMessageCount(std::string fromDeviceId, std::string toDeviceId);
    /// A page of the private conversation, newest first; deviceId1's messages read as sent.
    QCoro::Task<std::vector<Message>> getMessagesForChat(std::string deviceId1, std::string deviceId2,
                                                         std::int64_t limit, std::int64_t offset = 0);
    QCoro::Task<std::vector<ConversationPartner>> getConversationPartners(std::string userId);
    QCoro::Task<bool> hasConversation(std::string a, std::string b);
    QCoro::Task<> deleteConversation(std::string a, std::string b);
    /// Private messages of the first 512 ids, newest first.
    QCoro::Task<std::vector<Message>> getPrivateMessagesByIds(std::vector<std::string> uniqueIds);
    QCoro::Task<> markPrivateMessagesRead(std::vector<std::string> uniqueIds);
    /// Deletes every message and the persisted outbox; answers the number of messages deleted.
    QCoro::Task<std::int64_t> deleteAllMessages();
    QCoro::Task<std::set<std::string>> attachmentPaths();
    QCoro::Task<> deleteMessage(std::string uniqueId);

    // Connections, device information, statistics and retention -------------------------------

    /// Records which device an endpoint belongs to, replacing an earlier row of the endpoint.
    QCoro::Task<> saveConnection(std::string deviceId, std::string endpointId, std::string endpointName);
    /// Moves an endpoint's row to another device id, only while it holds `oldDeviceId`.
    QCoro::Task<> updateConnection(std::string endpointId, std::string oldDeviceId, std::string newDeviceId);
    QCoro::Task<> removeConnection(std::string endpointId);
    /// Stores a peer's last known profile, replacing the earlier one.
    QCoro::Task<> upsertDeviceInfo(Device device);
    /// "total", "sent", "received" and "failed" message counts, in that order, over all rows.
    QCoro::Task<Map> getMessageStatistics(std::string userId);
    /// Deletes the messages between the two devices beyond the newest `keep`, in one statement
    /// that selects the surplus itself (so no bound-parameter limit applies).
    QCoro::Task<> enforceMessageRetentionPolicy(std::string userId, std::string peerId, std::int64_t keep);

    // Incoming files --------------------------------------------------------------------------

    static constexpr std::int64_t kIncomingFileLimit = 2;
    static constexpr std::int64_t kIncomingStaleSeconds = 86400;

    /// Admits a file being received (at most two at once; files silent for a day are purged
    /// first). Failures are not wrapped: "Invalid attachment size", "Conflicting file metadata",
    /// "Incoming file capacity reached".
    QCoro::Task<> beginIncomingFile(std::string id, std::string sender, std::int64_t size);
    /// Stores one chunk (`offset` and `bytes`), or the file's hash when `hash` is given; each in one
    /// transaction. Failures are not wrapped: "Missing file metadata", "Invalid file chunk",
    /// "Conflicting file chunk", "Conflicting file hash".
    QCoro::Task<> persistIncomingChunk(std::string id, std::string sender, std::optional<std::int64_t> offset,
                                       std::optional<Bytes> bytes, std::optional<std::string> hash);
    /// Points the file message at its stored attachment, marks it delivered and forgets the
    /// file's chunks and metadata, all in one transaction; "Missing file message" when no single
    /// message has the unique id.
    QCoro::Task<> completeIncomingFile(std::string uniqueId, std::string filePath);
    QCoro::Task<std::optional<IncomingFile>> incomingFile(std::string id);
    /// The stored chunks of a file, by offset.
    QCoro::Task<std::vector<IncomingChunk>> incomingChunks(std::string id);

    /// Opaque shared state, kept alive by operations in flight.
    struct State;

private:
    static constexpr bool kInTransaction = true;
    /// Runs `fn` on the open database's worker (in one transaction when `inTransaction`); any failure,
    /// the opening's included, leaves as the `DatabaseException` `prefix` + its text form.
    template <typename F>
    auto wrapped(std::string_view prefix, F fn, bool inTransaction = false)
        -> QCoro::Task<std::invoke_result_t<F &, SqliteConnection &>>;

    std::shared_ptr<State> _state;
    WallClock _now;
};

template <typename F>
auto DatabaseService::wrapped(std::string_view prefix, F fn, bool inTransaction)
    -> QCoro::Task<std::invoke_result_t<F &, SqliteConnection &>> {
    try {
        auto db = co_await database();
        if (inTransaction) co_return co_await db->transaction(std::move(fn));
        co_return co_await db->run(std::move(fn));
    } catch (...) {
        rethrowWrapped(std::string(prefix));
    }
}

/// The schema steps of the database file (creation and upgrades), run inside its opening transaction.
namespace database_schema {
void createTables(SqliteConnection &connection);
void createMessageTable(SqliteConnection &connection, std::string_view name = "messages");
void upgrade(SqliteConnection &connection, int oldVersion, int newVersion);
} // namespace database_schema

} // namespace zorim::app
