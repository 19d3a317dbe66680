// The committed hello, the Noise XX handshake bound to it, and the secrets derived from both.
//
//   A                                   B
//   commit {hash of A's reveal}  ───>
//                               <───    commit {hash of B's reveal}
//   reveal {A's signed hello}    ───>   (sent on receipt of the commit)
//                               <───    reveal {B's signed hello}
//   Noise message 0 (initiator) ───>    prologue "zorim/noise/v4:" + transcript,
//                               <───    ephemeral keys = the hello keys
//   Noise message 2             ───>
//   both: recognition secret and six-digit code from the hello secret and the handshake hash

#include "session/secure_session.h"

#include <cstdio>

#include "core/binary_codec.h"
#include "core/encoding.h"
#include "session/secure_session_wire.h"

namespace zorim {

namespace wire = session_wire;

namespace {

bool isTrue(const Map &map, std::string_view key) {
    const Value *value = map.find(key);
    // An absent or non-bool value reads as false.
    return value && value->ifBool() && *value->ifBool();
}

/// 32 bytes from a base64 text; nothing for anything else.
std::optional<Bytes> key32(const Value *value) {
    // Text that is not valid base64 and decoded lengths other than 32 both give nullopt instead of
    // an error.
    if (!value || !value->ifText()) return std::nullopt;
    try {
        Bytes bytes = base64Decode(*value->ifText());
        if (bytes.size() != 32) return std::nullopt;
        return bytes;
    } catch (const FormatError &) {
        return std::nullopt;
    }
}

} // namespace

Bytes SecureSession::buildReveal() {
    const std::string key = base64Encode(_keyPair->publicKey.view());
    // A fresh 32-byte random nonce for each reveal.
    const std::string nonce = base64Encode(_config.random->bytes(32));
    const Bytes body = BinaryCodec::encodeMap(wire::helloBody(
        _config.initiator, _config.verificationOnly, _config.requestedByUser, _publicLocal->toJson(), key, nonce));
    // The public identity signs the encoded body bytes, and handleReveal verifies the peer's proof
    // over those same bytes.
    return BinaryCodec::encodeMap(wire::signedHello(body, _publicIdentity->signBytes(body)));
}

QCoro::Task<> SecureSession::handleControl(Bytes payload) {
    const Map control = BinaryCodec::decodeMap(payload);
    const Value *type = control.find("type");
    const std::string *typeText = type ? type->ifText() : nullptr;
    if (typeText && *typeText == "commit") {
        const Value *version = control.find("version");
        // A missing or different protocol version closes with kIncompatible instead of throwing.
        if (!version || !version->ifInt() || *version->ifInt() != kProtocolVersion) {
            co_await close(wire::kIncompatible);
            co_return;
        }
        const Value *hash = control.find("hash");
        // A second commitment, or a hash whose length is not SHA-256 size, is a protocol error.
        if (_peerCommitment || !hash || !hash->ifBytes() || hash->ifBytes()->size() != Sha256Digest::size()) {
            throw FormatError("Invalid protocol commitment");
        }
        _peerCommitment = Sha256Digest::fromView(*hash->ifBytes());
        // Our reveal goes out only after the peer's commitment is stored, so the peer committed
        // before it could see our hello.
        co_await sendRaw(
            BinaryCodec::frame(BinaryCodec::kSessionControl, BinaryCodec::encodeMap(wire::reveal(_reveal))));
    } else if (typeText && *typeText == "reveal") {
        co_await handleReveal(control);
    } else {
        throw FormatError("Unexpected session control");
    }
}

QCoro::Task<> SecureSession::handleReveal(Map control) {
    // 1. The reveal must match the commitment, over all 32 bytes.
    const Value *helloValue = control.find("hello");
    // A reveal needs an earlier commitment and must hash to it exactly. A duplicate reveal is
    // rejected.
    if (_peerRevealed || !_peerCommitment || !helloValue || !helloValue->ifBytes() ||
        !(crypto::sha256(*helloValue->ifBytes()) == *_peerCommitment)) {
        throw FormatError("Invalid protocol reveal");
    }
    _peerRevealed = true;
    const Bytes hello = *helloValue->ifBytes();

    // 2. The signed hello and its body.
    const Map signedHello = BinaryCodec::decodeMap(hello);
    const Value *bodyValue = signedHello.find("body");
    if (!bodyValue || !bodyValue->ifBytes()) throw FormatError("Invalid signed reveal");
    const Bytes bodyBytes = *bodyValue->ifBytes();
    const Map body = BinaryCodec::decodeMap(bodyBytes);

    // 3. Protocol support.
    const Value *version = body.find("version");
    // Missing protocol support closes the session as incompatible rather than throwing.
    if (!version || !version->ifInt() || *version->ifInt() != kProtocolVersion || !isTrue(body, "supportsNoiseXX") ||
        !isTrue(body, "supportsBinary")) {
        co_await close(wire::kIncompatible);
        co_return;
    }

    // 4. Roles: one initiator, and the same verification mode.
    const Value *initiator = body.find("initiator");
    const Value *verificationOnly = body.find("verificationOnly");
    // Equal initiator flags mean both sides claim the same role. verificationOnly must be present
    // and equal on both sides.
    if ((initiator && *initiator == Value(_config.initiator)) || !verificationOnly ||
        !(*verificationOnly == Value(_config.verificationOnly))) {
        throw FormatError("Incompatible session roles");
    }

    // 5-7. The peer's public profile, proven by the alias key it names.
    const Value *profileValue = body.find("profile");
    if (!profileValue) throw FormatError("Invalid peer profile");
    const PeerProfile profile = PeerProfile::fromJson(profileValue->asMap());
    _peer = profile;
    _peerPublicProfile = profile;
    const Value *proof = signedHello.find("proof");
    // The proof must verify over the raw body bytes with the profile's own keys.
    bool proven = profile.identity() && proof && proof->ifText() &&
                  MeshIdentity::verifyBytes(bodyBytes, *proof->ifText(), *profile.identity());
    if (proven) {
        try {
            // The claimed id must also be derived from those keys, and key errors count as
            // unproven.
            proven = MeshIdentity::publicId(*profile.identity()) == profile.id();
        } catch (const FormatError &) {
            proven = false;
        }
    }
    if (!proven) throw FormatError("Invalid session identity proof");
    if (profile.id() == _publicLocal->id()) throw FormatError("Cannot connect to self");

    // 8.
    _helloVerified = true;
    _peerSupportsGroups = isTrue(body, "supportsGroups");
    _peerRequestedConversation = isTrue(body, "requestedConversation");

    // 9-10. The hello keys and their shared secret.
    const auto peerKey = key32(body.find("key"));
    // The nonce is checked only for shape: base64 text that decodes to 32 bytes.
    if (!peerKey || !key32(body.find("nonce"))) throw FormatError("Invalid key material");
    _peerKey = X25519PublicKey::fromView(*peerKey);
    try {
        // Failures in key agreement are reported under one message.
        _helloSecret = crypto::x25519SharedSecret(_keyPair->privateKey, *_peerKey);
    } catch (const FormatError &) {
        throw FormatError("Invalid shared secret");
    }

    // 11. The transcript: the initiator's reveal first.
    const Bytes joined = _config.initiator ? concat({_reveal, hello}) : concat({hello, _reveal});
    _transcript = base64Encode(crypto::sha256(joined).view());

    // 12-13. The handshake, bound to the transcript and to the committed hello key.
    const crypto::X25519KeyPair staticKeys{_publicIdentity->recipientPrivateKey(),
                                           _publicIdentity->recipientPublicKey()};
    // The prologue binds the handshake to the transcript. The hello key pair serves as the
    // ephemeral, and the identity's recipient keys serve as the static.
    _noise.emplace(
        NoiseXX::create(_config.initiator, staticKeys, asBytes(wire::kNoiseLabel + *_transcript), *_keyPair));
    if (_config.initiator) {
        // Only the initiator writes the first Noise message here. The responder answers from
        // handleHandshakeMessage.
        co_await sendRaw(BinaryCodec::frame(BinaryCodec::kNoiseHandshake, _noise->writeMessage()));
    }
}

bool SecureSession::isContentFrame(int kind) const {
    if (_datagrams) throw FormatError("Ordered frame on a datagram session");
    if (!_noise) throw FormatError("Unnegotiated binary session");
    // Handshake frames are accepted only until completion. Content needs a complete, undestroyed
    // handshake and a verification code, which onHandshakeComplete sets. Every other frame throws.
    if (kind == BinaryCodec::kNoiseHandshake && !_noise->complete()) return false;
    if (kind == BinaryCodec::kSessionContent && _noise->complete() && !_noise->destroyed() && _verificationCode) {
        return true;
    }
    throw FormatError("Unexpected binary session frame");
}

QCoro::Task<> SecureSession::handleHandshakeMessage(Bytes message) {
    // Handshake messages must carry no payload.
    if (!_noise->readMessage(message).empty()) throw FormatError("Unexpected Noise handshake payload");
    // The peer's Noise ephemeral must be the key it committed to in its hello.
    if (_noise->remoteEphemeral() && !(*_noise->remoteEphemeral() == *_peerKey)) {
        throw FormatError("Uncommitted Noise ephemeral");
    }
    if (_noise->remoteStatic()) {
        const auto &identity = _peerPublicProfile->identity();
        const auto expected = key32(identity ? identity->find("recipient") : nullptr);
        // The remote static must equal the recipient key in the peer's proven profile, compared in
        // constant time.
        if (!expected || !constantTimeEqual(*expected, _noise->remoteStatic()->view())) {
            throw FormatError("Noise identity mismatch");
        }
    }
    const int index = _noise->messageIndex();
    // Checked after reading: the responder writes message 1 once index 1 is reached, and the
    // initiator writes message 2 at index 2.
    const bool ourTurn = _config.initiator ? index == 2 : index == 1;
    if (!_noise->complete() && ourTurn) {
        QPointer<SecureSession> self(this);
        co_await sendRaw(BinaryCodec::frame(BinaryCodec::kNoiseHandshake, _noise->writeMessage()));
        if (!self) co_return;
    }
    // Completion is acted on only if the session is still open.
    if (_state != SessionState::closed && _noise->complete() && !_noise->destroyed()) co_await onHandshakeComplete();
}

SymmetricKey SecureSession::derive(const std::string &label) const {
    const std::string info = wire::kNoiseLabel + label + ":" + *_transcript;
    // The key material comes from the hello secret and the handshake hash, with the label and
    // transcript as info. It needs _helloSecret, so it is only valid before onHandshakeComplete
    // resets it.
    const SecretBuffer out =
        crypto::hkdfSha256(_helloSecret->view(), _noise->handshakeHash().view(), asBytes(info), 32);
    return SymmetricKey::fromView(out.view());
}

std::string SecureSession::codeFromDerived(ByteView derived) {
    // The first four bytes are read big-endian. For example, 00 00 30 39 gives 12345, then 12345 %
    // 1000000 gives "012345".
    const std::uint32_t n = (std::uint32_t{derived[0]} << 24) | (std::uint32_t{derived[1]} << 16) |
                            (std::uint32_t{derived[2]} << 8) | std::uint32_t{derived[3]};
    char code[8];
    // Six zero-padded digits plus the terminator fit in the 8-byte buffer.
    std::snprintf(code, sizeof code, "%06u", static_cast<unsigned>(n % 1000000));
    return code;
}

QCoro::Task<> SecureSession::onHandshakeComplete() {
    _recognitionSecret = derive("recognition");
    // Both derivations run before _helloSecret is reset below.
    const std::string code = codeFromDerived(derive("verification").view());

    QPointer<SecureSession> self(this);
    // Admission may refuse the peer, which closes the session instead of pairing.
    if (_config.admitPairing) {
        auto admit = _config.admitPairing;
        const bool admitted = co_await admit(*_peer);
        if (!self) co_return;
        if (!admitted) {
            co_await close("Pairing capacity reached");
            co_return;
        }
    }
    // The session may have closed during admission without being destroyed.
    if (_state == SessionState::closed) co_return;
    startPhaseTimer(kConsentTimeout, "Pairing timed out");
    // Setting the code is what lets isContentFrame accept content frames.
    _verificationCode = code;
    _helloSecret.reset();
    emit stateChanged(SessionState::pairing);
}

} // namespace zorim
