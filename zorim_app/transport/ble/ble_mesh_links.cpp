/*
 * Handles the per-link half of the BLE transport. Backend events arrive in onEvent, which launches
 * central connects, link opening, frame receipt and teardown as background tasks. makeLink builds
 * a link with its own reassembler and send queue, and openLink registers it in _links. Hellos pass
 * through sendHello and handleHello, and attach registers the link with the router port once the
 * peer's id is known and the one-link-per-peer rule keeps it. closeLink sends an optional close
 * notice and then calls removeLink, which marks the link closed, erases it and closes its queue;
 * after each await, coroutines check a weak copy of _alive and stop if the transport was
 * destroyed.
 */
#include <algorithm>

#include "core/binary_codec.h"
#include "core/errors.h"
#include "core/value_json.h"
#include "mesh/mesh_fields.h"
#include "mesh/mesh_wire.h"
#include "transport/ble/ble_limits.h"
#include "transport/ble/ble_mesh_link.h"
#include "transport/ble/ble_mesh_transport.h"

namespace zorim {

namespace {

// Sends one fragment through the backend and tells the packet counter its length only after the
// send completes without throwing. The length is read before the fragment is moved into the
// backend call. A throwing counter is swallowed, while a failing send propagates to the send queue
// that called this.
QCoro::Task<> writeFragment(BleBackend *backend, std::string deviceId, BleRole role, Bytes fragment,
                            BleMeshTransport::PacketCounter counter) {
    const std::size_t length = fragment.size();
    auto sending = backend->send(std::move(deviceId), role, std::move(fragment));
    co_await std::move(sending);
    if (counter) {
        try {
            counter(true, length);
        } catch (...) {
        }
    }
}

// Awaits a task and discards any exception it throws, so best-effort disconnects and close notices
// never surface as errors.
QCoro::Task<> ignoringFailure(QCoro::Task<> task) {
    try {
        co_await std::move(task);
    } catch (...) {
    }
}

// Yields a task that fails with StateError when awaited; the router's send function returns it
// once the transport is gone, so no freed state is touched.
QCoro::Task<> refused() {
    throw StateError("BLE link closed");
    co_return;
}

/// The peer's id of a valid hello: version 4, an id of 64 lower-case hex digits that is not ours, and
/// a boolean "peripheral".
std::optional<std::string> helloPeer(const Map &hello, const std::string &ownId) {
    const std::int64_t *version = mesh::intField(hello, "version");
    const std::string *id = mesh::textField(hello, "id");
    const Value *peripheral = hello.find("peripheral");
    // A missing or wrongly typed field makes the hello invalid, and the caller then closes the
    // link.
    if (!version || *version != ble::kHelloVersion || !id || !peripheral || !peripheral->isBool()) return std::nullopt;
    // An id equal to our own means we reached ourselves; it is refused the same way as a malformed
    // one.
    if (!BinaryCodec::_hex(*id) || *id == ownId) return std::nullopt;
    return *id;
}

} // namespace

// Events ------------------------------------------------------------------------------------------

void BleMeshTransport::onEvent(const BleEvent &event) {
    // Events arriving after dispose are dropped entirely.
    if (_disposed) return;
    if (!_started) {
        // A central that subscribes while paused is turned away; the rest waits for `start`.
        if (event.type == BleEventType::ready) {
            ignoringFailure(_backend.disconnect(event.deviceId, event.role));
            return;
        }
        // Disconnections still go through while paused, so stale link records are removed.
        if (event.type != BleEventType::disconnected) return;
    }
    switch (event.type) {
    case BleEventType::discovered:
        // Each event starts its own background task; failures reach the error sink through launch
        // instead of being thrown here.
        launch(connectCentral(event.deviceId));
        break;
    case BleEventType::ready:
        launch(openLink(event.deviceId, event.role));
        break;
    case BleEventType::disconnected:
        if (auto it = _links.find(event.key()); it != _links.end()) removeLink(it->second);
        // Only outgoing (central) connections are backed off, so the next discovery of this device
        // waits before reconnecting.
        if (event.role == BleRole::central) applyBackoff(event.deviceId);
        break;
    case BleEventType::data:
        launch(receive(event));
        break;
    case BleEventType::availability:
        // A fresh availability report clears the retry delay, so the pass launched below is not
        // held back by an earlier failed query.
        _availabilityRetry.reset();
        // Any state other than ready drops every link without notice and forgets scanning and
        // advertising, since the radio can no longer carry them.
        if (event.availability != BleAvailability::ready) adapterGone();
        launch(maintain());
        break;
    }
}

void BleMeshTransport::adapterGone() {
    // The links are copied first because removeLink erases from _links.
    std::vector<LinkPtr> links;
    for (auto &[key, link] : _links)
        links.push_back(link);
    for (auto &link : links)
        removeLink(link);
    // Only the flags are cleared, with no backend call; the next ready pass starts advertising
    // again, and the reset _nextScan lets a scan start at once.
    _advertising = false;
    _scanning = false;
    _nextScan.reset();
}

// Central connections and back-off ----------------------------------------------------------------

QCoro::Task<> BleMeshTransport::connectCentral(std::string deviceId) {
    if (!_started || _disposed) co_return;
    // Pending connects count against the attached limit, so a burst of discoveries cannot exceed
    // it.
    if (attachedCount() + _connecting.size() >= ble::kMaxAttachedLinks) co_return;
    if (_links.contains(BleEvent::linkKey(deviceId, BleRole::central))) co_return;
    // A device still inside its back-off window is skipped until now reaches its after time.
    if (auto it = _backoff.find(deviceId); it != _backoff.end() && now() < it->second.after) co_return;
    // The insert also refuses a second connect to the same device while one is in flight.
    if (!_connecting.insert(deviceId).second) co_return;
    const std::weak_ptr<char> alive = _alive;
    std::exception_ptr failure;
    try {
        // The connect is bounded by kConnectTimeout; a timeout counts as a failure like any other.
        auto connecting = withTimeout(clock(), Micros(ble::kConnectTimeout), _backend.connect(deviceId),
                                      std::string("BLE connection timed out"));
        co_await std::move(connecting);
    } catch (...) {
        failure = std::current_exception();
    }
    // If the transport was destroyed during the await, nothing of it may be touched, _connecting
    // included.
    if (gone(alive)) co_return;
    if (failure) {
        // A failed connect raises the device's back-off and is reported; a success leaves back-off
        // alone until attach clears it.
        applyBackoff(deviceId);
        report(failure);
    }
    // Erasing here lets a later discovery try again; the link record itself is created separately,
    // when a ready event reaches openLink.
    _connecting.erase(deviceId);
}

void BleMeshTransport::applyBackoff(const std::string &deviceId) {
    auto it = _backoff.find(deviceId);
    // Attempts rise by one per failure and stop at kMaxBackoffAttempts, which also bounds the
    // shift below.
    const int attempts = std::min((it == _backoff.end() ? 0 : it->second.attempts) + 1, ble::kMaxBackoffAttempts);
    // When the table is full and the device is new, the entry with the smallest order is evicted;
    // order reflects when each kept entry was created.
    if (it == _backoff.end() && _backoff.size() >= ble::kMaxBackoffEntries) {
        auto oldest = std::min_element(_backoff.begin(), _backoff.end(),
                                       [](const auto &a, const auto &b) { return a.second.order < b.second.order; });
        _backoff.erase(oldest);
    }
    // The delay is 2^attempts seconds, capped at kMaxBackoff. The first failure gives 2 s, the
    // second 4 s and the third 8 s.
    const Micros delay = std::min<Micros>(std::chrono::seconds(std::int64_t(1) << attempts), ble::kMaxBackoff);
    Backoff &entry = _backoff[deviceId];
    // order is set only when an entry is created, so repeated failures do not make it look newer
    // for eviction.
    if (entry.attempts == 0) entry.order = ++_backoffOrder;
    entry.after = now() + delay;
    entry.attempts = attempts;
}

// Links -------------------------------------------------------------------------------------------

BleMeshTransport::LinkPtr BleMeshTransport::makeLink(const std::string &deviceId, BleRole role) {
    auto link = std::make_shared<Link>();
    link->deviceId = deviceId;
    link->role = role;
    link->opened = now();
    // The own id is captured now, and hellos and the preferred-central choice use this copy.
    link->ownId = _router.identity()->id();
    // Only a central picks a session; a peripheral keeps 0 until handleHello copies the session
    // from the first valid hello.
    link->session = role == BleRole::central ? randomSession() : 0;
    link->key = BleEvent::linkKey(deviceId, role);
    link->meshLink = ble::meshLinkId(link->key);
    link->reassembler = std::make_unique<BleReassembler>(clock());
    // The queue's callbacks capture the backend pointer and a copy of the counter rather than
    // this.
    BleBackend *backend = &_backend;
    PacketCounter counter = _packetCounter;
    // The session callback holds a weak pointer, so the queue does not keep its own link alive;
    // once the link is released it reads 0.
    std::weak_ptr<Link> weak = link;
    link->queue = std::make_unique<BleSendQueue>(
        clock(), [backend, deviceId, role]() { return backend->maximumPacketLength(deviceId, role); },
        [weak]() -> std::uint32_t {
            auto l = weak.lock();
            return l ? l->session : 0;
        },
        [backend, deviceId, role, counter](Bytes fragment) {
            return writeFragment(backend, deviceId, role, std::move(fragment), counter);
        });
    return link;
}

QCoro::Task<> BleMeshTransport::openLink(std::string deviceId, BleRole role) {
    if (!_started || _disposed) co_return;
    const std::string key = BleEvent::linkKey(deviceId, role);
    if (_links.contains(key)) co_return;
    // Past kMaxLinks, the new connection is dropped at the backend and no link record is made.
    if (_links.size() >= ble::kMaxLinks) {
        auto dropping = ignoringFailure(_backend.disconnect(deviceId, role));
        co_await std::move(dropping);
        co_return;
    }
    const std::weak_ptr<char> alive = _alive;
    LinkPtr link = makeLink(deviceId, role);
    _links.emplace(key, link);
    _changes.notify();
    if (role != BleRole::central) co_return; // the peripheral waits for the central's hello
    std::exception_ptr failure;
    try {
        auto hello = sendHello(link);
        co_await std::move(hello);
    } catch (...) {
        failure = std::current_exception();
    }
    // Without a failure, the central waits for the peer's answer. After a failure the link is
    // closed with notice, and the error is reported only if the transport still exists.
    if (!failure || gone(alive)) co_return;
    auto closing = closeLink(link, true);
    co_await std::move(closing);
    if (!gone(alive)) report(failure);
}

QCoro::Task<> BleMeshTransport::sendHello(LinkPtr link) {
    // The time is recorded before queueing, so maintenance can space repeated hellos by
    // kHelloRepeat.
    link->lastHello = now();
    const Map hello{{"version", ble::kHelloVersion},
                    {"id", link->ownId},
                    {"peripheral", _capabilities && _capabilities->peripheral}};
    Bytes frame = BinaryCodec::frame(static_cast<int>(ble::FrameKind::hello), BinaryCodec::encodeMap(hello));
    // No id: identical hellos still queued are sent once.
    BleSendQueue::SendOptions options;
    options.kind = static_cast<int>(ble::FrameKind::hello);
    auto sending = link->queue->send(std::move(frame), std::move(options));
    std::exception_ptr failure;
    try {
        co_await std::move(sending);
    } catch (...) {
        failure = std::current_exception();
    }
    // A hello cut short because its link closed meanwhile is no failure of its own.
    if (failure && !link->closed) std::rethrow_exception(failure);
}

QCoro::Task<> BleMeshTransport::closeLink(LinkPtr link, bool notify) {
    if (link->closed) co_return;
    const std::weak_ptr<char> alive = _alive;
    // Detaching first stops the router from handing this link new frames while the notice is sent.
    if (link->attached) {
        _port.detach(link->key);
        link->attached = false;
    }
    // A link still on session 0 has not learned a session, so no close notice is sent.
    if (notify && link->session != 0) {
        // Best effort: at most 2 s, never an error.
        BleSendQueue::SendOptions options;
        options.kind = static_cast<int>(ble::FrameKind::close);
        auto notice = link->queue->send(Bytes{0x00}, std::move(options));
        auto waiting = ignoringFailure(withTimeout(clock(), Micros(ble::kCloseNoticeWait), std::move(notice),
                                                   std::string("BLE close notice timed out")));
        co_await std::move(waiting);
        if (gone(alive)) co_return;
    }
    // removeLink comes after the notice because it closes the queue that carries the notice.
    removeLink(link);
    auto dropping = ignoringFailure(_backend.disconnect(link->deviceId, link->role));
    co_await std::move(dropping);
}

void BleMeshTransport::removeLink(LinkPtr link) {
    // removeLink is idempotent: closed is set once, and the other steps run only the first time.
    if (link->closed) return;
    link->closed = true;
    // The entry is erased only if it still holds this link, so a newer link stored under the same
    // key survives.
    if (auto it = _links.find(link->key); it != _links.end() && it->second == link) _links.erase(it);
    if (link->attached) {
        _port.detach(link->key);
        link->attached = false;
    }
    // Closing the queue cuts pending sends short; sendHello does not treat such a cut on a closed
    // link as a failure.
    link->queue->close();
    _nextScan.reset(); // a scan may start at the next pass
    _changes.notify();
}

// Receiving ---------------------------------------------------------------------------------------

QCoro::Task<> BleMeshTransport::receive(BleEvent event) {
    auto it = _links.find(event.key());
    // Data for an unknown or closed link, or an event without data, is ignored.
    if (it == _links.end() || it->second->closed || !event.data) co_return;
    LinkPtr link = it->second;
    // Every received fragment is counted, including those that do not complete a frame.
    countPacket(false, event.data->size());
    // Until the session is known (a peripheral before the first hello), no session is passed for
    // the reassembler to check against.
    const std::optional<std::uint32_t> expected =
        link->session != 0 ? std::optional<std::uint32_t>(link->session) : std::nullopt;
    std::optional<BleFrame> frame = link->reassembler->receive(*event.data, expected);
    if (!frame) co_return;
    // Only complete frames refresh lastFrame, which maintenance measures the silence limit from.
    link->lastFrame = now();
    // Frame kinds other than the three handled here do nothing.
    switch (static_cast<ble::FrameKind>(frame->kind)) {
    case ble::FrameKind::close: {
        auto closing = closeLink(link, false);
        co_await std::move(closing);
        break;
    }
    case ble::FrameKind::mesh: {
        // Mesh frames that arrive before attach are dropped.
        if (!link->attached) co_return;
        auto delivering = _port.deliver(link->key, std::move(frame->bytes), frame->elapsed);
        co_await std::move(delivering);
        break;
    }
    case ble::FrameKind::hello: {
        auto handling = handleHello(link, std::move(*frame));
        co_await std::move(handling);
        break;
    }
    }
}

QCoro::Task<> BleMeshTransport::handleHello(LinkPtr link, BleFrame frame) {
    // An oversized hello is ignored without closing the link.
    if (frame.bytes.size() > ble::kMaxHelloSize) co_return;
    const std::weak_ptr<char> alive = _alive;
    const BinaryCodec::Parsed parsed = BinaryCodec::parse(frame.bytes);
    // A wrong kind throws; the error reaches the error sink through the task launched for receive,
    // and the link stays open.
    if (parsed.kind != 1) throw FormatError("Invalid BLE hello");
    const Map hello = BinaryCodec::decodeMap(parsed.payload);
    const std::optional<std::string> peer = helloPeer(hello, link->ownId);
    // An invalid hello, or one carrying our own id, closes the link without notice.
    if (!peer) {
        auto closing = closeLink(link, false);
        co_await std::move(closing);
        co_return;
    }
    const bool peerPeripheral = hello.find("peripheral")->asBool();
    // The first valid hello fixes the peer id, the peer's peripheral flag and the session, which
    // is taken from the frame for either role.
    if (!link->peerId) {
        link->peerId = *peer;
        link->peerPeripheral = peerPeripheral;
        link->session = frame.session;
        // The peripheral answers before attaching, so the central learns our id.
        if (link->role == BleRole::peripheral) {
            auto answering = sendHello(link);
            co_await std::move(answering);
            if (gone(alive)) co_return;
        }
        // Checked again after the await, because the link may have closed or the transport may
        // have been disposed while the answer was queued.
        if (link->closed || _disposed) co_return;
        auto attaching = attach(link);
        co_await std::move(attaching);
        co_return;
    }
    // A central that repeats its hello did not hear ours: answer, and greet the mesh again.
    if (link->role != BleRole::peripheral || *link->peerId != *peer) co_return;
    auto answering = sendHello(link);
    co_await std::move(answering);
    // The mesh is greeted again only while the link is still attached.
    if (gone(alive) || !link->attached) co_return;
    auto announcing = _port.helloAnswered();
    co_await std::move(announcing);
}

QCoro::Task<> BleMeshTransport::attach(LinkPtr link) {
    const std::weak_ptr<char> alive = _alive;
    const std::string peer = *link->peerId;
    // 1: both ends pick the same preferred central whenever at least one of them can be peripheral.
    const bool ownPeripheral = _capabilities && _capabilities->peripheral;
    // Preferred is our own id when we cannot be peripheral. Otherwise it is our id when the peer
    // can also be peripheral and our id is smaller, and the peer's id in every other case.
    // Example: we can be peripheral and the peer cannot, so preferred is the peer's id, and the
    // link on which the peer is central is kept.
    const std::string &preferred =
        !ownPeripheral ? link->ownId : (link->peerPeripheral && link->ownId < peer ? link->ownId : peer);
    // centralOf gives the id of the side acting as central: our id on a link we connected out on,
    // the peer's id on one it opened to us.
    const auto centralOf = [](const Link &l) { return l.role == BleRole::central ? l.ownId : *l.peerId; };

    // 2 and 3: one link per peer.
    std::vector<LinkPtr> others;
    // The links are collected first because closeLink changes _links.
    for (auto &[key, other] : _links) {
        if (other != link && other->attached && !other->closed && other->peerId == peer) others.push_back(other);
    }
    for (auto &other : others) {
        if (other->closed) continue;
        // The new link is dropped if an existing one already has the preferred central, or if the
        // new one lacks it. Otherwise the existing link is closed and the loop goes on.
        if (centralOf(*other) == preferred || centralOf(*link) != preferred) {
            auto closing = closeLink(link, true);
            co_await std::move(closing);
            co_return;
        }
        auto closing = closeLink(other, true);
        co_await std::move(closing);
        // After another link is closed, the new link may itself have been closed meanwhile.
        if (gone(alive) || link->closed || _disposed) co_return;
    }

    // 4: the attached limit.
    if (attachedCount() >= ble::kMaxAttachedLinks) {
        auto closing = closeLink(link, true);
        co_await std::move(closing);
        co_return;
    }

    // 5.
    link->attached = true;
    // A successful attach clears the device's back-off.
    _backoff.erase(link->deviceId);
    _changes.notify();
    const std::string key = link->key;
    // The send function checks alive before touching this, and sendMeshFrame looks the link up by
    // key on every call. A frame for a link closed later therefore fails with StateError.
    MeshRouter::SendFunction send = [this, alive, key](Bytes frame) -> QCoro::Task<> {
        if (alive.expired()) return refused();
        return sendMeshFrame(key, std::move(frame));
    };
    auto attaching = _port.attach(key, std::move(send));
    co_await std::move(attaching);
}

QCoro::Task<> BleMeshTransport::sendMeshFrame(std::string linkKey, Bytes frame) {
    auto it = _links.find(linkKey);
    // It throws instead of dropping the frame, so the router sees the failure.
    if (it == _links.end() || it->second->closed) throw StateError("BLE link closed");
    LinkPtr link = it->second;
    // The wire frame is decoded only to read the body's id and bulk flag and the envelope's
    // lifetime; the original bytes are what get queued.
    Map envelope = MeshWire::decode(frame);
    const Map body = parseJsonObject(mesh::requiredText(envelope, "body"), "Invalid mesh body");
    BleSendQueue::SendOptions options;
    options.kind = static_cast<int>(ble::FrameKind::mesh);
    if (const std::string *id = mesh::textField(body, "id")) options.id = *id;
    options.bulk = mesh::isTrue(body, "bulk");
    const TimePoint queued = now();
    // prepare runs later, when the queue reaches the frame; it captures the clock and its own copy
    // of the envelope.
    Clock *clockRef = &clock();
    // When its turn comes the frame carries what is left of its lifetime, or is dropped unsent.
    options.prepare = [envelope = std::move(envelope), queued, clockRef](const Bytes &held) -> std::optional<Bytes> {
        const std::int64_t *remaining = mesh::intField(envelope, "remainingMs");
        // Frames without remainingMs are sent unchanged.
        if (!remaining) return held;
        // Example: with remainingMs 5000 and 1200 ms spent in the queue, the re-encoded frame
        // carries 3800; after 5000 ms or more of waiting, the frame is dropped.
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(clockRef->now() - queued).count();
        const std::int64_t left = *remaining - waited;
        if (left < 1) return std::nullopt;
        // A wait under one millisecond keeps the original bytes and skips re-encoding.
        if (waited == 0) return held;
        Map updated = envelope;
        updated.set("remainingMs", left);
        return MeshWire::encode(updated);
    };
    auto sending = link->queue->send(std::move(frame), std::move(options));
    co_await std::move(sending);
}

} // namespace zorim
