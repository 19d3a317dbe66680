/*
 * Builds, checks and converts delivered and read acknowledgements. `create` fills in the timestamp
 * and then derives the checksum from the finished fields. `verifySignature` recomputes that
 * checksum and compares it. `toJson` and `fromJson` map the six fields to and from a JSON object.
 * The acknowledgement kind travels by its name from a table whose index is the enum value.
 */
#include "ack_message.h"

#include <array>

#include "core/crypto.h"
#include "enum_names.h"
#include "json_fields.h"

namespace zorim::app {
namespace {

// Index i names the AckType with value i, so this order must follow the enum declaration.
constexpr std::array<std::string_view, 2> kAckNames = {"delivered", "read"};
constexpr std::string_view kRecord = "acknowledgement";

// Rounds toward the earlier millisecond, so sub-millisecond parts of the time never reach the
// checksum text.
std::int64_t floorMillis(TimePoint t) {
    return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

} // namespace

std::string_view toName(AckType type) {
    return detail::enumName(kAckNames, type);
}
std::optional<AckType> findAckType(std::string_view name) {
    return detail::enumFromName<AckType>(kAckNames, name);
}
std::string textForm(AckType type) {
    return detail::enumTextForm("AckType", toName(type));
}

AckMessage::AckMessage(std::string originalMessageId, AckType ackType, std::string fromDeviceId, std::string toDeviceId,
                       IsoDateTime timestamp, std::string signature)
    : _originalMessageId(std::move(originalMessageId)), _ackType(ackType), _fromDeviceId(std::move(fromDeviceId)),
      _toDeviceId(std::move(toDeviceId)), _timestamp(timestamp), _signature(std::move(signature)) {}

// The object is built with an empty checksum first because `generateSignature` reads the object's
// own stored fields. The timestamp is marked non-UTC.
AckMessage AckMessage::create(AckType ackType, std::string fromDeviceId, std::string originalMessageId,
                              std::string toDeviceId, std::optional<TimePoint> now) {
    AckMessage ack(std::move(originalMessageId), ackType, std::move(fromDeviceId), std::move(toDeviceId),
                   IsoDateTime{now.value_or(systemNow()), false}, std::string());
    ack._signature = ack.generateSignature();
    return ack;
}

// For message "m1", kind read, devices "a" and "b" at 1234 ms, the hashed text is
// "m1:read:a:b:1234". A changed field, including the kind's name, gives another digest.
std::string AckMessage::generateSignature() const {
    const std::string text = _originalMessageId + ":" + std::string(toName(_ackType)) + ":" + _fromDeviceId + ":" +
                             _toDeviceId + ":" + std::to_string(floorMillis(_timestamp.time));
    return crypto::sha256Hex(std::string_view(text));
}

// Exact string comparison, so a digest in a different letter case counts as a mismatch.
bool AckMessage::verifySignature() const {
    return generateSignature() == _signature;
}

OrderedJson AckMessage::toJson() const {
    OrderedJson json = OrderedJson::object();
    json["originalMessageId"] = _originalMessageId;
    json["ackType"] = toName(_ackType);
    json["fromDeviceId"] = _fromDeviceId;
    json["toDeviceId"] = _toDeviceId;
    json["timestamp"] = formatIso(_timestamp);
    json["signature"] = _signature;
    return json;
}

// Text fields are read in this order, so with several missing the error names "originalMessageId"
// first. A timestamp that cannot be parsed fails in `parseIso`.
AckMessage AckMessage::fromJson(const OrderedJson &json) {
    using namespace detail;
    if (!json.is_object()) invalidField(kRecord, "object");
    auto originalMessageId = requiredText(json, "originalMessageId", kRecord);
    auto fromDeviceId = requiredText(json, "fromDeviceId", kRecord);
    auto toDeviceId = requiredText(json, "toDeviceId", kRecord);
    const auto timestamp = requiredText(json, "timestamp", kRecord);
    auto signature = requiredText(json, "signature", kRecord);
    const auto type = json.find("ackType");
    // A missing, non-text or unknown kind becomes delivered instead of an error.
    const AckType ackType = type != json.end() && type->is_string()
                                ? findAckType(type->get<std::string>()).value_or(AckType::delivered)
                                : AckType::delivered;
    return AckMessage(std::move(originalMessageId), ackType, std::move(fromDeviceId), std::move(toDeviceId),
                      parseIso(timestamp), std::move(signature));
}

// The checksum is left out of the log form.
std::string AckMessage::toString() const {
    return "AckMessage{originalMessageId: " + _originalMessageId + ", ackType: " + textForm(_ackType) +
           ", fromDeviceId: " + _fromDeviceId + ", toDeviceId: " + _toDeviceId +
           ", timestamp: " + formatIso(_timestamp) + "}";
}

} // namespace zorim::app
