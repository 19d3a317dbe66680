// Private data packets: sealing for one recipient alias, delivery to this device and receipts.
#include "mesh/mesh_router.h"

#include "core/encoding.h"
#include "core/value_json.h"
#include "mesh/mesh_fields.h"
#include "mesh/mesh_wire.h"

namespace zorim {

namespace {

// Packet key: HKDF over the X25519 secret, salted with the packet id.
SecretBuffer packetKey(const SymmetricKey &shared, const std::string &packetId) {
    // Derives the 32-byte packet key with HKDF-SHA256 over the X25519 secret, salted with the
    // packet id. sendChecked and deliver derive it the same way, so both ends must agree on the
    // id.
    return crypto::hkdfSha256(shared.view(), asBytes(packetId), asBytes(mesh::kPacketKeyInfo), 32);
}

// Binds the sealed data to the packet id, the sender alias and the recipient alias. For example,
// id "p1", sender "a" and recipient "b" give the label followed by "p1:a:b". deliver rebuilds this
// from the frame id, the author and the addressee, so sealed data placed under another id or
// author fails to open.
std::string packetAad(const std::string &packetId, const std::string &senderId, const std::string &recipientId) {
    std::string aad(mesh::kPacketAadLabel);
    aad.append(packetId).append(":").append(senderId).append(":").append(recipientId);
    return aad;
}

// Wraps the shared outcome in a task so that withTimeout can bound it. The shared_ptr keeps the
// outcome alive while it is awaited.
QCoro::Task<> waitFor(std::shared_ptr<detail::SharedOutcome<void>> outcome) {
    detail::SharedOutcome<void>::Awaiter awaiter{outcome.get()};
    co_await awaiter;
}

} // namespace

// Puts the public profile's name, age and gender under the signer's id and public keys, so a frame
// signed by a retired alias still names that alias.
Map MeshRouter::profileFor(const MeshIdentity &signer) const {
    const PeerProfile current = _c.profileSource();
    return PeerProfile(signer.id(), current.name(), current.age(), current.gender(), signer.publicKeys(), {}, true)
        .toJson();
}

// Every check throws before anything is sealed, kept or flooded.
QCoro::Task<> MeshRouter::send(std::string to, Bytes payload, IdentityPtr signer, std::optional<Micros> lifetime,
                               SendOptions options) {
    if (_disposed) throw StateError("Router disposed");
    // Falls back to the current alias. With no identity at all, the call fails as a disposed
    // router would.
    if (!signer) signer = _identity;
    if (!signer) throw StateError("Router disposed");

    // The envelope carries whole milliseconds: under one would travel as 0, which every receiver refuses.
    Micros life = lifetime.value_or(Micros(mesh::kDefaultPacketLifetime));
    if (life < Micros(mesh::kMinPacketLifetime) || life > Micros(mesh::kDefaultPacketLifetime)) {
        throw ArgumentError("Invalid packet lifetime");
    }
    // When waiting for a receipt, the packet's life is capped at the receipt wait, and bulk
    // packets at a shorter limit still.
    if (options.waitForReceipt) {
        life = std::min(life, Micros(mesh::kReceiptWait));
        if (options.bulk) life = std::min(life, Micros(mesh::kBulkReceiptLifetime));
    }

    // The profile given in the options wins over the one heard through presence.
    std::optional<PeerProfile> recipient = options.recipientProfile;
    if (!recipient) {
        if (auto peer = peers().find(to); peer != peers().end()) recipient = peer->second.profile;
    }
    // Usable: keys that name `to`, with an X25519 key to seal for.
    std::optional<X25519PublicKey> recipientKey;
    if (recipient && recipient->identity()) {
        try {
            const Map &keys = *recipient->identity();
            // The keys must hash to `to`. Keys naming another alias, or any decoding failure,
            // leave no key, and the send fails with "Unknown recipient".
            if (MeshIdentity::publicId(keys) == to) {
                recipientKey = X25519PublicKey::fromView(base64Decode(mesh::requiredText(keys, "recipient")));
            }
        } catch (const std::exception &) {
        }
    }
    if (!recipientKey) throw StateError("Unknown recipient");
    if (options.large && !hasHighBandwidthRoute(to)) throw StateError("No high bandwidth route");
    if (payload.size() > mesh::kMaxPayloadBytes) throw ArgumentError("Mesh packet too large");

    co_await sendChecked(std::move(to), std::move(payload), std::move(signer), life, std::move(options), *recipientKey);
}

QCoro::Task<> MeshRouter::sendChecked(std::string to, Bytes payload, IdentityPtr signer, Micros life,
                                      SendOptions options, X25519PublicKey recipientKey) {
    // Seal for the recipient's alias key with a fresh ephemeral pair.
    const std::string id = randomId();
    // A fresh ephemeral pair per packet. Its public half travels in "key", so only the recipient's
    // private key can rebuild the secret.
    const X25519PrivateKey ephemeral = crypto::x25519GeneratePrivate(*_random);
    SecretBuffer key = packetKey(crypto::x25519SharedSecret(ephemeral, recipientKey), id);
    Bytes nonce = _random->bytes(crypto::kAeadNonceSize);
    const std::string senderId = signer->id();
    // The nonce is prepended to the sealed bytes in "data", and deliver splits them at the nonce
    // size.
    Bytes sealed = crypto::chachaSeal(key.view(), nonce, asBytes(packetAad(id, senderId, to)), payload);
    secureWipe(payload);

    // Truncates to whole milliseconds; for example, 1500 µs becomes 1 ms.
    const std::int64_t lifetimeMs = std::chrono::duration_cast<std::chrono::milliseconds>(life).count();
    const Map body{
        {"version", mesh::kVersion},
        {"kind", std::string(mesh::kKindData)},
        {"id", id},
        {"profile", profileFor(*signer)},
        {"to", to},
        {"lifetimeMs", lifetimeMs},
        {"bulk", options.bulk},
        {"large", options.large},
        {"key", base64Encode(crypto::x25519PublicKey(ephemeral).view())},
        {"data", base64Encode(concat({nonce, sealed}))},
    };
    auto frame = frameOf(MeshWire::sign(encodeJson(body), *signer));
    frame->id = id;
    frame->kind = mesh::kKindData;
    frame->lifetimeMs = lifetimeMs;
    frame->large = options.large;
    {
        // Measured on a copy carrying "remainingMs", as the frame goes on the wire. An oversized
        // frame fails before it is kept or its deadline set.
        Map wire = frame->envelope;
        wire.set("remainingMs", lifetimeMs);
        if (MeshWire::encode(wire).size() > mesh::kMaxFrameBytes) throw ArgumentError("Mesh frame too large");
    }
    _memory.setDeadline(id, _clock.now() + life);

    // Registered before the first flood, so that a receipt coming straight back finds it.
    mesh::ReceiptWaiters::Outcome waiter;
    if (options.waitForReceipt) waiter = _receiptWaiters.open(id);

    // A local reference to the collaborator's clock, so the timeout does not need `this`.
    Clock &clock = _clock;
    const Alive token = alive();
    // The failure is held and handled after the catch block, because a handler cannot co_await
    // removeStored.
    std::exception_ptr failure;
    try {
        co_await retain(frame, options.bulk);
        if (token.expired()) throw StateError("Router disposed");
        markSeen(id);
        co_await flood(frame);
        if (token.expired()) throw StateError("Router disposed");
        // Retries are scheduled only after the first flood has finished.
        scheduleRetry(id);
        if (waiter) {
            auto receipt = waitFor(waiter);
            auto bounded = withTimeout(clock, Micros(mesh::kReceiptWait), std::move(receipt),
                                       std::string("Mesh receipt timed out"));
            co_await std::move(bounded);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // With the router gone, no member may be touched: only the outcome is passed on.
    if (token.expired()) {
        if (failure) std::rethrow_exception(failure);
        co_return;
    }
    // A wait that timed out leaves its completer pending: end it, nobody listens any more.
    if (waiter) _receiptWaiters.close(id, waiter, std::make_exception_ptr(TimeoutError("Mesh receipt timed out")));
    if (!failure) co_return;

    // On failure the packet is expired, dropped from the queue and its stored record removed, then
    // the original error is rethrown.
    _memory.setDeadline(id, _clock.now());
    forgetPacket(id);
    try {
        co_await removeStored(id);
    } catch (const std::exception &) {
        // The send's own failure is what the caller needs to see.
    }
    std::rethrow_exception(failure);
}

// Delivery -------------------------------------------------------------------------------------------

QCoro::Task<> MeshRouter::deliver(std::shared_ptr<Frame> frame, IdentityPtr addressee, PeerProfile author) {
    // Opens each packet id at most once. Once it is marked delivered, only the receipt is sent
    // again.
    const std::string &id = frame->id;
    const std::string authorId = author.id();
    if (!_memory.delivered(id)) {
        const Bytes data = base64Decode(mesh::requiredText(frame->body, "data"));
        // Data too short to hold a nonce and a tag is ignored without a receipt, unlike the
        // failures below, which throw.
        if (data.size() < mesh::kMinSealedDataBytes) co_return; // not a packet: no receipt either
        const Bytes ephemeral = base64Decode(mesh::requiredText(frame->body, "key"));
        if (ephemeral.size() != X25519PublicKey::size()) throw FormatError("Invalid recipient key");

        std::optional<SymmetricKey> shared;
        try {
            // The secret comes from the addressee's recipient private key. A bad ephemeral key
            // surfaces as "Invalid key".
            shared = crypto::x25519SharedSecret(addressee->recipientPrivateKey(), X25519PublicKey::fromView(ephemeral));
        } catch (const FormatError &) {
            throw FormatError("Invalid key");
        }
        SecretBuffer key = packetKey(*shared, id);
        const ByteView view(data);
        auto opened =
            crypto::chachaOpen(key.view(), view.first(crypto::kAeadNonceSize),
                               asBytes(packetAad(id, authorId, addressee->id())), view.subspan(crypto::kAeadNonceSize));
        if (!opened) throw FormatError("Mesh packet authentication failed");

        const TimePoint *deadline = _memory.deadline(id);
        // The moment the packet's life began: local deadline minus lifetime. For example, a
        // deadline at 10:00:30 with a lifetime of 30000 ms gives 10:00:00. Without a deadline, now
        // is used.
        const TimePoint origin = (deadline ? *deadline : _clock.now()) - std::chrono::milliseconds(frame->lifetimeMs);
        const Alive token = alive();
        if (_c.onData) {
            MeshPeer sender{std::move(author), {}, origin};
            auto sink = _c.onData(std::move(sender), std::move(*opened));
            co_await std::move(sink);
        }
        // If the router went away during the sink, the packet is neither marked delivered nor
        // acknowledged.
        if (token.expired()) co_return;
        // Marked only after the sink returns, so a throwing sink leaves the packet undelivered and
        // a later copy is tried again.
        _memory.markDelivered(id);
    }
    // A repeat is acknowledged again: the first receipt may have been lost.
    co_await sendReceipt(id, authorId, std::move(addressee));
}

// The receipt is signed by the alias the packet was sealed for, which may be a retired one, with
// age 0 and an "unspecified" gender.
QCoro::Task<> MeshRouter::sendReceipt(std::string packetId, std::string authorId, IdentityPtr addressee) {
    const PeerProfile profile(addressee->id(), _c.profileSource().name(), 0, "unspecified", addressee->publicKeys(), {},
                              true);
    const std::string id = randomId();
    const Map body{
        {"version", mesh::kVersion},
        {"kind", std::string(mesh::kKindReceipt)},
        {"id", id},
        {"ack", packetId},
        {"profile", profile.toJson()},
        {"to", authorId},
        {"lifetimeMs", mesh::kReceiptLifetimeMs},
    };

    markSeen(id);
    _memory.setDeadline(id, _clock.now() + std::chrono::milliseconds(mesh::kReceiptLifetimeMs));
    auto frame = frameOf(MeshWire::sign(encodeJson(body), *addressee));
    frame->id = id;
    frame->kind = mesh::kKindReceipt;
    frame->lifetimeMs = mesh::kReceiptLifetimeMs;
    // Every link, the one the packet came from included.
    co_await flood(std::move(frame));
}

// Settles only when "ack" names a queued packet and the receipt's author is that packet's "to".
QCoro::Task<> MeshRouter::settleReceipt(std::shared_ptr<Frame> receipt, std::string authorId) {
    const std::string *ack = mesh::textField(receipt->body, "ack");
    if (!ack) co_return;
    const std::string packetId = *ack;
    const mesh::PendingPacket *pending = _queue.find(packetId);
    if (!pending) co_return;
    // Only the addressee can settle a packet.
    const std::string *to = mesh::textField(pending->frame->body, "to");
    if (!to || *to != authorId) co_return;
    // The queue and the waiter are updated before the store suspension, so a waiting send
    // completes even if the removal is slow.
    forgetPacket(packetId);
    _receiptWaiters.settle(packetId);
    co_await removeStored(packetId);
}

} // namespace zorim
