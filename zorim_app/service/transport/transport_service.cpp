/*
 * Builds and tears down the transport service and answers its diagnostics, identity-recovery and
 * link-drop questions by delegating to the role objects it holds. `_alive` is a shared flag that
 * the destructor clears. `onClose` keeps only a weak pointer to it and checks it after each
 * awaited disposal, so a service destroyed mid-close has none of its members touched afterwards.
 * Closing runs in a fixed order: identity saves stop, the Bluetooth subscription is dropped, then
 * the radio, group engine, LAN transport and router are disposed, and the lifecycle's own close
 * comes last.
 */
#include "service/transport/transport_service.h"

#include "core/errors.h"
#include "groups/private_group_engine.h"
#include "identity/discovery_identity.h"
#include "lan/lan_transport.h"
#include "service/shell/logging_service.h"
#include "service/storage/database_mesh_store.h"
#include "service/storage/feature_mesh_store.h"
#include "service/transport/identity/identity_keeper.h"
#include "service/transport/transport_limits.h"
#include "service/trust/blacklist_service.h"
#include "session/noise_session_policy.h"
#include "transport/ble/ble_mesh_transport.h"

namespace zorim::app {

TransportService::TransportService(TransportDependencies dependencies, TransportPlatform platform)
    : _dependencies(std::move(dependencies)), _platform(std::move(platform)), _clock(_platform.routerClock),
      _random(_platform.random ? *_platform.random : crypto::systemRandom()) {
    // Every time-out is read on this clock, so a service without one is refused here rather than
    // failing at its first deadline.
    if (!_clock) throw ArgumentError("Transport needs a router clock");
}

TransportService::~TransportService() {
    *_alive = false;
    // Closing the keeper first stops steps still queued on its save chain from writing storage or
    // `identityPersisted` after the service is gone.
    if (_identity) _identity->close();
    // The radio and the router's links refer to the router: they go first.
    _bleChanges = {};
    bleTransport.reset();
    _bleBackend.reset();
}

const std::shared_ptr<MeshIdentity> &TransportService::identity() const {
    // A shared empty pointer lets a reference be returned before `initialize` has built the
    // keeper.
    static const std::shared_ptr<MeshIdentity> none;
    return _identity ? _identity->identity() : none;
}

Logger &TransportService::log() const {
    return *_dependencies.loggingService;
}

void TransportService::warn(std::string_view message) const {
    // Without a logging service the warning is dropped.
    if (_dependencies.loggingService) log().warning(message);
}

bool TransportService::_blocked(const std::string &id) const {
    // Without a blacklist service no id counts as blocked.
    return _dependencies.blacklistService && _dependencies.blacklistService->isBlocked(QString::fromStdString(id));
}

QCoro::Task<> TransportService::onClose() {
    std::weak_ptr<bool> alive = _alive;
    if (_identity) _identity->close();
    _bleChanges = {};
    if (bleTransport) {
        auto disposing = bleTransport->dispose();
        co_await std::move(disposing);
    }
    // Each awaited disposal may outlast the service; an expired flag means it was destroyed
    // meanwhile, so no further member may be touched.
    if (alive.expired()) co_return;
    if (groupEngine) {
        auto closing = groupEngine->close();
        co_await std::move(closing);
    }
    if (alive.expired()) co_return;
    if (_lan) {
        auto disposing = _lan->dispose();
        co_await std::move(disposing);
    }
    if (alive.expired()) co_return;
    if (_mesh) {
        auto disposing = _mesh->dispose();
        co_await std::move(disposing);
    }
    if (alive.expired()) co_return;
    co_await AppLifecycle::onClose();
}

MeshDiagnostics TransportService::diagnostics() const {
    return _mesh ? _mesh->diagnostics() : MeshDiagnostics{};
}

int TransportService::meshHandshakeStarts() const {
    return _noisePolicy ? _noisePolicy->handshakeStarts() : 0;
}

QCoro::Task<> TransportService::recoverIdentityPersistence() {
    // Nothing is recovered before `initialize` built the keeper or once the service is closed.
    if (!_identity || isClosed()) co_return;
    auto recovering = _identity->recover();
    co_await std::move(recovering);
}

bool TransportService::identityRecoveryAbandoned() const {
    return _identity && _identity->recoveryAbandoned();
}

void TransportService::onLinkDropped(const std::string &linkId) {
    // Link ids are told apart by prefix: "ble:" links are disconnected in the background, "radio:"
    // links are ignored, and any other id is taken as a direct session's endpoint id.
    if (linkId.starts_with("ble:")) {
        if (!bleTransport) return;
        auto disconnecting = bleTransport->disconnectLink(linkId);
        startDetached(std::move(disconnecting), QStringLiteral("Bluetooth link not closed: "));
        return;
    }
    if (linkId.starts_with("radio:")) {
        // Nearby endpoints exist only on a mobile host.
        return;
    }
    // The session is closed without waiting and stays in the table.
    directSessions.closeQuietly(linkId, transport::kLinkStoppedReason);
}

QCoro::Task<> TransportService::sendEnvelope(std::string deviceId, std::string text, EnvelopeOptions options) {
    (void)deviceId;
    (void)text;
    (void)options;
    // No direct session or sealed mesh road to any device exists before delivery is wired in.
    throw StateError("Peer disconnected");
    co_return;
}

bool TransportService::isSecureReady(const std::string &) const {
    return false;
}

bool TransportService::canQueueSealed(const std::string &) const {
    return false;
}

} // namespace zorim::app
