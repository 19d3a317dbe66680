#pragma once

#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

#include "core/clock.h"

namespace zorim::app {

/// How one application text travels (the router's options for a mesh deposit).
struct EnvelopeOptions {
    bool bulk = false;
    bool large = false;
    /// Lifetime of the mesh frame; none is the router's default of 24 hours.
    std::optional<Micros> meshLifetime;
    /// Complete only when the committed channel's or the router's receipt is back.
    bool waitForReceipt = false;
};

/// What the message service needs of the transport service: sending one application text to a
/// device and the consent and route tests it asks first. The transport service implements it; the
/// message service is built and tested against this alone.
class MessageTransport {
public:
    virtual ~MessageTransport() = default;

    /// Sends an application text (a message envelope's JSON or a private-group text) to a device.
    virtual QCoro::Task<> sendEnvelope(std::string deviceId, std::string text, EnvelopeOptions options) = 0;
    virtual bool hasConversationConsent(const std::string &contactId) const = 0;
    /// A new outgoing message or file was stored for the contact: keeps its conversation window open.
    virtual QCoro::Task<> recordLocalMessage(std::string contactId) = 0;
    /// Whether the device can take a message now over a live session or a mesh route.
    virtual bool isSecureReady(const std::string &deviceId) const = 0;
    /// Whether a sealed deposit for the device can be handed to the mesh now.
    virtual bool canQueueSealed(const std::string &deviceId) const = 0;
    /// The clock of every transport deadline, which the outbox's ages are read on too.
    virtual Clock &messageClock() const = 0;
};

} // namespace zorim::app
