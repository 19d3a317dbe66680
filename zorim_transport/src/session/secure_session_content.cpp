// Session content after the handshake: consent messages, the signed identity exchange that connects
// the session, application packets, keep-alive, and the datagram mode with its replay window.

#include "session/secure_session.h"

#include "core/binary_codec.h"
#include "core/log.h"
#include "core/value_json.h"
#include "session/secure_session_wire.h"

namespace zorim {

namespace wire = session_wire;

namespace {

// Reads a field that must be present as text. A missing key or a value of another type throws
// FormatError, so receiveIdentity stops before it parses any profile.
std::string textField(const Map &map, std::string_view key) {
    const Value *value = map.find(key);
    if (!value || !value->ifText()) throw FormatError("Unexpected value type");
    return *value->ifText();
}

// True only when the keys exist, the signature is text and verify accepts it. Any missing piece
// gives false instead of throwing, so the caller reports every failure the same way.
bool signedBy(const std::string &statement, const Value *signature, const std::optional<Map> &keys) {
    return keys && signature && signature->ifText() && MeshIdentity::verify(statement, *signature->ifText(), *keys);
}

// The profile's id must equal the public id computed from its identity keys. Keys that publicId
// rejects with FormatError count as a mismatch instead of escaping to the caller.
bool idMatchesKeys(const PeerProfile &profile) {
    if (!profile.identity()) return false;
    try {
        return MeshIdentity::publicId(*profile.identity()) == profile.id();
    } catch (const FormatError &) {
        return false;
    }
}

} // namespace

// Received content ---------------------------------------------------------------------------

SecureSession::Content SecureSession::openContent(ByteView sealed) {
    // Sized as the sealed length minus the tag. A sealed input shorter than the tag gives a
    // zero-size buffer instead of an unsigned wrap-around.
    Bytes plaintext(sealed.size() >= NoiseCipher::kTagSize ? sealed.size() - NoiseCipher::kTagSize : 0);
    _noise->receiveCipher()->decryptInto(sealed, plaintext);
    // An application packet is taken as it lies; its bytes are the same as the full decoding would give.
    if (const auto prefix = wire::dataPrefixSize(plaintext)) {
        // Drops only the prefix, so the packet bytes are returned as Content with no map decoding.
        // For example, 10 plaintext bytes with a 3-byte prefix leave 7 packet bytes.
        plaintext.erase(plaintext.begin(), plaintext.begin() + static_cast<std::ptrdiff_t>(*prefix));
        return plaintext;
    }
    // Everything that is not a prefixed packet must decode as a map, and decoding errors propagate
    // to the caller.
    return BinaryCodec::decodeMap(plaintext);
}

QCoro::Task<> SecureSession::handleContent(Map content) {
    const Value *kindValue = content.find("kind");
    // A missing or non-text kind becomes the empty string, which matches no branch and so ends as
    // "Unknown packet".
    const std::string kind = kindValue && kindValue->ifText() ? *kindValue->ifText() : std::string();
    if (kind == "approved") {
        _peerApproved = true;
        const Value *automatic = content.find("automatic");
        const Value *verified = content.find("verified");
        // Both flags are false unless the field is present as a bool set to true.
        _peerAutomatic = automatic && automatic->ifBool() && *automatic->ifBool();
        _peerApprovedByCode = verified && verified->ifBool() && *verified->ifBool();
        // A verification-only session accepts the peer's approval only when it was given by code.
        // Anything else throws instead of closing.
        if (_config.verificationOnly && !_peerApprovedByCode) {
            throw FormatError("Verification requires code approval");
        }
        // exchangeIdentity returns at once until both sides have approved, so whichever approval
        // completes consent last starts the identity send.
        co_await exchangeIdentity();
    } else if (kind == "declined") {
        co_await close("Pairing declined");
    } else if (kind == "identity") {
        co_await receiveIdentity(content);
    } else if (kind == "data") {
        const Value *data = content.find("data");
        deliverPacket(data ? data->ifBytes() : nullptr);
    } else if (kind == "ping") {
        // A ping gets a pong only on a connected, undeclined session and is otherwise ignored. A
        // pong is accepted without any action.
        if (_state == SessionState::connected && !_declined) co_await sendContent(wire::bare("pong"));
    } else if (kind != "pong") {
        throw FormatError("Unknown packet");
    }
}

void SecureSession::deliverPacket(const Bytes *packet) {
    // Application packets before connection, or after a decline, are treated as a protocol error
    // rather than dropped.
    if (_state != SessionState::connected || _declined) throw FormatError("Unapproved session");
    // Null here means the data field was absent or was not bytes.
    if (!packet) throw FormatError("Invalid binary application packet");
    if (packet->size() > kMaxPacket) throw FormatError("Oversized packet");
    emit packetReceived(*packet);
}

// Identity exchange --------------------------------------------------------------------------

QCoro::Task<> SecureSession::exchangeIdentity() {
    if (!_approved || !_peerApproved || _identityStarted || _state == SessionState::closed) co_return;
    // Automatic consent is checked again at send time. A missing automaticAllowed callback counts
    // as refusal and closes the session.
    if (_automatic && !(_config.automaticAllowed && _config.automaticAllowed(*_peerPublicProfile))) {
        co_await close("Automatic conversation consent expired");
        co_return;
    }
    // Set before the first suspension, so a second call made while the send is pending returns at
    // the guard above.
    _identityStarted = true;

    DiscoveryProof proof =
        _config.discoveryProof ? _config.discoveryProof() : DiscoveryProof{0, _publicIdentity, _publicLocal};
    if (!proof.identity || !proof.publicProfile) throw StateError("Discovery identity unavailable");
    const std::string profileText = encodeJson(_config.profile->toJson());
    const std::string discoveryText = encodeJson(proof.publicProfile->toJson());
    // One statement is signed twice: by the contact identity and by the discovery identity. It
    // includes the handshake transcript, so both signatures belong to this session.
    const std::string statement = wire::identityStatement(*_transcript, profileText, discoveryText, proof.generation);
    Map message = wire::identity(profileText, _config.identity->sign(statement), discoveryText, proof.generation,
                                 proof.identity->sign(statement));

    QPointer<SecureSession> self(this);
    co_await sendContent(std::move(message));
    // The session may have been destroyed while the send was suspended. The QPointer check stops
    // any further use of members.
    if (!self) co_return;
    _identitySent = true;
    // Connection needs both directions. Whichever of the send and the receive finishes second
    // moves the state to connected.
    markConnected();
}

QCoro::Task<> SecureSession::receiveIdentity(Map content) {
    // Rejects identity that arrives before mutual consent, or a second identity message.
    if (!_approved || !_peerApproved || _identityReceived) throw FormatError("Identity before mutual consent");
    // The texts are checked exactly as received: they are never written anew before verifying.
    const std::string profileText = textField(content, "profile");
    const std::string discoveryText = textField(content, "discovery");
    const PeerProfile contact = PeerProfile::fromJson(parseJsonObject(profileText));
    const PeerProfile discovery = PeerProfile::fromJson(parseJsonObject(discoveryText));

    const Value *generationValue = content.find("generation");
    const std::int64_t *generation = generationValue ? generationValue->ifInt() : nullptr;
    // The generation must be an integer from 0 to kMaxGeneration. The discovery profile's id must
    // also be derived from its own keys.
    if (!generation || *generation < 0 || *generation > kMaxGeneration || !idMatchesKeys(discovery)) {
        throw FormatError("Invalid current discovery identity");
    }

    const std::string statement = wire::identityStatement(*_transcript, profileText, discoveryText, *generation);
    // The statement is rebuilt from the received texts exactly as they came. The contact keys must
    // verify "proof" and the discovery keys must verify "wireProof".
    if (!signedBy(statement, content.find("proof"), contact.identity()) ||
        !signedBy(statement, content.find("wireProof"), discovery.identity())) {
        throw FormatError("Invalid private identity proof");
    }
    // Stored before the contact checks below, so these values stay set even when those checks
    // throw.
    _peerDiscoveryProfile = discovery;
    _peerGeneration = *generation;

    // A peer presenting this device's own contact id is rejected.
    if (contact.id() == _config.profile->id()) throw FormatError("Identity changed or blocked");
    if (_config.verifyPeer) {
        QPointer<SecureSession> self(this);
        // The callback is copied into a local, so the call does not depend on the session staying
        // alive across the suspension.
        auto verify = _config.verifyPeer;
        const bool accepted = co_await verify(*_peerPublicProfile, contact, _automatic);
        if (!self) co_return;
        if (!accepted) throw FormatError("Identity changed or blocked");
    }
    // Replaces the public profile that handleReveal stored in _peer with the verified contact.
    _peer = contact;
    _identityReceived = true;
    markConnected();
}

void SecureSession::markConnected() {
    // All five conditions must hold. Leaving pairing makes any later call a no-op.
    if (!_approved || !_peerApproved || !_identitySent || !_identityReceived || _state != SessionState::pairing) {
        return;
    }
    _state = SessionState::connected;
    _phaseTimer.stop();
    // Starts the silence clock that keepAliveTick measures against.
    _lastHeard = clock().now();
    if (_config.keepAlive) _keepAliveTimer.start(kKeepAliveInterval, true);
    emit stateChanged(SessionState::connected);
}

// Keep-alive ---------------------------------------------------------------------------------

void SecureSession::keepAliveTick() {
    if (_state != SessionState::connected) return;
    // Silence is measured from _lastHeard. Exceeding kSilenceLimit closes the session instead of
    // sending another ping.
    if (clock().now() - _lastHeard > kSilenceLimit) {
        closeDetached("Peer stopped responding");
        return;
    }
    // The ping runs detached, so the timer tick does not wait on the send.
    startDetached(sendPing(), "Keep-alive failed: ");
}

QCoro::Task<> SecureSession::sendPing() {
    QPointer<SecureSession> self(this);
    // The flag carries the failure out of the handler, because C++ does not allow co_await inside
    // a catch block.
    bool failed = false;
    try {
        co_await sendContent(wire::bare("ping"));
    } catch (const std::exception &) {
        failed = true;
    }
    if (failed && self) co_await close("Send failed");
}

// Datagrams ----------------------------------------------------------------------------------

void SecureSession::useDatagrams() {
    // Datagram mode may only be switched on for a connected, undeclined session. Switching it on
    // twice has no effect.
    if (_state != SessionState::connected || _declined) throw StateError("Unapproved datagram session");
    if (_datagrams) return;
    _datagrams = true;
    // Counters already consumed by ordered content lie below the floor and are refused as
    // datagrams. For example, counter 5 gives floor 5 and highest 4. Counter 0 leaves the highest
    // sequence unset.
    _replayFloor = _noise->receiveCipher()->counter();
    if (_replayFloor > 0) _highestSequence = _replayFloor - 1;
}

std::uint64_t SecureSession::windowLowEdge() const {
    // For example, with a window of 64 and highest 100, the edge is 100 - 63 = 37. With highest 20
    // the edge is 0, because the window has not yet filled.
    if (!_highestSequence || *_highestSequence < kReplayWindow - 1) return 0;
    return *_highestSequence - (kReplayWindow - 1);
}

QCoro::Task<Bytes> SecureSession::sealDatagram(Bytes plaintext, std::string sessionId) {
    if (_state != SessionState::connected || _declined || !_datagrams) {
        throw StateError("Unavailable datagram session");
    }
    // Seals are queued on the send chain one at a time, so reading the counter and encrypting
    // cannot interleave with another send.
    auto chain = _sendChain;
    QPointer<SecureSession> self(this);
    std::function<QCoro::Task<Bytes>()> operation = [self, plaintext = std::move(plaintext),
                                                     sessionId = std::move(sessionId)]() {
        return sealDatagramStep(self, plaintext, sessionId);
    };
    co_return co_await chain->run<Bytes>(std::move(operation));
}

QCoro::Task<Bytes> SecureSession::sealDatagramStep(QPointer<SecureSession> self, Bytes plaintext,
                                                   std::string sessionId) {
    // Checked again when the queued step actually runs, because the session may have closed or
    // been destroyed while it waited.
    if (!self || self->_state != SessionState::connected || self->_declined || !self->usesNoise()) {
        throw StateError("Session closed");
    }
    NoiseCipher &cipher = *self->_noise->sendCipher();
    // The sequence is the counter the cipher is about to use as its nonce.
    const Bytes sequence = wire::littleEndian64(cipher.counter());
    // The session id and sequence are authenticated as associated data. A datagram whose binding
    // was altered fails decryption.
    Bytes sealed = cipher.encrypt(plaintext, BinaryCodec::encodeMap(wire::datagramBinding(sessionId, sequence)));
    co_return BinaryCodec::frame(BinaryCodec::kNoiseDatagram,
                                 BinaryCodec::encodeMap(wire::datagram(sessionId, sequence, std::move(sealed))));
}

QCoro::Task<bool> SecureSession::receiveDatagram(Bytes frame, std::string sessionId,
                                                 std::function<QCoro::Task<>(Bytes)> deliver) {
    if (_state != SessionState::connected || _declined || !_datagrams) {
        throw StateError("Unavailable datagram session");
    }
    // Receives are serialised, so the replay checks and window updates of one datagram never
    // interleave with another's.
    auto chain = _receiveChain;
    QPointer<SecureSession> self(this);
    std::function<QCoro::Task<bool>()> operation = [self, frame = std::move(frame), sessionId = std::move(sessionId),
                                                    deliver = std::move(deliver)]() {
        return receiveDatagramStep(self, frame, sessionId, deliver);
    };
    co_return co_await chain->run<bool>(std::move(operation));
}

QCoro::Task<bool> SecureSession::receiveDatagramStep(QPointer<SecureSession> self, Bytes frame, std::string sessionId,
                                                     std::function<QCoro::Task<>(Bytes)> deliver) {
    if (!self || self->_state != SessionState::connected || self->_declined || !self->usesNoise()) {
        throw StateError("Session closed");
    }
    const auto parsed = BinaryCodec::parse(frame);
    if (parsed.kind != BinaryCodec::kNoiseDatagram) throw FormatError("Invalid Noise datagram");
    const Map map = BinaryCodec::decodeMap(parsed.payload);
    const Value *session = map.find("session");
    const Value *sequenceValue = map.find("sequence");
    const Value *data = map.find("data");
    if (!session || !session->ifText() || *session->ifText() != sessionId || !sequenceValue ||
        !sequenceValue->ifBytes() || sequenceValue->ifBytes()->size() != 8 || !data || !data->ifBytes()) {
        throw FormatError("Invalid Noise datagram binding");
    }
    const Bytes &sequenceBytes = *sequenceValue->ifBytes();
    const std::uint64_t sequence = wire::readLittleEndian64(sequenceBytes);
    // Replays and datagrams that are too old return false before any decryption is attempted:
    // below the floor, below the window, or already seen.
    if (sequence < self->_replayFloor || sequence < self->windowLowEdge() || self->_seenSequences.contains(sequence)) {
        co_return false;
    }

    Bytes plaintext;
    try {
        // Decrypts with the datagram's sequence as the nonce.
        plaintext = self->_noise->receiveCipher()->decrypt(
            *data->ifBytes(), BinaryCodec::encodeMap(wire::datagramBinding(sessionId, sequenceBytes)), sequence);
    } catch (...) {
        // Any authentication failure closes the whole session and still propagates the error.
        self->closeDetached("Noise authentication failed");
        throw;
    }

    co_await deliver(std::move(plaintext));
    // Recorded only once delivered: a datagram whose delivery failed may come again.
    if (!self || self->_state == SessionState::closed) co_return true;
    if (!self->_highestSequence || sequence > *self->_highestSequence) self->_highestSequence = sequence;
    self->_seenSequences.insert(sequence);
    const std::uint64_t low = self->windowLowEdge();
    // Keeps _seenSequences to the window. For example, with edge 37, entries 0 to 36 are erased
    // and later arrivals in that range are refused by the edge check.
    self->_seenSequences.erase(self->_seenSequences.begin(), self->_seenSequences.lower_bound(low));
    co_return true;
}

} // namespace zorim
