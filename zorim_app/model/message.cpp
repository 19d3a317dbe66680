/*
 * Holds private chat messages and the envelope that carries them between devices. The Message
 * constructor keeps three rules: both display names are non-empty and a unique id always exists.
 * `copyWith` and `fromJson` both end in that constructor, so every Message has them. `toJson`
 * writes each field plus duplicate sender and recipient keys. `fromJson` accepts either key set
 * and falls back to defaults for unknown enum names. `MessageEnvelope` wraps a typed payload as
 * compact JSON text and keeps the input text out of its errors.
 */
#include "message.h"

#include <QString>
#include <array>

#include "core/crypto.h"
#include "enum_names.h"
#include "core/errors.h"
#include "json_fields.h"
#include "core/log.h"

namespace zorim::app {
namespace {

// Position equals enum value for both tables, so entries may only be appended in step with the
// enum.
constexpr std::array<std::string_view, 11> kStatusNames = {
    "pending", "encrypting", "encrypted", "sending",        "sent",        "delivered",
    "read",    "failed",     "decrypted", "waitingForFile", "downloading",
};
constexpr std::array<std::string_view, 6> kTypeNames = {"chat", "ack", "ping", "pong", "text", "file"};
constexpr std::string_view kRecord = "message";

// Absent values are written as explicit null, so every key is always present in the output.
OrderedJson optionalJson(const std::optional<std::string> &value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}
OrderedJson optionalJson(const std::optional<std::int64_t> &value) {
    return value ? OrderedJson(*value) : OrderedJson(nullptr);
}
OrderedJson optionalJson(const std::optional<IsoDateTime> &value) {
    return value ? OrderedJson(formatIso(*value)) : OrderedJson(nullptr);
}

// A present but malformed time is not skipped; `parseIso` decides the error.
std::optional<IsoDateTime> optionalTime(const OrderedJson &json, std::string_view key) {
    const auto text = detail::optionalText(json, key, kRecord);
    if (!text) return std::nullopt;
    return parseIso(*text);
}

// The mix depends on call order, so `hash` must combine the fields in a fixed order.
void hashCombine(std::size_t &seed, std::size_t value) {
    seed ^= value + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
}

} // namespace

std::string_view toName(MessageStatus status) {
    return detail::enumName(kStatusNames, status);
}
std::string_view toName(MessageType type) {
    return detail::enumName(kTypeNames, type);
}
std::optional<MessageStatus> findMessageStatus(std::string_view name) {
    return detail::enumFromName<MessageStatus>(kStatusNames, name);
}
std::optional<MessageType> findMessageType(std::string_view name) {
    return detail::enumFromName<MessageType>(kTypeNames, name);
}
std::string textForm(MessageStatus status) {
    return detail::enumTextForm("MessageStatus", toName(status));
}
std::string textForm(MessageType type) {
    return detail::enumTextForm("MessageType", toName(type));
}

// An empty display name, not only a missing one, becomes the placeholder. The id is hashed from
// the text, or else from the file name, or else from an empty string.
Message::Message(MessageFields fields) : _f(std::move(fields)) {
    if (_f.fromDisplayName.empty()) _f.fromDisplayName = kUnknownSender;
    if (_f.toDisplayName.empty()) _f.toDisplayName = kUnknownRecipient;
    if (!_f.uniqueId) {
        const std::string content = _f.message ? *_f.message : _f.fileName.value_or(std::string());
        _f.uniqueId = generateUniqueId(content, _f.dateTime);
    }
}

// 16 random bytes are written as decimals joined by commas, then the content and the microseconds,
// for example "7,200,…,3:hi:5000000". The random part makes two calls with the same content and
// time give different ids.
std::string Message::generateUniqueId(std::string_view content, const IsoDateTime &dateTime) {
    const Bytes random = crypto::systemRandom().bytes(16);
    std::string text;
    text.reserve(64 + content.size() + 24);
    for (std::size_t i = 0; i < random.size(); ++i) {
        if (i) text.push_back(',');
        text.append(std::to_string(random[i]));
    }
    text.push_back(':');
    text.append(content);
    text.push_back(':');
    text.append(std::to_string(epochMicros(dateTime.time)));
    return crypto::sha256Hex(std::string_view(text));
}

// Changes can only set values: an optional field cannot be cleared back to absent this way.
// `uniqueId` is copied unchanged.
Message Message::copyWith(const MessageChanges &c) const {
    MessageFields f = _f;
    if (c.sent) f.sent = *c.sent;
    if (c.id) f.id = c.id;
    if (c.isDelivered) f.isDelivered = *c.isDelivered;
    if (c.isRead) f.isRead = *c.isRead;
    if (c.retryCount) f.retryCount = *c.retryCount;
    if (c.status) f.status = *c.status;
    if (c.deliveredAt) f.deliveredAt = c.deliveredAt;
    if (c.readAt) f.readAt = c.readAt;
    if (c.fileName) f.fileName = c.fileName;
    if (c.filePath) f.filePath = c.filePath;
    if (c.filePayloadId) f.filePayloadId = c.filePayloadId;
    return Message(std::move(f));
}

// For devices "b" and "a" in either direction the result is "a@b".
std::string Message::conversationId() const {
    // Ordered by UTF-16 code units, which differs from UTF-8 byte order above U+FFFF.
    const bool fromFirst = QString::fromStdString(_f.fromDeviceId) < QString::fromStdString(_f.toDeviceId);
    const std::string &first = fromFirst ? _f.fromDeviceId : _f.toDeviceId;
    const std::string &second = fromFirst ? _f.toDeviceId : _f.fromDeviceId;
    return first + "@" + second;
}

// Plain byte comparison in either order; unlike `conversationId`, no UTF-16 ordering is involved.
bool Message::belongsToConversation(std::string_view a, std::string_view b) const {
    return (_f.fromDeviceId == a && _f.toDeviceId == b) || (_f.fromDeviceId == b && _f.toDeviceId == a);
}

// The last four keys repeat the device ids and display names under alternate names, which
// `fromJson` also accepts.
OrderedJson Message::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["sent"] = _f.sent;
    json["toDeviceId"] = _f.toDeviceId;
    json["fromDeviceId"] = _f.fromDeviceId;
    json["fromDisplayName"] = _f.fromDisplayName;
    json["toDisplayName"] = _f.toDisplayName;
    json["message"] = optionalJson(_f.message);
    json["dateTime"] = formatIso(_f.dateTime);
    json["id"] = optionalJson(_f.id);
    json["isDelivered"] = _f.isDelivered;
    json["isRead"] = _f.isRead;
    json["retryCount"] = _f.retryCount;
    json["messageHash"] = optionalJson(_f.messageHash);
    json["status"] = toName(_f.status);
    // Dereferencing is valid because the constructor always fills `uniqueId`.
    json["uniqueId"] = *_f.uniqueId;
    json["deliveredAt"] = optionalJson(_f.deliveredAt);
    json["readAt"] = optionalJson(_f.readAt);
    json["messageType"] = toName(_f.messageType);
    json["fileName"] = optionalJson(_f.fileName);
    json["filePath"] = optionalJson(_f.filePath);
    json["fileSize"] = optionalJson(_f.fileSize);
    json["filePayloadId"] = optionalJson(_f.filePayloadId);
    json["toId"] = _f.toDeviceId;
    json["toUsername"] = _f.toDisplayName;
    json["fromId"] = _f.fromDeviceId;
    json["fromUsername"] = _f.fromDisplayName;
    return json;
}

// Each current key wins over its alternate. The alternate is consulted only when the current key
// is absent or null.
Message Message::fromJson(const OrderedJson &json) {
    using namespace detail;
    if (!json.is_object()) throw FormatError("Invalid message field: object");
    MessageFields f;
    // A non-text "toDeviceId" throws here. When it is absent or null, "toId" is required instead.
    f.toDeviceId = optionalText(json, "toDeviceId", kRecord).value_or(std::string());
    if (!findValue(json, "toDeviceId")) f.toDeviceId = requiredText(json, "toId", kRecord);
    if (findValue(json, "fromDeviceId")) {
        f.fromDeviceId = requiredText(json, "fromDeviceId", kRecord);
    } else {
        f.fromDeviceId = requiredText(json, "fromId", kRecord);
    }
    // Missing from both keys, the name becomes the placeholder. A non-text value still throws.
    auto fromName = optionalText(json, "fromDisplayName", kRecord);
    if (!fromName) fromName = optionalText(json, "fromUsername", kRecord);
    f.fromDisplayName = fromName.value_or(std::string(kUnknownSender));
    auto toName = optionalText(json, "toDisplayName", kRecord);
    if (!toName) toName = optionalText(json, "toUsername", kRecord);
    f.toDisplayName = toName.value_or(std::string(kUnknownRecipient));

    // `sent` has no default: absent, null or non-boolean all fail with the "sent" key.
    const auto sent = optionalBool(json, "sent", kRecord);
    if (!sent) invalidField(kRecord, "sent");
    f.sent = *sent;
    f.message = optionalText(json, "message", kRecord);
    f.dateTime = parseIso(requiredText(json, "dateTime", kRecord));
    f.id = optionalInteger(json, "id", kRecord);
    f.isDelivered = optionalBool(json, "isDelivered", kRecord).value_or(false);
    f.isRead = optionalBool(json, "isRead", kRecord).value_or(false);
    f.retryCount = optionalInteger(json, "retryCount", kRecord).value_or(0);
    f.messageHash = optionalText(json, "messageHash", kRecord);
    // Unknown names (and values of other types) read as the defaults, never as failures.
    const auto status = json.find("status");
    f.status = status != json.end() && status->is_string() ? messageStatusFromName(status->get<std::string>())
                                                           : MessageStatus::pending;
    // A present id is kept as stored, so a record reread keeps its identity. Only records without
    // one get a fresh random id below.
    f.uniqueId = optionalText(json, "uniqueId", kRecord);
    f.deliveredAt = optionalTime(json, "deliveredAt");
    f.readAt = optionalTime(json, "readAt");
    const auto type = json.find("messageType");
    f.messageType =
        type != json.end() && type->is_string() ? messageTypeFromName(type->get<std::string>()) : MessageType::text;
    f.fileName = optionalText(json, "fileName", kRecord);
    f.filePath = optionalText(json, "filePath", kRecord);
    f.fileSize = optionalInteger(json, "fileSize", kRecord);
    f.filePayloadId = optionalInteger(json, "filePayloadId", kRecord);
    // Same derivation as the constructor. Each parse of a record without "uniqueId" yields a
    // different id.
    if (!f.uniqueId) {
        const std::string content = f.message ? *f.message : f.fileName.value_or(std::string());
        f.uniqueId = generateUniqueId(content, f.dateTime);
    }
    return Message(std::move(f));
}

std::string Message::toString() const {
    return "Message{id: " + (_f.id ? std::to_string(*_f.id) : std::string("null")) +
           ", sent: " + (_f.sent ? "true" : "false") + ", fromDisplayName: " + _f.fromDisplayName +
           ", toDisplayName: " + _f.toDisplayName + ", message: " + _f.message.value_or("null") +
           ", status: " + textForm(_f.status) + ", conversationId: " + conversationId() + "}";
}

// Compares the fields `hash` uses, so equal messages hash alike.
bool operator==(const Message &a, const Message &b) {
    return a._f.id == b._f.id && a._f.sent == b._f.sent && a._f.fromDeviceId == b._f.fromDeviceId &&
           a._f.toDeviceId == b._f.toDeviceId && a._f.message == b._f.message && a._f.dateTime == b._f.dateTime;
}

std::size_t Message::hash() const {
    std::size_t seed = 0;
    hashCombine(seed, std::hash<std::optional<std::int64_t>>{}(_f.id));
    hashCombine(seed, std::hash<bool>{}(_f.sent));
    hashCombine(seed, std::hash<std::string>{}(_f.fromDeviceId));
    hashCombine(seed, std::hash<std::string>{}(_f.toDeviceId));
    hashCombine(seed, std::hash<std::optional<std::string>>{}(_f.message));
    // The time enters as whole microseconds along with its UTC flag.
    hashCombine(seed, std::hash<std::int64_t>{}(epochMicros(_f.dateTime.time)));
    hashCombine(seed, std::hash<bool>{}(_f.dateTime.utc));
    return seed;
}

MessageEnvelope::MessageEnvelope(MessageType type, OrderedJson payload) : _type(type), _payload(std::move(payload)) {}

// The payload is embedded as-is. `dump` with indent -1 produces a single line, and ensure_ascii
// false leaves non-ASCII characters unescaped.
std::string MessageEnvelope::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["type"] = toName(_type);
    json["payload"] = _payload;
    // Text that is not valid UTF-8 is replaced rather than failing the whole envelope.
    return json.dump(-1, ' ', false, OrderedJson::error_handler_t::replace);
}

// Any failure below, whether structural or from the parser, ends in one log line and the same
// length-only exception.
MessageEnvelope MessageEnvelope::fromJson(std::string_view text) {
    std::string reason;
    try {
        auto json = OrderedJson::parse(text);
        if (!json.is_object()) throw FormatError("Envelope is not an object");
        const auto type = json.find("type");
        const auto payload = json.find("payload");
        if (type == json.end() || !type->is_string()) throw FormatError("Envelope type is not a text");
        if (payload == json.end() || !payload->is_object()) throw FormatError("Envelope payload is not an object");
        const auto name = type->get<std::string>();
        // An unknown type name is an error here, unlike `messageTypeFromName`, which would fall
        // back to text.
        const auto kind = findMessageType(name);
        if (!kind) throw FormatError("Invalid message type: " + name);
        // The payload is moved out of the parsed object, which is discarded on return.
        return MessageEnvelope(*kind, std::move(*payload));
    } catch (const OrderedJson::parse_error &e) {
        // The parser's own text quotes the input; only the position goes to the log.
        reason = "JSON parse error at byte " + std::to_string(e.byte);
    } catch (const std::exception &e) {
        // The structural FormatErrors above carry only fixed text or the type name, never the
        // payload.
        reason = e.what();
    }
    qCWarning(lcStorage).noquote() << "Error decoding MessageEnvelope:" << QString::fromStdString(reason);
    // An empty input, for example, gives "Failed to decode MessageEnvelope: 0 bytes".
    throw FormatError("Failed to decode MessageEnvelope: " + std::to_string(text.size()) + " bytes");
}

} // namespace zorim::app
