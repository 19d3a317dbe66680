#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/iso_time.h"
#include "core/json.h"

namespace zorim::app {

/// Delivery state of a private message; stored and sent by name, never by index.
enum class MessageStatus {
    pending,
    encrypting,
    encrypted,
    sending,
    sent,
    delivered,
    read,
    failed,
    decrypted,
    waitingForFile,
    downloading,
};

/// Kind of a message record or envelope; the receiver picks its handler by this order.
enum class MessageType { chat, ack, ping, pong, text, file };

std::string_view toName(MessageStatus status);
std::string_view toName(MessageType type);
std::optional<MessageStatus> findMessageStatus(std::string_view name);
std::optional<MessageType> findMessageType(std::string_view name);
/// A stored or received name that matches no value reads as `pending` / `text`.
inline MessageStatus messageStatusFromName(std::string_view name) {
    return findMessageStatus(name).value_or(MessageStatus::pending);
}
inline MessageType messageTypeFromName(std::string_view name) {
    return findMessageType(name).value_or(MessageType::text);
}
/// "MessageStatus.sent", for logs and error contexts.
std::string textForm(MessageStatus status);
std::string textForm(MessageType type);

/// The fields of a `Message`, in their declared order; build with designated initialisers.
struct MessageFields {
    bool sent = false;
    std::string toDeviceId{};
    std::string fromDeviceId{};
    std::string fromDisplayName{};
    std::string toDisplayName{};
    std::optional<std::string> message{};
    MessageType messageType = MessageType::text;
    std::optional<std::string> fileName{};
    std::optional<std::string> filePath{};
    std::optional<std::int64_t> fileSize{};
    std::optional<std::int64_t> filePayloadId{};
    IsoDateTime dateTime{};
    std::optional<std::int64_t> id{};
    bool isDelivered = false;
    bool isRead = false;
    std::int64_t retryCount = 0;
    std::optional<std::string> messageHash{};
    MessageStatus status = MessageStatus::pending;
    /// Generated from the content and `dateTime` when absent.
    std::optional<std::string> uniqueId{};
    std::optional<IsoDateTime> deliveredAt{};
    std::optional<IsoDateTime> readAt{};
};

/// The fields `Message::copyWith` may replace; an absent value keeps the current one.
struct MessageChanges {
    std::optional<bool> sent{};
    std::optional<std::int64_t> id{};
    std::optional<bool> isDelivered{};
    std::optional<bool> isRead{};
    std::optional<std::int64_t> retryCount{};
    std::optional<MessageStatus> status{};
    std::optional<IsoDateTime> deliveredAt{};
    std::optional<IsoDateTime> readAt{};
    std::optional<std::string> fileName{};
    std::optional<std::string> filePath{};
    std::optional<std::int64_t> filePayloadId{};
};

/// One private message or file record: what is stored, shown and sent as a chat payload.
class Message {
public:
    static constexpr std::string_view kUnknownSender = "Unknown Sender";
    static constexpr std::string_view kUnknownRecipient = "Unknown Recipient";

    explicit Message(MessageFields fields);

    bool sent() const { return _f.sent; }
    const std::string &toDeviceId() const { return _f.toDeviceId; }
    const std::string &fromDeviceId() const { return _f.fromDeviceId; }
    const std::string &fromDisplayName() const { return _f.fromDisplayName; }
    const std::string &toDisplayName() const { return _f.toDisplayName; }
    const std::optional<std::string> &message() const { return _f.message; }
    MessageType messageType() const { return _f.messageType; }
    const std::optional<std::string> &fileName() const { return _f.fileName; }
    const std::optional<std::string> &filePath() const { return _f.filePath; }
    std::optional<std::int64_t> fileSize() const { return _f.fileSize; }
    std::optional<std::int64_t> filePayloadId() const { return _f.filePayloadId; }
    const IsoDateTime &dateTime() const { return _f.dateTime; }
    std::optional<std::int64_t> id() const { return _f.id; }
    bool isDelivered() const { return _f.isDelivered; }
    bool isRead() const { return _f.isRead; }
    std::int64_t retryCount() const { return _f.retryCount; }
    const std::optional<std::string> &messageHash() const { return _f.messageHash; }
    MessageStatus status() const { return _f.status; }
    const std::string &uniqueId() const { return *_f.uniqueId; }
    const std::optional<IsoDateTime> &deliveredAt() const { return _f.deliveredAt; }
    const std::optional<IsoDateTime> &readAt() const { return _f.readAt; }
    const MessageFields &fields() const { return _f; }

    Message copyWith(const MessageChanges &changes) const;

    /// The two device ids in ascending UTF-16 order joined by "@": the same for both directions.
    std::string conversationId() const;
    bool belongsToConversation(std::string_view a, std::string_view b) const;

    OrderedJson toJson() const;
    /// Reads the JSON form (current or legacy keys); a missing or mistyped field is the format
    /// error "Invalid message field: " and the key, an unreadable time "Invalid date-time".
    static Message fromJson(const OrderedJson &json);

    /// 64 hex digits of SHA-256 over 16 random values, the content text and the time in microseconds.
    static std::string generateUniqueId(std::string_view content, const IsoDateTime &dateTime);

    /// For logs only.
    std::string toString() const;

    /// Same id, direction, devices, text and time; status, flags and unique id take no part.
    friend bool operator==(const Message &a, const Message &b);
    std::size_t hash() const;

private:
    MessageFields _f;
};

/// The JSON text that wraps every private application message exchanged between two devices.
class MessageEnvelope {
public:
    MessageEnvelope(MessageType type, OrderedJson payload);

    MessageType type() const { return _type; }
    const OrderedJson &payload() const { return _payload; }

    /// Compact {"type": name, "payload": object}, UTF-8 unescaped.
    std::string toJson() const;
    /// Any failure is the format error "Failed to decode MessageEnvelope: " and the input's length
    /// in bytes (the text itself may be a decrypted private message and stays out of errors).
    static MessageEnvelope fromJson(std::string_view text);

private:
    MessageType _type;
    OrderedJson _payload;
};

} // namespace zorim::app

template <> struct std::hash<zorim::app::Message> {
    std::size_t operator()(const zorim::app::Message &m) const noexcept { return m.hash(); }
};
