// The secure session's life: start, the ordered reading of received frames, consent, sending and closing.
//
//   start ──commit──> reveal ──> Noise XX (kind 2) ──> code ready: `pairing`
//         ──approved (both)──> identity (both) ──> `connected` ──close──> `closed`
//
// Received frames are handled strictly one at a time. Closing never waits for the frame handler that
// is running (it may be the caller): it marks the session closed, and every handler stops at its next
// check of the state.

#include "session/secure_session.h"

#include "core/binary_codec.h"
#include "core/log.h"
#include "session/secure_session_wire.h"

namespace zorim {

namespace wire = session_wire;

std::string toString(SessionState state) {
    switch (state) {
    case SessionState::pairing:
        return "SessionState.pairing";
    case SessionState::connected:
        return "SessionState.connected";
    case SessionState::closed:
        return "SessionState.closed";
    }
    // Reached only by a value outside the three enumerators, which is named as closed.
    return "SessionState.closed";
}

// `config.clock` must be set: it is dereferenced here, before any check. The phase timer closes
// with whatever reason `startPhaseTimer` stored last.
SecureSession::SecureSession(SessionLink link, SecureSessionConfig config, QObject *parent)
    : QObject(parent), _link(std::move(link)), _config(std::move(config)),
      _phaseTimer(*_config.clock, [this] { closeDetached(_phaseReason); }),
      _keepAliveTimer(*_config.clock, [this] { keepAliveTick(); }), _lastHeard(_config.clock->now()) {
    // The random source and clock are not checked; only the two identities and two profiles are
    // required.
    if (!_config.identity || !_config.publicIdentity || !_config.profile || !_config.publicProfile) {
        throw ArgumentError("Incomplete session identity");
    }
}

SecureSession::~SecureSession() {
    // Ends the handshake state and any transport ciphers it holds.
    if (_noise) _noise->destroy();
}

bool SecureSession::isVerified() const {
    // A session approved through `consent` has `_approvedByCode` false and therefore never counts
    // as verified.
    return _state == SessionState::connected && !_declined && _approvedByCode && _peerApprovedByCode;
}

// Starting -----------------------------------------------------------------------------------

QCoro::Task<> SecureSession::start() {
    // A session starts once; a session closed before starting cannot be started.
    if (_started || _state == SessionState::closed) throw StateError("Session already started or closed");
    _started = true;
    _publicIdentity = _config.publicIdentity;
    _publicLocal = _config.publicProfile;
    _keyPair = crypto::X25519KeyPair::generate(*_config.random);
    // The reveal is built before waiting for the link, so the commitment hash sent below covers
    // this key pair.
    _reveal = buildReveal();

    QPointer<SecureSession> self(this);
    if (_link.ready) {
        auto ready = _link.ready;
        // The awaited callable is a copy held in the coroutine frame, so it survives the session
        // being destroyed during the wait.
        co_await ready();
        // A session closed or destroyed while waiting sends nothing and starts no timer.
        if (!self || _state == SessionState::closed) co_return;
    }
    // The handshake time-out runs from link readiness, so time spent waiting for the link is not
    // counted.
    startPhaseTimer(_config.handshakeTimeout, "Handshake timed out");
    // Only the SHA-256 of the reveal goes out now; the reveal itself follows later and is checked
    // against this commitment.
    const Bytes commit = BinaryCodec::frame(BinaryCodec::kSessionControl,
                                            BinaryCodec::encodeMap(wire::commit(crypto::sha256(_reveal).view())));
    // The commit is handed to the link before any received frame is handled.
    std::exception_ptr failure;
    try {
        // The failure is held back so that reading is still enabled and queued frames (such as the
        // end of input) are handled, then rethrown to the caller.
        co_await sendRaw(commit);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self) co_return;
    // Until this point `pump` returns early, so frames that arrive during start only accumulate,
    // within the inbox bounds.
    _readingEnabled = true;
    pump();
    if (failure) std::rethrow_exception(failure);
}

// Reading ------------------------------------------------------------------------------------

void SecureSession::receiveFrame(Bytes frame) {
    // Every kind of input goes through `enqueue`, so frames, texts, the end of input and failures
    // keep their arrival order.
    enqueue(std::move(frame));
}
void SecureSession::receiveMessage(QByteArray message) {
    enqueue(std::move(message));
}
void SecureSession::receiveText(std::string text) {
    enqueue(TextMessage{std::move(text)});
}
void SecureSession::endOfInput() {
    enqueue(InputEnd{});
}
void SecureSession::linkFailed(std::string message) {
    enqueue(LinkFailure{std::move(message)});
}

std::size_t SecureSession::frameSize(const Incoming &item) {
    // Only frames count toward the byte bound; texts, the end of input and failures count as zero
    // bytes but still as one item.
    if (const auto *bytes = std::get_if<Bytes>(&item)) return bytes->size();
    if (const auto *message = std::get_if<QByteArray>(&item)) return static_cast<std::size_t>(message->size());
    return 0;
}

void SecureSession::enqueue(Incoming item) {
    // After close, input is dropped without marking the peer as heard.
    if (_state == SessionState::closed) return;
    _heardFromPeer = true;
    const std::size_t size = frameSize(item);
    // A handler waiting on the host (a peer check, an admission) must not let the peer fill memory.
    if (_inbox.size() >= kMaxInboxFrames || _inboxBytes + size > kMaxInboxBytes) {
        // Example: with 4,194,000 bytes queued, a 400-byte frame would make 4,194,400, which
        // exceeds the 4,194,304-byte bound, so the session closes and that frame is not queued.
        closeDetached("Receive queue full");
        return;
    }
    // The same `frameSize` is subtracted when the item is taken, so the byte count stays balanced.
    _inboxBytes += size;
    _inbox.push_back(std::move(item));
    pump();
}

void SecureSession::pump() {
    // `_reading` allows only one read loop at a time, which is what keeps handlers strictly
    // sequential.
    if (_reading || !_readingEnabled || _state == SessionState::closed || _inbox.empty()) return;
    _reading = true;
    startDetached(readLoop(), "Session reading failed: ");
}

QCoro::Task<> SecureSession::readLoop() {
    QPointer<SecureSession> self(this);
    // State is rechecked before each item, so a close inside a handler stops the remaining items.
    while (self && _state != SessionState::closed && !_inbox.empty()) {
        Incoming item = std::move(_inbox.front());
        _inbox.pop_front();
        _inboxBytes -= frameSize(item);
        std::optional<std::string> closeWith;
        try {
            co_await handleIncoming(std::move(item));
        } catch (const FormatError &error) {
            const std::string message = error.what();
            // Only format errors beginning "Update required" keep their text as the close reason.
            // Every other failure closes with the generic invalid-connection reason, and only
            // non-format errors are logged.
            closeWith = message.starts_with("Update required") ? message : wire::kInvalidConnection;
        } catch (const std::exception &error) {
            qCDebug(lcSession) << "Received frame refused:" << error.what();
            closeWith = wire::kInvalidConnection;
        }
        // The session may have been deleted while the handler or the close ran.
        if (!self) co_return;
        if (closeWith) co_await close(*closeWith);
    }
    // There is no suspension between finding the inbox empty and clearing this flag, so a frame
    // enqueued meanwhile always starts a new loop.
    if (self) _reading = false;
}

QCoro::Task<> SecureSession::handleIncoming(Incoming item) {
    if (std::holds_alternative<InputEnd>(item)) {
        co_await close("Connection closed");
        co_return;
    }
    // Thrown so that the read loop closes with the invalid-connection reason.
    if (auto *failure = std::get_if<LinkFailure>(&item)) throw StateError(failure->message);
    if (std::holds_alternative<TextMessage>(item)) {
        co_await close(wire::kIncompatible);
        co_return;
    }
    ByteView frame;
    if (const auto *message = std::get_if<QByteArray>(&item)) {
        // This views the message's memory without copying; it stays valid because `item` lives in
        // this coroutine frame.
        frame = {reinterpret_cast<const std::uint8_t *>(message->constData()),
                 static_cast<std::size_t>(message->size())};
    } else {
        frame = std::get<Bytes>(item);
    }
    if (!BinaryCodec::isBinary(frame)) {
        co_await close(wire::kIncompatible);
        co_return;
    }
    // Control kinds carry the commit and reveal, the other non-content kinds carry Noise handshake
    // messages, and content kinds are opened with the receive cipher.
    const auto parsed = BinaryCodec::parse(frame);
    if (parsed.kind == BinaryCodec::kSessionControl) {
        co_await handleControl(Bytes(parsed.payload.begin(), parsed.payload.end()));
    } else if (!isContentFrame(parsed.kind)) {
        co_await handleHandshakeMessage(Bytes(parsed.payload.begin(), parsed.payload.end()));
    } else {
        // Opened straight from the received frame; an application packet needs nothing more.
        Content content = openContent(parsed.payload);
        // Only content that opened successfully refreshes the last-heard time; `openContent`
        // throws otherwise, and control or handshake frames never refresh it.
        _lastHeard = clock().now();
        if (auto *packet = std::get_if<Bytes>(&content)) {
            // Packets are delivered synchronously, without awaiting.
            deliverPacket(packet);
        } else {
            co_await handleContent(std::move(std::get<Map>(content)));
        }
    }
}

// Timers -------------------------------------------------------------------------------------

void SecureSession::startPhaseTimer(Micros delay, std::string reason) {
    // A restart replaces the reason, so the time-out closes with the reason of the current phase.
    _phaseReason = std::move(reason);
    _phaseTimer.start(delay, false);
}

void SecureSession::closeDetached(std::string reason) {
    // Used where no coroutine can be awaited, such as timer callbacks and `enqueue`.
    startDetached(close(std::move(reason)), "Session close failed: ");
}

// Consent ------------------------------------------------------------------------------------

QCoro::Task<> SecureSession::consent(bool automatic) {
    // Unlike `approve`, consent without the code needs a verified hello and a session that is not
    // verification-only.
    if (_config.verificationOnly || !_helloVerified) throw StateError("This session requires verification");
    co_await accept(automatic, false);
}

QCoro::Task<> SecureSession::approve(bool automatic) {
    co_await accept(automatic, true);
}

QCoro::Task<> SecureSession::accept(bool automatic, bool byCode) {
    // The code exists only once the handshake has completed, so approving earlier fails.
    if (!_verificationCode || _state == SessionState::closed) {
        throw StateError("Session is not ready for verification");
    }
    // Repeated approval does nothing, and the first call's `automatic` and `byCode` stay.
    if (_approved) co_return;
    _automatic = automatic;
    _approvedByCode = byCode;
    // The flags are set before the await, so a second call made during the send returns early.
    _approved = true;
    QPointer<SecureSession> self(this);
    std::exception_ptr failure;
    try {
        co_await sendContent(wire::approved(automatic, byCode));
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // A consent that could not be sent closes the session before the error reaches the caller.
        if (self) co_await close("Consent could not be sent");
        std::rethrow_exception(failure);
    }
    if (!self) co_return;
    co_await exchangeIdentity();
}

QCoro::Task<> SecureSession::decline() {
    if (_state == SessionState::closed) co_return;
    _declined = true;
    _approved = false;
    QPointer<SecureSession> self(this);
    // "declined" needs the send cipher, so it is sent only after the handshake; before that the
    // session just closes.
    if (usesNoise()) {
        std::exception_ptr failure;
        try {
            co_await sendContent(wire::bare("declined"));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            if (self) co_await close("Pairing declined");
            std::rethrow_exception(failure);
        }
    }
    if (self) co_await close("Pairing declined");
}

// Sending ------------------------------------------------------------------------------------

QCoro::Task<> SecureSession::sendRaw(Bytes frame) {
    auto send = _link.sendFrame;
    co_await send(std::move(frame));
}

QCoro::Task<> SecureSession::sendContent(Map content) {
    co_await sendUnsealed(wire::unsealedContent(content));
}

QCoro::Task<> SecureSession::sendUnsealed(Bytes frame) {
    // All content passes through one serial chain, so each frame is sealed and handed to the link
    // before the next is sealed. This keeps the cipher's nonce counter in step with the order the
    // peer receives frames.
    auto chain = _sendChain;
    QPointer<SecureSession> self(this);
    // Built outside the co_await: GCC 12 destroys a lambda's captures twice when the lambda is a
    // temporary of the awaited expression. The chain runs it once, so the frame moves on uncopied.
    std::function<QCoro::Task<>()> operation = [self, frame = std::move(frame)]() mutable {
        return sealContent(self, std::move(frame));
    };
    co_await chain->run<void>(std::move(operation));
}

QCoro::Task<> SecureSession::sealContent(QPointer<SecureSession> self, Bytes frame) {
    // Checked inside the chain, so a session that closed or switched to datagrams while this frame
    // waited is refused. `usesNoise` also guarantees that the send cipher exists.
    if (!self || self->_state == SessionState::closed || !self->usesNoise() || self->_datagrams) {
        throw StateError("Session closed");
    }
    // Sealed where it lies, behind the room left for the header: the frame is sent as it is.
    self->_noise->sendCipher()->encryptInPlace(std::span(frame).subspan(BinaryCodec::kHeaderSize));
    // The header is written after sealing, since it lies outside the encrypted span.
    BinaryCodec::writeHeader(BinaryCodec::kSessionContent, frame);
    auto send = self->_link.sendFrame;
    co_await send(std::move(frame));
}

QCoro::Task<> SecureSession::send(Bytes packet) {
    if (_state != SessionState::connected || _declined) throw StateError("Session is not connected");
    // Example: a 32768-byte packet is sent, while a 32769-byte packet is refused.
    if (packet.size() > kMaxPacket) throw ArgumentError("Packet too large");
    co_await sendUnsealed(wire::unsealedData(packet));
}

// Closing ------------------------------------------------------------------------------------

QCoro::Task<> SecureSession::close(std::string reason) {
    if (_state == SessionState::closed) co_return;
    // Setting the state first makes every running handler and later call see the session as
    // closed.
    _state = SessionState::closed;
    _closeReason = reason;
    _phaseTimer.stop();
    _keepAliveTimer.stop();
    // The hello secret, handshake state, hello key pair and datagram replay record are discarded.
    _helloSecret.reset();
    if (_noise) _noise->destroy();
    _keyPair.reset();
    _seenSequences.clear();
    // Reading stops here; a handler that is running (perhaps the caller) is not waited for: it finds
    // the session closed at its next step.
    _readingEnabled = false;
    // With the inbox emptied and reading disabled, `pump` can never start another loop.
    _inbox.clear();
    _inboxBytes = 0;
    qCDebug(lcSession).noquote() << "Session closed:" << QString::fromStdString(reason);

    QPointer<SecureSession> self(this);
    // A slot connected to this signal may delete the session, hence the check that follows.
    emit stateChanged(SessionState::closed);
    if (!self) co_return;
    // Link close errors are only logged, so `streamsClosed` is still emitted.
    if (auto closeLink = _link.closeLink) {
        try {
            co_await closeLink();
        } catch (const std::exception &error) {
            qCDebug(lcSession) << "Link close failed:" << error.what();
        }
        if (!self) co_return;
    }
    emit streamsClosed();
}

} // namespace zorim
