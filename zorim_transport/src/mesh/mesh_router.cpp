#include "mesh/mesh_router.h"

#include <cmath>

#include "core/binary_codec.h"
#include "core/encoding.h"
#include "core/log.h"
#include "core/value_json.h"
#include "mesh/mesh_fields.h"
#include "mesh/mesh_wire.h"

namespace zorim {

namespace {

// The message of the router's own wait on a link; told apart from a send function's own failures.
constexpr const char *kLinkSendTimedOut = "Mesh link send timed out";

} // namespace

namespace {

Clock &requiredClock(Clock *clock) {
    // One clock for the whole device: a router reading the wall time on its own would drift from it.
    if (!clock) throw ArgumentError("Router needs a clock");
    return *clock;
}

} // namespace

MeshRouter::MeshRouter(Collaborators collaborators)
    : _c(std::move(collaborators)), _clock(requiredClock(_c.clock)),
      _random(_c.random ? _c.random : &crypto::systemRandom()), _identity(std::move(_c.identity)),
      _queue(_c.pendingStore), _posts(_c.publicStore), _flags(_c.flagStore) {}

MeshRouter::~MeshRouter() {
    // First: coroutines resumed from here on must see the router as gone.
    _alive.reset();
    _disposed = true;
    _timer.reset();
    // Waiting senders resume now, find the router gone and end; nothing stays suspended.
    _receiptWaiters.failAll(std::make_exception_ptr(StateError("Router disposed")));
}

// Links ---------------------------------------------------------------------------------------------

MeshRouter::LinkPtr MeshRouter::linkOf(const std::string &linkId) const {
    return _links.find(linkId);
}

QCoro::Task<> MeshRouter::addLink(std::string linkId, SendFunction send, LinkBandwidth bandwidth, Micros sendTimeout) {
    if (_disposed) co_return;
    auto link = std::make_shared<const Link>(Link{linkId, std::move(send), bandwidth, sendTimeout});
    _links.put(link);
    const Alive token = alive();
    co_await sendDepartures(linkId);
    if (token.expired()) co_return;
    co_await announce();
    if (token.expired()) co_return;
    co_await replayPresence(link);
    if (token.expired()) co_return;
    co_await retryPending(true);
}

void MeshRouter::removeLink(const std::string &linkId) {
    if (!_links.remove(linkId)) return;
    _aliases.removeLink(linkId);
    _inventory.removeLink(linkId);
    _changes.notify();
    startDetached(retryPending(true), QStringLiteral("Mesh retry failed: "));
}

void MeshRouter::dropFailedLink(const LinkPtr &link) {
    auto current = linkOf(link->id);
    if (current != link) return; // replaced or removed meanwhile: not ours to drop
    removeLink(link->id);
    qCInfo(lcMesh) << "Mesh link stopped responding";
    if (_c.onLinkLost) _c.onLinkLost(link->id);
}

// Frames for one link ---------------------------------------------------------------------------------

std::int64_t MeshRouter::lifetimeOf(const Map &body) {
    const std::int64_t *version = mesh::intField(body, "version");
    const std::int64_t *lifetime = mesh::intField(body, "lifetimeMs");
    if (!version || *version != mesh::kVersion || !lifetime || *lifetime < 1 || *lifetime > mesh::kMaxLifetimeMs) {
        throw FormatError("Invalid mesh lifetime/version");
    }
    if (const std::string *kind = mesh::textField(body, "kind")) {
        const bool control = *kind == mesh::kKindPresence || *kind == mesh::kKindLeave;
        if ((control && *lifetime > mesh::kMaxControlLifetimeMs) ||
            (*kind == mesh::kKindReceipt && *lifetime > mesh::kReceiptLifetimeMs)) {
            throw FormatError("Invalid control lifetime");
        }
    }
    return *lifetime;
}

std::shared_ptr<MeshRouter::Frame> MeshRouter::frameOf(Map envelope) {
    auto frame = std::make_shared<Frame>();
    frame->body = parseJsonObject(mesh::requiredText(envelope, "body"), "Invalid mesh body");
    frame->envelope = std::move(envelope);
    if (const std::string *kind = mesh::textField(frame->body, "kind")) frame->kind = *kind;
    frame->large = mesh::isTrue(frame->body, "large");
    return frame;
}

std::shared_ptr<MeshRouter::Frame> MeshRouter::frameFromWire(Map envelope) {
    auto frame = std::make_shared<Frame>();
    const std::string &canonical = mesh::requiredText(envelope, "_canonicalBody");
    frame->canonical = base64Decode(canonical);
    // The canonical map is what the JSON body text was made from; reading it spares a JSON parse.
    frame->body = BinaryCodec::decodeMap(frame->canonical);
    frame->envelope = std::move(envelope);
    if (const std::string *kind = mesh::textField(frame->body, "kind")) frame->kind = *kind;
    frame->large = mesh::isTrue(frame->body, "large");
    return frame;
}

std::shared_ptr<MeshRouter::Frame> MeshRouter::frameFromWire(MeshWire::Received received) {
    auto frame = std::make_shared<Frame>();
    frame->canonical = std::move(received.canonical);
    frame->body = std::move(received.body);
    frame->envelope = std::move(received.envelope);
    if (const std::string *kind = mesh::textField(frame->body, "kind")) frame->kind = *kind;
    frame->large = mesh::isTrue(frame->body, "large");
    return frame;
}

std::optional<Bytes> MeshRouter::wireFrame(const Frame &frame, const Link &link) const {
    const TimePoint *deadline = _memory.deadline(frame.id);
    std::int64_t remaining = 0;
    if (deadline) remaining = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - _clock.now()).count();
    if (remaining < 1) return std::nullopt;
    // The body goes on the wire as its signed bytes: its JSON text need not be copied along.
    Map envelope;
    envelope.reserve(frame.envelope.size() + 2);
    const bool bodyAtHand = !frame.canonical.empty();
    for (const auto &[key, value] : frame.envelope) {
        // With the body bytes at hand, their base64 copy need not be carried along either.
        if (key != "body" && !(bodyAtHand && key == "_canonicalBody")) envelope.append(key, value);
    }
    // Only frames sent with the mark keep it, and only over fast links.
    envelope.set("highPath", mesh::isTrue(envelope, "highPath") && link.bandwidth == LinkBandwidth::high);
    envelope.set("remainingMs", std::clamp<std::int64_t>(remaining, 0, frame.lifetimeMs));
    Bytes bytes = bodyAtHand ? MeshWire::encodeWithBody(envelope, frame.canonical) : MeshWire::encode(envelope);
    if (bytes.size() > mesh::kMaxFrameBytes) throw ArgumentError("Frame too large");
    return bytes;
}

// Flooding ------------------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::flood(FramePtr frame, std::string except) {
    std::optional<std::int64_t> publicLimit;
    if (frame->kind == mesh::kKindPublic) {
        std::int64_t limit = mesh::kMaxHops;
        if (const std::int64_t *hopLimit = mesh::intField(frame->envelope, "hopLimit")) {
            limit = std::min(limit, *hopLimit);
        }
        if (_links.size() >= mesh::kBusyLinkCount) limit = std::min(limit, mesh::kBusyPublicHopLimit);
        const std::int64_t *hops = mesh::intField(frame->envelope, "hops");
        if (hops && *hops >= limit) co_return;
        if (limit < mesh::kMaxHops) {
            auto limited = std::make_shared<Frame>(*frame);
            limited->envelope.set("hopLimit", limit);
            frame = std::move(limited);
        }
    }
    std::vector<QCoro::Task<bool>> sends;
    sends.reserve(_links.size());
    // Links of one bandwidth get the same bytes: prepare each form once.
    std::optional<std::optional<Bytes>> prepared[2];
    for (const auto &[id, link] : _links.all()) {
        if (id == except) continue;
        if (frame->large && link->bandwidth != LinkBandwidth::high) continue;
        auto &bytes = prepared[link->bandwidth == LinkBandwidth::high ? 0 : 1];
        if (!bytes) {
            try {
                bytes = wireFrame(*frame, *link);
            } catch (const std::exception &) {
                bytes = std::optional<Bytes>(); // too large for the wire: stays inside the flood
            }
        }
        if (!*bytes) continue;
        sends.push_back(sendOnLink(link, **bytes, false));
    }
    for (auto &sent : sends)
        co_await std::move(sent);
}

QCoro::Task<bool> MeshRouter::sendOnLink(LinkPtr link, Bytes bytes, bool dropOnAnyFailure) {
    Clock &clock = _clock;
    const Alive token = alive();
    bool timedOut = false;
    try {
        // Named steps: GCC 12 mishandles class temporaries inside a co_await expression.
        auto sending = link->send(std::move(bytes));
        auto bounded = withTimeout(clock, link->sendTimeout, std::move(sending), std::string(kLinkSendTimedOut));
        co_await std::move(bounded);
        co_return true;
    } catch (const TimeoutError &error) {
        timedOut = std::string_view(error.what()) == kLinkSendTimedOut;
    } catch (const std::exception &) {
    }
    if (!token.expired() && (timedOut || dropOnAnyFailure)) dropFailedLink(link);
    co_return false;
}

// Ids -----------------------------------------------------------------------------------------------

std::string MeshRouter::randomId() {
    return base64UrlEncode(_random->bytes(mesh::kIdBytes));
}

void MeshRouter::markSeen(const std::string &id) {
    _memory.markSeen(id, _clock.now());
}

} // namespace zorim
