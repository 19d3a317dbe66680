#pragma once

#include <QByteArray>
#include <QObject>
#include <QPointer>

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <variant>

#include <qcoro/qcorotask.h>

#include "core/async.h"
#include "core/bytes.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/value.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "session/noise_xx.h"

class QWebSocket;

namespace zorim {

/// The state of a secure session: hello, handshake and consent under way; connected; closed for good.
enum class SessionState { pairing, connected, closed };

/// "SessionState." followed by the value name.
std::string toString(SessionState state);

/// What the host tells the peer about its current alias when identities are exchanged.
struct DiscoveryProof {
    std::int64_t generation = 0;
    std::shared_ptr<MeshIdentity> identity;
    std::optional<PeerProfile> publicProfile;
};

/// The byte carrier under a session: how to send one frame, how to close, and when it is ready.
/// Received frames are pushed into the session (`receiveFrame`, `receiveText`, `endOfInput`, `linkFailed`).
struct SessionLink {
    std::function<QCoro::Task<>(Bytes)> sendFrame;
    /// Called once when the session closes; may be empty.
    std::function<QCoro::Task<>()> closeLink;
    /// Completes when the carrier can carry frames (a WebSocket's ready signal); empty means ready at once.
    std::function<QCoro::Task<>()> ready;
};

/// Who this side is and what the host decides for it.
struct SecureSessionConfig {
    bool initiator = false;
    /// The long-term identity: signs the identity proof.
    std::shared_ptr<MeshIdentity> identity;
    /// The long-term contact profile sent in the identity exchange.
    std::optional<PeerProfile> profile;
    /// The current alias identity: signs the hello; its recipient key pair is the Noise static key.
    std::shared_ptr<MeshIdentity> publicIdentity;
    /// The current public (alias) profile, sent in the hello.
    std::optional<PeerProfile> publicProfile;
    /// Asked once when the code is ready; false closes with "Pairing capacity reached". Empty: not asked.
    std::function<QCoro::Task<bool>(PeerProfile)> admitPairing;
    /// Asked before the identity goes out after an automatic consent. Empty: automatic consent is refused.
    std::function<bool(const PeerProfile &)> automaticAllowed;
    /// The alias generation, identity and profile to put in the identity. Empty: generation 0 with the
    /// public identity and profile above.
    std::function<DiscoveryProof()> discoveryProof;
    /// Whether the peer's verified contact profile is accepted for its hello profile
    /// (hello profile, contact profile, this side's consent was automatic). Empty: accepted.
    std::function<QCoro::Task<bool>(PeerProfile, PeerProfile, bool)> verifyPeer;
    bool requestedByUser = false;
    bool keepAlive = true;
    bool verificationOnly = false;
    Micros handshakeTimeout = std::chrono::seconds(8);
    Clock *clock = nullptr;
    crypto::RandomSource *random = &crypto::systemRandom();
};

/// One authenticated, encrypted link to one peer over any byte carrier: a committed signed hello,
/// a Noise XX handshake bound to it, consent with an optional six-digit code, a signed identity
/// exchange, then ordered application packets with keep-alive, or datagrams carried by the host.
class SecureSession : public QObject {
    Q_OBJECT

public:
    static constexpr int kProtocolVersion = 4;
    static constexpr std::size_t kMaxPacket = 32768;
    static constexpr std::chrono::seconds kConsentTimeout{120};
    static constexpr std::chrono::seconds kKeepAliveInterval{15};
    static constexpr std::chrono::seconds kSilenceLimit{60};
    static constexpr std::uint64_t kReplayWindow = 1024;
    static constexpr std::int64_t kMaxGeneration = 2147483647;
    /// Received frames waiting while a handler runs (it may wait on the host): beyond either bound the
    /// session closes with "Receive queue full".
    static constexpr std::size_t kMaxInboxFrames = 256;
    static constexpr std::size_t kMaxInboxBytes = 4 * 1024 * 1024;

    SecureSession(SessionLink link, SecureSessionConfig config, QObject *parent = nullptr);
    ~SecureSession() override;

    /// A session over a carrier given as functions; the host pushes received frames into it.
    static std::unique_ptr<SecureSession> overTransport(std::function<QCoro::Task<>(Bytes)> sendFrame,
                                                        std::function<QCoro::Task<>()> closeLink,
                                                        SecureSessionConfig config, QObject *parent = nullptr);
    /// A session over a WebSocket: each binary message is one frame; a text message, the end of the
    /// connection or a socket error reach the session in order. Keep-alive on, not verification-only,
    /// 8 s handshake time-out; the session waits for the socket to connect before its first frame.
    static std::unique_ptr<SecureSession> overWebSocket(QWebSocket *socket, SecureSessionConfig config,
                                                        QObject *parent = nullptr);

    /// Signs the hello, waits for the link, starts the handshake timer and reading, and sends the commit.
    QCoro::Task<> start();
    /// Consent without the code; refused on verification-only sessions and before the hello is verified.
    QCoro::Task<> consent(bool automatic = false);
    /// Consent after the users compared the code.
    QCoro::Task<> approve(bool automatic = false);
    /// Refuses and closes with "Pairing declined".
    QCoro::Task<> decline();
    /// Ends the session once; later calls do nothing and the first reason stays.
    QCoro::Task<> close(std::string reason = "Disconnected");

    /// Sends one application packet (at most 32768 bytes) on a connected session.
    QCoro::Task<> send(Bytes packet);

    /// Switches a connected session to datagram mode: no ordered content from then on.
    void useDatagrams();
    /// A datagram frame (kind 8) of `plaintext` bound to `sessionId`; the host carries it.
    QCoro::Task<Bytes> sealDatagram(Bytes plaintext, std::string sessionId);
    /// True when the datagram was new, authentic and delivered; false when repeated or out of the window.
    QCoro::Task<bool> receiveDatagram(Bytes frame, std::string sessionId, std::function<QCoro::Task<>(Bytes)> deliver);

    // What the carrier received, in arrival order; handled one at a time once the session started.
    void receiveFrame(Bytes frame);
    void receiveText(std::string text);
    void endOfInput();
    void linkFailed(std::string message);

    SessionState state() const { return _state; }
    bool initiator() const { return _config.initiator; }
    bool verificationOnly() const { return _config.verificationOnly; }
    bool requestedByUser() const { return _config.requestedByUser; }
    bool keepAlive() const { return _config.keepAlive; }
    Micros handshakeTimeout() const { return _config.handshakeTimeout; }
    const std::optional<PeerProfile> &peerPublicProfile() const { return _peerPublicProfile; }
    const std::optional<PeerProfile> &peer() const { return _peer; }
    bool helloVerified() const { return _helloVerified; }
    bool peerSupportsGroups() const { return _peerSupportsGroups; }
    bool peerRequestedConversation() const { return _peerRequestedConversation; }
    const std::optional<std::string> &transcript() const { return _transcript; }
    const std::optional<std::string> &verificationCode() const { return _verificationCode; }
    /// Derived once the handshake is complete; nothing before.
    const std::optional<SymmetricKey> &recognitionSecret() const { return _recognitionSecret; }
    /// Whether the peer has sent anything (a frame, a text or the end of its input) since the start.
    bool heardFromPeer() const { return _heardFromPeer; }
    bool automatic() const { return _automatic; }
    bool peerAutomatic() const { return _peerAutomatic; }
    bool declined() const { return _declined; }
    const std::optional<PeerProfile> &peerDiscoveryProfile() const { return _peerDiscoveryProfile; }
    std::int64_t peerGeneration() const { return _peerGeneration; }
    const std::optional<std::string> &closeReason() const { return _closeReason; }
    bool usingDatagrams() const { return _datagrams; }
    /// A handshake state exists, has processed all three messages and is not destroyed.
    bool usesNoise() const { return _noise && _noise->complete() && !_noise->destroyed(); }
    /// Connected, not declined, and both sides approved by code.
    bool isVerified() const;

    /// The six-digit code of a derived value: its first four bytes, big-endian, modulo one million.
    static std::string codeFromDerived(ByteView derived);

signals:
    /// `pairing` once when the code is ready, `connected` once, `closed` once.
    void stateChanged(zorim::SessionState state);
    /// A received application packet, in order.
    void packetReceived(const zorim::Bytes &packet);
    /// After `closed`: no further state changes or packets will come.
    void streamsClosed();

private:
    struct TextMessage {
        std::string text;
    };
    struct InputEnd {};
    struct LinkFailure {
        std::string message;
    };
    // A frame arrives as bytes, or as a WebSocket message that is kept as it came, uncopied.
    using Incoming = std::variant<Bytes, QByteArray, TextMessage, InputEnd, LinkFailure>;
    /// Opened session content: an application packet as its bytes alone, or any other message.
    using Content = std::variant<Bytes, Map>;

    // Reading (secure_session.cpp).
    void receiveMessage(QByteArray message);
    static std::size_t frameSize(const Incoming &item);
    void enqueue(Incoming item);
    void pump();
    QCoro::Task<> readLoop();
    QCoro::Task<> handleIncoming(Incoming item);
    void startPhaseTimer(Micros delay, std::string reason);
    void closeDetached(std::string reason);
    QCoro::Task<> accept(bool automatic, bool byCode);
    QCoro::Task<> sendRaw(Bytes frame);
    QCoro::Task<> sendContent(Map content);
    QCoro::Task<> sendUnsealed(Bytes frame);
    static QCoro::Task<> sealContent(QPointer<SecureSession> self, Bytes frame);

    // Hello, handshake and secrets (secure_session_handshake.cpp).
    Bytes buildReveal();
    QCoro::Task<> handleControl(Bytes payload);
    QCoro::Task<> handleReveal(Map control);
    bool isContentFrame(int kind) const;
    QCoro::Task<> handleHandshakeMessage(Bytes message);
    QCoro::Task<> onHandshakeComplete();
    SymmetricKey derive(const std::string &label) const;

    // Content, identities, keep-alive and datagrams (secure_session_content.cpp).
    Content openContent(ByteView sealed);
    QCoro::Task<> handleContent(Map content);
    void deliverPacket(const Bytes *packet);
    QCoro::Task<> exchangeIdentity();
    QCoro::Task<> receiveIdentity(Map content);
    void markConnected();
    void keepAliveTick();
    QCoro::Task<> sendPing();
    static QCoro::Task<Bytes> sealDatagramStep(QPointer<SecureSession> self, Bytes plaintext, std::string sessionId);
    static QCoro::Task<bool> receiveDatagramStep(QPointer<SecureSession> self, Bytes frame, std::string sessionId,
                                                 std::function<QCoro::Task<>(Bytes)> deliver);
    std::uint64_t windowLowEdge() const;

    Clock &clock() const { return *_config.clock; }

    SessionLink _link;
    SecureSessionConfig _config;

    SessionState _state = SessionState::pairing;
    std::optional<PeerProfile> _peerPublicProfile;
    std::optional<PeerProfile> _peer;
    bool _helloVerified = false;
    bool _peerSupportsGroups = false;
    bool _peerRequestedConversation = false;
    std::optional<std::string> _transcript;
    std::optional<std::string> _verificationCode;
    std::optional<SymmetricKey> _recognitionSecret;
    bool _automatic = false;
    bool _peerAutomatic = false;
    bool _declined = false;
    std::optional<PeerProfile> _peerDiscoveryProfile;
    std::int64_t _peerGeneration = 0;
    std::optional<std::string> _closeReason;

    bool _started = false;
    std::shared_ptr<MeshIdentity> _publicIdentity;
    std::optional<PeerProfile> _publicLocal;
    std::optional<crypto::X25519KeyPair> _keyPair;
    Bytes _reveal;
    std::optional<Sha256Digest> _peerCommitment;
    bool _peerRevealed = false;
    std::optional<X25519PublicKey> _peerKey;
    std::optional<SymmetricKey> _helloSecret;
    std::optional<NoiseXX> _noise;
    bool _approved = false;
    bool _approvedByCode = false;
    bool _peerApproved = false;
    bool _peerApprovedByCode = false;
    bool _identityStarted = false;
    bool _identitySent = false;
    bool _identityReceived = false;

    ClockTimer _phaseTimer;
    std::string _phaseReason;
    ClockTimer _keepAliveTimer;
    TimePoint _lastHeard;

    bool _datagrams = false;
    std::uint64_t _replayFloor = 0;
    // None until a datagram at or above the floor was accepted, when the floor is 0 (no "floor - 1").
    std::optional<std::uint64_t> _highestSequence;
    std::set<std::uint64_t> _seenSequences;

    std::deque<Incoming> _inbox;
    std::size_t _inboxBytes = 0;
    bool _heardFromPeer = false;
    bool _readingEnabled = false;
    bool _reading = false;
    std::shared_ptr<SerialChain> _sendChain = std::make_shared<SerialChain>();
    std::shared_ptr<SerialChain> _receiveChain = std::make_shared<SerialChain>();
};

} // namespace zorim

Q_DECLARE_METATYPE(zorim::SessionState)
