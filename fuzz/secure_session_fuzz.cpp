// Drives the answering side of a secure session with a peer that follows no rules. The peer is a real
// initiating session whose frames the input lets through, changes, drops, repeats or replaces with
// frames of its own making (hellos, Noise messages, content, identities), mixed with consent, data and
// the passing of time. The answering session must never crash, and it may only ever be connected to the
// peer that really proved its identity.
//
// The input is a script of steps; each step is one byte (its low four bits choose the action) followed
// by the action's own bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>

#include "core/async.h"
#include "core/binary_codec.h"
#include "core/clock.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "session/secure_session.h"
#include "session/secure_session_wire.h"

using namespace zorim;

namespace {

[[noreturn]] void fault(const char *what) {
    std::fprintf(stderr, "secure session fault: %s\n", what);
    std::abort();
}

/// Fixed bytes from a counter, so that every run draws the same keys and nonces.
class CountingRandom final : public crypto::RandomSource {
public:
    void fill(std::span<std::uint8_t> out) override {
        std::size_t at = 0;
        while (at < out.size()) {
            const Sha256Digest block = crypto::sha256(asBytes(std::to_string(_counter++)));
            for (std::size_t i = 0; i < block.size() && at < out.size(); ++i)
                out[at++] = block.data()[i];
        }
    }

private:
    std::uint64_t _counter = 0;
};

struct Device {
    std::shared_ptr<MeshIdentity> identity;
    std::shared_ptr<MeshIdentity> alias;
    PeerProfile profile;
    PeerProfile publicProfile;

    Device(const std::string &id, crypto::RandomSource &random)
        : identity(MeshIdentity::create(random)), alias(MeshIdentity::create(random)),
          profile(id, "Device " + id, 0, "unspecified", identity->publicKeys()),
          publicProfile(alias->id(), "Alias " + id, 0, "unspecified", alias->publicKeys()) {}

    SecureSessionConfig config(bool initiator, Clock &clock, crypto::RandomSource &random) const {
        SecureSessionConfig c;
        c.initiator = initiator;
        c.identity = identity;
        c.profile = profile;
        c.publicIdentity = alias;
        c.publicProfile = publicProfile;
        c.automaticAllowed = [](const PeerProfile &) { return true; };
        c.clock = &clock;
        c.random = &random;
        return c;
    }
};

const Device &peerDevice() {
    static CountingRandom random;
    static const Device device("peer-device", random);
    return device;
}

const Device &localDevice() {
    static CountingRandom random;
    static const Device device("local-device", random);
    return device;
}

/// Reads the script; past its end every read gives zeros.
class Script {
public:
    Script(const std::uint8_t *data, std::size_t size) : _data(data), _size(size) {}
    bool done() const { return _at >= _size; }
    std::uint8_t byte() { return _at < _size ? _data[_at++] : 0; }
    std::uint16_t word() { return static_cast<std::uint16_t>(byte() << 8 | byte()); }
    Bytes take(std::size_t count) {
        const std::size_t n = std::min(count, _size - std::min(_at, _size));
        Bytes out(_data + _at, _data + _at + n);
        _at += n;
        return out;
    }

private:
    const std::uint8_t *_data;
    std::size_t _size;
    std::size_t _at = 0;
};

/// Frames each side sent and not yet delivered; the peer's pass through the script.
struct Wire {
    std::deque<Bytes> toLocal;
    std::deque<Bytes> toPeer;
    bool localClosed = false;
    bool peerClosed = false;
};

QCoro::Task<> push(std::deque<Bytes> *queue, const bool *closed, Bytes frame) {
    if (*closed) throw StateError("Link closed");
    queue->push_back(std::move(frame));
    co_return;
}

QCoro::Task<> closeEnd(bool *closed) {
    *closed = true;
    co_return;
}

QCoro::Task<bool> admitted(bool value) {
    co_return value;
}

QCoro::Task<> swallow(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (const std::exception &) {
    }
}

Bytes frameOf(int kind, const Map &map) {
    return BinaryCodec::frame(kind, BinaryCodec::encodeMap(map));
}

/// A frame of the peer's own making, chosen by the script.
Bytes madeUpFrame(Script &script, const Bytes *lastPeerFrame) {
    switch (script.byte() % 6) {
    case 0: // raw bytes, anything at all
        return script.take(script.word() % 2048);
    case 1: // a commit with any hash and version
    {
        Map commit = session_wire::commit(script.take(32));
        if (script.byte() & 1) commit.set("version", Value(std::int64_t{script.byte()}));
        return frameOf(BinaryCodec::kSessionControl, commit);
    }
    case 2: // a reveal of an unsigned or altered hello
        return frameOf(BinaryCodec::kSessionControl, session_wire::reveal(script.take(script.word() % 1024)));
    case 3: // a Noise handshake message of any length
        return BinaryCodec::frame(BinaryCodec::kNoiseHandshake, script.take(script.word() % 256));
    case 4: // sealed content that cannot open, or a datagram
        return BinaryCodec::frame(script.byte() & 1 ? BinaryCodec::kSessionContent : BinaryCodec::kNoiseDatagram,
                                  script.take(script.word() % 512));
    default: // the peer's last frame again
        return lastPeerFrame ? *lastPeerFrame : Bytes{};
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
    const Device &peer = peerDevice();
    const Device &local = localDevice();
    Script script(data, size);
    ManualClock clock;
    CountingRandom peerRandom;
    CountingRandom localRandom;
    Wire wire;

    SessionLink peerLink;
    peerLink.sendFrame = [&wire](Bytes frame) { return push(&wire.toLocal, &wire.peerClosed, std::move(frame)); };
    peerLink.closeLink = [&wire]() { return closeEnd(&wire.peerClosed); };
    SessionLink localLink;
    localLink.sendFrame = [&wire](Bytes frame) { return push(&wire.toPeer, &wire.localClosed, std::move(frame)); };
    localLink.closeLink = [&wire]() { return closeEnd(&wire.localClosed); };

    SecureSessionConfig localConfig = local.config(false, clock, localRandom);
    localConfig.admitPairing = [](PeerProfile) { return admitted(true); };
    auto peerSession = std::make_unique<SecureSession>(std::move(peerLink), peer.config(true, clock, peerRandom));
    auto localSession = std::make_unique<SecureSession>(std::move(localLink), std::move(localConfig));
    swallow(peerSession->start());
    swallow(localSession->start());

    std::optional<Bytes> lastPeerFrame;
    int steps = 0;
    while (!script.done() && ++steps < 256) {
        const std::uint8_t step = script.byte();
        switch (step & 0x0f) {
        case 0: // the peer's next frame, as sent
        case 1:
            if (!wire.toLocal.empty()) {
                lastPeerFrame = std::move(wire.toLocal.front());
                wire.toLocal.pop_front();
                localSession->receiveFrame(*lastPeerFrame);
            }
            break;
        case 2: // the peer's next frame with one byte changed
            if (!wire.toLocal.empty()) {
                Bytes frame = std::move(wire.toLocal.front());
                wire.toLocal.pop_front();
                if (!frame.empty()) frame[script.word() % frame.size()] ^= static_cast<std::uint8_t>(script.byte() | 1);
                localSession->receiveFrame(frame);
            }
            break;
        case 3: // the peer's next frame cut short
            if (!wire.toLocal.empty()) {
                Bytes frame = std::move(wire.toLocal.front());
                wire.toLocal.pop_front();
                frame.resize(std::min<std::size_t>(frame.size(), script.word()));
                localSession->receiveFrame(frame);
            }
            break;
        case 4: // the peer's next frame lost
            if (!wire.toLocal.empty()) wire.toLocal.pop_front();
            break;
        case 5: // a frame of the peer's own making
            localSession->receiveFrame(madeUpFrame(script, lastPeerFrame ? &*lastPeerFrame : nullptr));
            break;
        case 6: // the local side's next frame reaches the peer
            if (!wire.toPeer.empty()) {
                Bytes frame = std::move(wire.toPeer.front());
                wire.toPeer.pop_front();
                peerSession->receiveFrame(std::move(frame));
            }
            break;
        case 7: // consent on either side
            if (peerSession->verificationCode()) swallow(peerSession->consent(step & 0x10));
            if (localSession->verificationCode() && (step & 0x20)) swallow(localSession->approve(step & 0x40));
            break;
        case 8: // the peer sends a packet
            if (peerSession->state() == SessionState::connected) swallow(peerSession->send(script.take(script.byte())));
            break;
        case 9: // text or the end of input
            if (step & 0x10) {
                localSession->endOfInput();
            } else {
                localSession->receiveText("hello");
            }
            break;
        case 10: // time passes
            clock.advance(std::chrono::seconds(script.byte()));
            break;
        case 11: // the peer's whole queue arrives, and the answers
            while (!wire.toLocal.empty() || !wire.toPeer.empty()) {
                if (!wire.toLocal.empty()) {
                    lastPeerFrame = std::move(wire.toLocal.front());
                    wire.toLocal.pop_front();
                    localSession->receiveFrame(*lastPeerFrame);
                }
                if (!wire.toPeer.empty()) {
                    Bytes frame = std::move(wire.toPeer.front());
                    wire.toPeer.pop_front();
                    peerSession->receiveFrame(std::move(frame));
                }
            }
            break;
        case 12: // the local side switches to datagrams and takes one
            if (localSession->state() == SessionState::connected && !localSession->usingDatagrams()) {
                localSession->useDatagrams();
            }
            if (localSession->usingDatagrams()) {
                auto deliver = [](Bytes) -> QCoro::Task<> { co_return; };
                swallow([](SecureSession *s, Bytes frame, std::function<QCoro::Task<>(Bytes)> d) -> QCoro::Task<> {
                    co_await s->receiveDatagram(std::move(frame), "fuzz-session", std::move(d));
                }(localSession.get(), madeUpFrame(script, nullptr), deliver));
            }
            break;
        default: // the local side sends or closes
            if (step & 0x10) {
                swallow(localSession->close());
            } else if (localSession->state() == SessionState::connected) {
                swallow(localSession->send(Bytes(8, 1)));
            }
            break;
        }
        // Only the peer that proved its identity can ever be the one this side is connected to.
        if (localSession->state() == SessionState::connected) {
            if (!localSession->peer() || localSession->peer()->id() != peer.profile.id())
                fault("connected to a stranger");
            if (!localSession->peerPublicProfile() ||
                localSession->peerPublicProfile()->id() != peer.publicProfile.id()) {
                fault("connected under a foreign alias");
            }
        }
    }
    swallow(localSession->close());
    swallow(peerSession->close());
    return 0;
}
