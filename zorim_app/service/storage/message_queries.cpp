// The message operations of DatabaseService.
#include <algorithm>

#include "database_service.h"

namespace zorim::app {
namespace {

// The statement has 23 columns and 22 placeholders, with `encryptedMessage` always written as
// NULL. The value list in `insertMessage` must follow this column order exactly.
constexpr std::string_view kInsertMessage =
    "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, message, "
    "encryptedMessage, messageHash, dateTime, isDelivered, isRead, retryCount, status, uniqueId, deliveredAt, readAt, "
    "createdAt, updatedAt, messageType, fileName, filePath, fileSize, filePayloadId) "
    "VALUES (?, ?, ?, ?, ?, ?, NULL, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// The four placeholders are bound as (a, b, b, a), so a row matches in either direction. Only rows
// with no `conversationId`, the private ones, are matched.
constexpr std::string_view kPrivatePair = "conversationId IS NULL AND ((toDeviceId = ? AND fromDeviceId = ?) OR "
                                          "(toDeviceId = ? AND fromDeviceId = ?))";

// An absent time becomes SQL NULL. A present one is written with `formatIso`, not the local form
// used for `createdAt` and `updatedAt`.
SqlValue optionalTime(const std::optional<IsoDateTime> &time) {
    if (!time) return nullptr;
    return formatIso(*time);
}

/// Result columns of a messages query, found by name once per statement.
class MessageColumns {
public:
    // Every index is looked up by name, so the class works with `SELECT *` whatever the physical
    // column order. `toId`, `toUsername`, `fromId` and `fromUsername` are the former columns that
    // `firstText` falls back to.
    explicit MessageColumns(const SqliteStatement &s)
        : id(s.columnIndex("id")), sent(s.columnIndex("sent")), toDeviceId(s.columnIndex("toDeviceId")),
          toId(s.columnIndex("toId")), toDisplayName(s.columnIndex("toDisplayName")),
          toUsername(s.columnIndex("toUsername")), fromDeviceId(s.columnIndex("fromDeviceId")),
          fromId(s.columnIndex("fromId")), fromDisplayName(s.columnIndex("fromDisplayName")),
          fromUsername(s.columnIndex("fromUsername")), message(s.columnIndex("message")),
          messageHash(s.columnIndex("messageHash")), dateTime(s.columnIndex("dateTime")),
          isDelivered(s.columnIndex("isDelivered")), isRead(s.columnIndex("isRead")),
          retryCount(s.columnIndex("retryCount")), status(s.columnIndex("status")), uniqueId(s.columnIndex("uniqueId")),
          deliveredAt(s.columnIndex("deliveredAt")), readAt(s.columnIndex("readAt")),
          messageType(s.columnIndex("messageType")), fileName(s.columnIndex("fileName")),
          filePath(s.columnIndex("filePath")), fileSize(s.columnIndex("fileSize")),
          filePayloadId(s.columnIndex("filePayloadId")) {}

    /// The row as a `Message`; with `currentUserId`, "sent" means written by that device.
    Message read(const SqliteStatement &s, const std::optional<std::string> &currentUserId) const {
        // A NULL status reads as pending, and a NULL `messageType` reads as text.
        MessageFields f;
        const auto statusText = s.optionalText(status);
        f.status = statusText ? messageStatusFromName(*statusText) : MessageStatus::pending;
        f.toDeviceId = firstText(s, toDeviceId, toId);
        f.toDisplayName = firstText(s, toDisplayName, toUsername);
        f.fromDeviceId = firstText(s, fromDeviceId, fromId);
        f.fromDisplayName = firstText(s, fromDisplayName, fromUsername);
        // When `currentUserId` is given, the stored `sent` column is ignored and a row counts as
        // sent when that device wrote it. `getMessagesForChat`, for example, passes its first
        // device id.
        f.sent = currentUserId ? f.fromDeviceId == *currentUserId : s.optionalInteger(sent) == 1;
        f.id = s.optionalInteger(id);
        f.message = s.optionalText(message).value_or(std::string());
        f.dateTime = parseIso(s.optionalText(dateTime).value_or(std::string()));
        if (auto t = s.optionalText(deliveredAt)) f.deliveredAt = parseIso(*t);
        if (auto t = s.optionalText(readAt)) f.readAt = parseIso(*t);
        f.isDelivered = s.optionalInteger(isDelivered) == 1;
        f.isRead = s.optionalInteger(isRead) == 1;
        f.retryCount = s.optionalInteger(retryCount).value_or(0);
        f.messageHash = s.optionalText(messageHash);
        f.uniqueId = s.optionalText(uniqueId).value_or(std::string());
        const auto typeText = s.optionalText(messageType);
        f.messageType = typeText ? messageTypeFromName(*typeText) : MessageType::text;
        f.fileName = s.optionalText(fileName);
        f.filePath = s.optionalText(filePath);
        f.fileSize = s.optionalInteger(fileSize);
        f.filePayloadId = s.optionalInteger(filePayloadId);
        return Message(std::move(f));
    }

private:
    // Takes the current column unless it is NULL, then the former one, then an empty string.
    static std::string firstText(const SqliteStatement &s, int column, int former) {
        if (auto value = s.optionalText(column)) return *value;
        return s.optionalText(former).value_or(std::string());
    }

    int id, sent, toDeviceId, toId, toDisplayName, toUsername, fromDeviceId, fromId, fromDisplayName, fromUsername,
        message, messageHash, dateTime, isDelivered, isRead, retryCount, status, uniqueId, deliveredAt, readAt,
        messageType, fileName, filePath, fileSize, filePayloadId;
};

// The columns are resolved once before stepping, not once per row.
std::vector<Message> readMessages(SqliteConnection::Lease &statement,
                                  const std::optional<std::string> &currentUserId = std::nullopt) {
    std::vector<Message> out;
    const MessageColumns columns(*statement);
    while (statement->step())
        out.push_back(columns.read(*statement, currentUserId));
    return out;
}

// For 3 the result is "?,?,?"; for 0 it is an empty string, which callers avoid by returning
// early.
std::string placeholders(std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out.append(i ? ",?" : "?");
    return out;
}

} // namespace

// Storing the same unique id again is idempotent. When a row with the same sender and recipient
// already exists, its id is returned and nothing is written. Because of `kInTransaction`, the
// check and the insert happen atomically.
QCoro::Task<std::int64_t> DatabaseService::insertMessage(Message message, std::string messageHash) {
    const std::string now = localNow();
    co_return co_await wrapped(
        "Failed to insert message: ",
        [&message, &messageHash, &now](SqliteConnection &c) -> std::int64_t {
            {
                auto existing = c.query("SELECT id, fromDeviceId, toDeviceId FROM messages WHERE uniqueId = ? LIMIT 1",
                                        {message.uniqueId()});
                if (existing->step()) {
                    // The same message stored again is harmless; the same id between other devices is not.
                    if (existing->text(1) == message.fromDeviceId() && existing->text(2) == message.toDeviceId()) {
                        return existing->integer(0);
                    }
                    // The unique id is held by a row between other devices, so the insert is
                    // refused rather than attaching this message to it.
                    throw DatabaseException("Message identifier collision");
                }
            }
            const auto &f = message.fields();
            // `createdAt` and `updatedAt` both get the same local time, and `sent` and the flags
            // are stored as 0 or 1.
            c.run(kInsertMessage, {std::int64_t{f.sent ? 1 : 0},
                                   f.toDeviceId,
                                   f.toDisplayName,
                                   f.fromDeviceId,
                                   f.fromDisplayName,
                                   sqlOptional(f.message),
                                   messageHash,
                                   formatIso(f.dateTime),
                                   std::int64_t{f.isDelivered ? 1 : 0},
                                   std::int64_t{f.isRead ? 1 : 0},
                                   f.retryCount,
                                   std::string(toName(f.status)),
                                   message.uniqueId(),
                                   optionalTime(f.deliveredAt),
                                   optionalTime(f.readAt),
                                   now,
                                   now,
                                   std::string(toName(f.messageType)),
                                   sqlOptional(f.fileName),
                                   sqlOptional(f.filePath),
                                   sqlOptional(f.fileSize),
                                   sqlOptional(f.filePayloadId)});
            return c.lastInsertRowId();
        },
        kInTransaction);
}

// Builds the update from the status. Delivered and read also set `isDelivered` and `deliveredAt`,
// and read also sets `isRead` and `readAt`. A missing time defaults to now.
QCoro::Task<> DatabaseService::updateMessageByUniqueId(std::string uniqueId, MessageStatus status,
                                                       std::optional<IsoDateTime> deliveredAt,
                                                       std::optional<IsoDateTime> readAt) {
    const auto nowTime = _now();
    const std::string now = formatIsoLocal(nowTime);
    std::string sql = "UPDATE messages SET status = ?, updatedAt = ?";
    std::vector<SqlValue> values = {std::string(toName(status)), now};
    if (status == MessageStatus::delivered || status == MessageStatus::read) {
        sql += ", isDelivered = 1, deliveredAt = ?";
        values.emplace_back(deliveredAt ? formatIso(*deliveredAt) : now);
    }
    if (status == MessageStatus::read) {
        sql += ", isRead = 1, readAt = ?";
        values.emplace_back(readAt ? formatIso(*readAt) : now);
    }
    // The status never moves back: read is final, delivered only replaces unread rows, the others
    // only rows that are neither delivered nor read.
    if (status == MessageStatus::read) {
        // For example, a delivered update on a row that is already read matches no row, and a sent
        // update on a delivered row is dropped. When no row matches, nothing changes and no error
        // is raised.
        sql += " WHERE uniqueId = ?";
    } else if (status == MessageStatus::delivered) {
        sql += " WHERE uniqueId = ? AND isRead = 0";
    } else {
        sql += " WHERE uniqueId = ? AND isRead = 0 AND isDelivered = 0";
    }
    // The unique id goes last, matching the single WHERE placeholder after those added above.
    values.emplace_back(std::move(uniqueId));
    co_await wrapped("Failed to update message by unique ID: ",
                     [&sql, &values](SqliteConnection &c) { c.run(sql, values); });
}

// Sets the count as given, not incremented, and an unknown id changes nothing.
QCoro::Task<> DatabaseService::updateRetryCount(std::string uniqueId, std::int64_t count) {
    auto db = co_await database();
    co_await db->run([&](SqliteConnection &c) {
        c.run("UPDATE messages SET retryCount = ? WHERE uniqueId = ?", {count, uniqueId});
    });
}

// Matches any row with that unique id, private or group, and gives the first one or nothing.
QCoro::Task<std::optional<Message>> DatabaseService::getMessageByUniqueId(std::string uniqueId) {
    co_return co_await wrapped(
        "Failed to get message by unique ID: ", [&](SqliteConnection &c) -> std::optional<Message> {
            auto statement = c.query("SELECT * FROM messages WHERE uniqueId = ? LIMIT 1", {uniqueId});
            auto rows = readMessages(statement);
            if (rows.empty()) return std::nullopt;
            return std::move(rows.front());
        });
}

// Sets the status to delivered but leaves `isDelivered` as it was, and does not check whether a
// row matched.
QCoro::Task<> DatabaseService::updateMessageWithFile(std::string uniqueId, std::string filePath) {
    const std::string now = localNow();
    co_await wrapped("Failed to update message with file: ", [&](SqliteConnection &c) {
        c.run("UPDATE messages SET filePath = ?, status = ?, updatedAt = ? WHERE uniqueId = ?",
              {filePath, std::string("delivered"), now, uniqueId});
    });
}

QCoro::Task<> DatabaseService::updateMessageFilePayloadId(std::string uniqueId, std::int64_t payloadId) {
    co_await wrapped("Failed to update message file payload ID: ", [&](SqliteConnection &c) {
        c.run("UPDATE messages SET filePayloadId = ? WHERE uniqueId = ?", {payloadId, uniqueId});
    });
}

// Private, undelivered, non-file messages from one device to another with status pending or sent,
// oldest first by `dateTime` with id breaking ties.
QCoro::Task<std::vector<Message>> DatabaseService::getPendingMessages(std::string fromDeviceId,
                                                                      std::string toDeviceId) {
    auto db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) {
        auto statement =
            c.query("SELECT * FROM messages WHERE conversationId IS NULL AND fromDeviceId = ? AND "
                    "toDeviceId = ? AND isDelivered = 0 AND messageType != ? AND status IN (?, ?) "
                    "ORDER BY dateTime ASC, id ASC",
                    {fromDeviceId, toDeviceId, std::string("file"), std::string("pending"), std::string("sent")});
        return readMessages(statement);
    });
}

// The same filter across all recipients, ordered by `createdAt` and capped at `kOutboxLimit` rows.
QCoro::Task<std::vector<Message>> DatabaseService::pendingPrivateMessages(std::string fromDeviceId) {
    auto db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) {
        auto statement = c.query("SELECT * FROM messages WHERE conversationId IS NULL AND fromDeviceId = ? AND "
                                 "isDelivered = 0 AND messageType != ? AND status IN (?, ?) "
                                 "ORDER BY createdAt ASC, id ASC LIMIT ?",
                                 {fromDeviceId, std::string("file"), std::string("pending"), std::string("sent"),
                                  static_cast<std::int64_t>(kOutboxLimit)});
        return readMessages(statement);
    });
}

// Undelivered private file messages that already have a stored path, where status sending also
// counts. The recipient filter is optional.
QCoro::Task<std::vector<Message>> DatabaseService::pendingPrivateFiles(std::string fromDeviceId,
                                                                       std::optional<std::string> toDeviceId) {
    std::string sql = "SELECT * FROM messages WHERE conversationId IS NULL AND fromDeviceId = ? AND isDelivered = 0 "
                      "AND messageType = ? AND filePath IS NOT NULL AND status IN (?, ?, ?)";
    std::vector<SqlValue> values = {fromDeviceId, std::string("file"), std::string("pending"), std::string("sending"),
                                    std::string("sent")};
    // The values are appended in the same order as their placeholders, with the limit bound last.
    if (toDeviceId) {
        sql += " AND toDeviceId = ?";
        values.emplace_back(*toDeviceId);
    }
    sql += " ORDER BY createdAt ASC, id ASC LIMIT ?";
    values.emplace_back(static_cast<std::int64_t>(kOutboxLimit));
    auto db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) {
        auto statement = c.query(sql, values);
        return readMessages(statement);
    });
}

// Unlike `getPendingMessages`, this count has no `messageType` filter, so file messages are
// counted too. It gives 0 when no row comes back.
QCoro::Task<std::int64_t> DatabaseService::queuedMessageCount(std::string fromDeviceId, std::string toDeviceId) {
    auto db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) -> std::int64_t {
        auto statement = c.query("SELECT COUNT(*) AS total FROM messages WHERE conversationId IS NULL AND "
                                 "fromDeviceId = ? AND toDeviceId = ? AND isDelivered = 0 AND status IN (?, ?)",
                                 {fromDeviceId, toDeviceId, std::string("pending"), std::string("sent")});
        return statement->step() ? statement->integer(0) : 0;
    });
}

// Gives a page of the private chat, newest first; `offset` skips that many newer rows.
QCoro::Task<std::vector<Message>> DatabaseService::getMessagesForChat(std::string deviceId1, std::string deviceId2,
                                                                      std::int64_t limit, std::int64_t offset) {
    co_return co_await wrapped("Failed to get messages for chat: ", [&](SqliteConnection &c) {
        auto statement = c.query("SELECT * FROM messages WHERE " + std::string(kPrivatePair) +
                                     " ORDER BY dateTime DESC, id DESC LIMIT ? OFFSET ?",
                                 {deviceId1, deviceId2, deviceId2, deviceId1, limit, offset});
        return readMessages(statement, deviceId1);
    });
}

// `?1` is used several times but bound once to `userId`. Each partner is the other side of a
// private row, and partners are ordered by their latest message. A partner with no `device_info`
// row gets age 0 and gender "other".
QCoro::Task<std::vector<ConversationPartner>> DatabaseService::getConversationPartners(std::string userId) {
    // The partner's name: its device_info row, else the newest private row that involves it, else its id.
    static constexpr std::string_view kSql =
        "WITH partners AS (SELECT CASE WHEN fromDeviceId = ?1 THEN toDeviceId ELSE fromDeviceId END AS partnerId, "
        "MAX(dateTime) AS latest FROM messages WHERE conversationId IS NULL AND (fromDeviceId = ?1 OR "
        "toDeviceId = ?1) GROUP BY partnerId) "
        "SELECT p.partnerId AS device_id, COALESCE(d.username, (SELECT CASE WHEN m.fromDeviceId = p.partnerId THEN "
        "m.fromDisplayName ELSE m.toDisplayName END FROM messages m WHERE m.conversationId IS NULL AND "
        "(m.fromDeviceId = p.partnerId OR m.toDeviceId = p.partnerId) ORDER BY m.dateTime DESC, m.id DESC LIMIT 1), "
        "p.partnerId) AS username, COALESCE(d.age, 0) AS age, COALESCE(d.gender, 'other') AS gender "
        "FROM partners p LEFT JOIN device_info d ON d.device_id = p.partnerId ORDER BY p.latest DESC";
    co_return co_await wrapped("Failed to get conversation partners: ", [&](SqliteConnection &c) {
        std::vector<ConversationPartner> out;
        auto statement = c.query(kSql, {userId});
        while (statement->step()) {
            out.push_back({statement->text(0), statement->text(1), statement->integer(2), statement->text(3)});
        }
        return out;
    });
}

// Unlike `kPrivatePair`, this query does not restrict `conversationId`.
QCoro::Task<bool> DatabaseService::hasConversation(std::string a, std::string b) {
    co_return co_await wrapped("Failed to check for conversation: ", [&](SqliteConnection &c) {
        auto statement = c.query("SELECT COUNT(*) as count FROM messages WHERE (fromDeviceId = ? AND "
                                 "toDeviceId = ?) OR (fromDeviceId = ? AND toDeviceId = ?)",
                                 {a, b, b, a});
        return statement->step() && statement->integer(0) > 0;
    });
}

// Deletes private rows in both directions, and leaves rows with a `conversationId` untouched.
QCoro::Task<> DatabaseService::deleteConversation(std::string a, std::string b) {
    co_await wrapped("Failed to delete conversation: ", [&](SqliteConnection &c) {
        c.run("DELETE FROM messages WHERE " + std::string(kPrivatePair), {a, b, b, a});
    });
}

// Ids past `kIdsLookupLimit` are dropped, and an empty list returns without opening the database.
QCoro::Task<std::vector<Message>> DatabaseService::getPrivateMessagesByIds(std::vector<std::string> uniqueIds) {
    if (uniqueIds.size() > kIdsLookupLimit) uniqueIds.resize(kIdsLookupLimit);
    if (uniqueIds.empty()) co_return std::vector<Message>{};
    std::vector<SqlValue> values(uniqueIds.begin(), uniqueIds.end());
    const std::string sql = "SELECT * FROM messages WHERE conversationId IS NULL AND uniqueId IN (" +
                            placeholders(values.size()) + ") ORDER BY dateTime DESC, id DESC";
    auto db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) {
        auto statement = c.query(sql, values);
        return readMessages(statement);
    });
}

// One prepared statement is rebound and reset for each id, all in one transaction. The `isRead =
// 0` guard keeps the first `readAt`, and an unknown or group id changes nothing.
QCoro::Task<> DatabaseService::markPrivateMessagesRead(std::vector<std::string> uniqueIds) {
    const std::string now = localNow();
    auto db = co_await database();
    co_await db->transaction([&](SqliteConnection &c) {
        auto statement = c.prepare("UPDATE messages SET isRead = 1, status = ?, readAt = ?, updatedAt = ? "
                                   "WHERE uniqueId = ? AND conversationId IS NULL AND isRead = 0");
        for (const auto &id : uniqueIds) {
            statement->bindAll(std::vector<SqlValue>{std::string("read"), now, now, id}).execute();
            statement->reset();
        }
    });
}

// Clears the outbox feature records in the same transaction and gives the number of message rows
// deleted.
QCoro::Task<std::int64_t> DatabaseService::deleteAllMessages() {
    co_return co_await wrapped(
        "Failed to delete all messages: ",
        [](SqliteConnection &c) {
            c.run("DELETE FROM feature_records WHERE namespace = ?", {std::string(kOutboxNamespace)});
            return c.run("DELETE FROM messages", {});
        },
        kInTransaction);
}

// Gives the distinct stored paths, leaving out NULL and empty ones.
QCoro::Task<std::set<std::string>> DatabaseService::attachmentPaths() {
    auto db = co_await database();
    co_return co_await db->run([](SqliteConnection &c) {
        std::set<std::string> out;
        auto statement = c.query("SELECT DISTINCT filePath FROM messages WHERE filePath IS NOT NULL AND filePath != ?",
                                 {std::string()});
        while (statement->step())
            out.insert(statement->text(0));
        return out;
    });
}

// Deletes any row with that unique id, private or group, and raises no error when none exists.
QCoro::Task<> DatabaseService::deleteMessage(std::string uniqueId) {
    co_await wrapped("Failed to delete message: ",
                     [&](SqliteConnection &c) { c.run("DELETE FROM messages WHERE uniqueId = ?", {uniqueId}); });
}

} // namespace zorim::app
