#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/async.h"
#include "lan/lan_transport.h"
#include "memory_carrier.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "session/secure_session.h"

namespace zorim::test {

/// One simulated device: its long-term identity and contact profile, its current alias and public profile.
struct SessionDevice {
    std::shared_ptr<MeshIdentity> identity = MeshIdentity::create();
    std::shared_ptr<MeshIdentity> alias = MeshIdentity::create();
    PeerProfile profile;
    PeerProfile publicProfile;

    explicit SessionDevice(const std::string &deviceId)
        : profile(deviceId, "Device " + deviceId, 0, "unspecified", identity->publicKeys()),
          publicProfile(alias->id(), "Alias " + deviceId, 0, "unspecified", alias->publicKeys()) {}

    SecureSessionConfig config(bool initiator, Clock &clock) const {
        SecureSessionConfig c;
        c.initiator = initiator;
        c.identity = identity;
        c.profile = profile;
        c.publicIdentity = alias;
        c.publicProfile = publicProfile;
        c.automaticAllowed = [](const PeerProfile &) { return true; };
        c.clock = &clock;
        return c;
    }

    /// A LAN transport configuration on loopback only that recognises nobody; the device outlives the transport.
    LanTransportConfig lanConfig() const {
        LanTransportConfig c;
        c.localProfile = [this]() { return profile; };
        c.identity = identity;
        c.publicProfile = [this]() { return publicProfile; };
        c.aliasIdentity = [this]() { return alias; };
        c.isRecognized = [](const PeerProfile &) { return false; };
        c.hostOptions.interfaces = []() { return std::vector<LanInterface>{}; };
        return c;
    }
};

/// What one session announced.
struct SessionEvents {
    std::vector<SessionState> states;
    std::vector<Bytes> packets;
    int streamsClosed = 0;

    void watch(SecureSession &session) {
        QObject::connect(&session, &SecureSession::stateChanged, &session,
                         [this](SessionState s) { states.push_back(s); });
        QObject::connect(&session, &SecureSession::packetReceived, &session,
                         [this](const Bytes &p) { packets.push_back(p); });
        QObject::connect(&session, &SecureSession::streamsClosed, &session, [this] { ++streamsClosed; });
    }
};

/// Two sessions joined by an in-memory carrier, each given its own configuration.
struct SessionPair {
    MemoryCarrierPair carrier;
    std::unique_ptr<SecureSession> a;
    std::unique_ptr<SecureSession> b;
    SessionEvents eventsA;
    SessionEvents eventsB;

    SessionPair(SecureSessionConfig configA, SecureSessionConfig configB) {
        a = std::make_unique<SecureSession>(carrier.link(MemoryCarrierPair::kA), std::move(configA));
        b = std::make_unique<SecureSession>(carrier.link(MemoryCarrierPair::kB), std::move(configB));
        carrier.attach(a.get(), b.get());
        eventsA.watch(*a);
        eventsB.watch(*b);
    }

    /// Starts both sessions and runs the hello and handshake to the code.
    void startBoth() {
        startDetached(a->start(), "start failed: ");
        startDetached(b->start(), "start failed: ");
        carrier.flush();
    }
};

} // namespace zorim::test
