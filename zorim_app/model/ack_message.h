#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/iso_time.h"
#include "core/json.h"

namespace zorim::app {

/// Kind of acknowledgement; sent by name. Receivers treat any index above 0 as read.
enum class AckType { delivered, read };

std::string_view toName(AckType type);
std::optional<AckType> findAckType(std::string_view name);
std::string textForm(AckType type);

/// A delivered or read acknowledgement of a private message, with an unkeyed checksum that
/// detects a garbled or changed acknowledgement (it proves nothing about the author).
class AckMessage {
public:
    AckMessage(std::string originalMessageId, AckType ackType, std::string fromDeviceId, std::string toDeviceId,
               IsoDateTime timestamp, std::string signature);

    /// Stamped with the current local time (or `now` when given) and its checksum.
    static AckMessage create(AckType ackType, std::string fromDeviceId, std::string originalMessageId,
                             std::string toDeviceId, std::optional<TimePoint> now = std::nullopt);

    const std::string &originalMessageId() const { return _originalMessageId; }
    AckType ackType() const { return _ackType; }
    const std::string &fromDeviceId() const { return _fromDeviceId; }
    const std::string &toDeviceId() const { return _toDeviceId; }
    const IsoDateTime &timestamp() const { return _timestamp; }
    const std::string &signature() const { return _signature; }

    /// Whether the checksum over the other five fields equals `signature` exactly.
    bool verifySignature() const;

    OrderedJson toJson() const;
    /// A missing or mistyped text field is the format error "Invalid acknowledgement field: " and
    /// the key; an unknown "ackType" reads as delivered; the checksum is not checked here.
    static AckMessage fromJson(const OrderedJson &json);

    std::string toString() const;

    /// Same message, kind and devices; time and checksum take no part.
    friend bool operator==(const AckMessage &a, const AckMessage &b) {
        return a._originalMessageId == b._originalMessageId && a._ackType == b._ackType &&
               a._fromDeviceId == b._fromDeviceId && a._toDeviceId == b._toDeviceId;
    }

private:
    std::string generateSignature() const;

    std::string _originalMessageId;
    AckType _ackType;
    std::string _fromDeviceId;
    std::string _toDeviceId;
    IsoDateTime _timestamp;
    std::string _signature;
};

} // namespace zorim::app
