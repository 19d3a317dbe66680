// The relay queue: packets this device sends or relays wait here until a receipt settles them or
// their lifetime ends, and are flooded again at growing intervals meanwhile.
#include "mesh/mesh_router.h"

#include "core/iso_time.h"
#include "core/log.h"
#include "core/value_json.h"
#include "mesh/mesh_fields.h"
#include "mesh/mesh_store_records.h"
#include "mesh/mesh_wire.h"

namespace zorim {

namespace {

// Caps the floods in one retryPending pass. Expired packets are dropped without using this budget.
constexpr std::size_t kFloodsPerPass = 32;
// Data packets from a contact with a lifetime of at most 60,000 ms skip the per-sender quota in
// admitRelayDeposit.
constexpr std::int64_t kQuotaFreeLifetimeMs = 60'000;
/// Longest stored record read back: a whole frame with room for the JSON escaping of its body.
constexpr std::size_t kMaxRecordBytes = 70656;
// restorePending reads this entry and erases it before the envelope becomes a frame again.
constexpr std::string_view kLocalDeadlineKey = "_localDeadline";

} // namespace

// A duplicate id returns without error. A full queue or a refused quota throws before anything is
// added. Memory is updated before the store write, and a failed write is rolled back through
// forgetPacket and then rethrown, so handleForwarded can forget the id as seen.
QCoro::Task<> MeshRouter::retain(FramePtr frame, bool bulk) {
    const std::string id = frame->id;
    if (_queue.contains(id)) co_return;
    if (!_queue.hasRoomFor(bulk)) throw StateError("Transit queue full");
    if (!admitRelayDeposit(*frame)) throw StateError("Relay sender quota full");
    _queue.add(id, mesh::PendingPacket{frame, bulk});
    if (!_c.pendingStore) co_return;
    // A removal still owed for this id from an earlier record is cancelled, so a later retry
    // cannot delete the record written here.
    _queue.removals().cancel(id);

    // With no known deadline, the record carries the current time. restorePending then computes no
    // time left and refuses it.
    const TimePoint *deadline = _memory.deadline(id);
    const Alive token = alive();
    std::exception_ptr failure;
    try {
        std::string text = mesh::encodeStoredRecord(frame->envelope, deadline ? *deadline : _clock.now());
        auto writing = _c.pendingStore->put(id, std::move(text));
        co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        // The rollback is skipped when the router is gone, since its queue can no longer be
        // touched.
        if (!token.expired()) forgetPacket(id);
        std::rethrow_exception(failure);
    }
}

// Non-data kinds always pass. Data without a map profile is refused, and this device's own aliases
// always pass. Everyone else is charged to a contact name or to the sender id, and `_queue.admit`
// decides. It is given hasRoute so it can check routes to aliases itself.
bool MeshRouter::admitRelayDeposit(const Frame &frame) {
    if (frame.kind != mesh::kKindData) return true;
    const Value *profile = frame.body.find("profile");
    if (!profile || !profile->ifMap()) return false;
    const PeerProfile sender = PeerProfile::fromJson(profile->asMap());
    if ((_identity && sender.id() == _identity->id()) || (_c.recipientOf && _c.recipientOf(sender.id()))) return true;

    const std::optional<std::string> contact = _c.contactOf ? _c.contactOf(sender) : std::nullopt;
    // Short-lived packets are free of the per-sender quota; a stranger's still takes one of the
    // strangers' places, so strangers never crowd out this device's own and its contacts' packets.
    const bool shortLived = frame.lifetimeMs <= kQuotaFreeLifetimeMs;
    if (shortLived && contact) return true;
    const std::string *to = mesh::textField(frame.body, "to");
    mesh::RelayDeposit deposit{
        contact.has_value(), contact.value_or(sender.id()), to ? *to : std::string(), _clock.now(), false, shortLived};
    // Records whether a route to the deposit's recipient is known at deposit time.
    deposit.routed = hasRoute(deposit.recipient);
    return _queue.admit(frame.id, std::move(deposit), [this](const std::string &alias) { return hasRoute(alias); });
}

// Only the in-memory entry goes. The stored record is removed separately through `removals()`.
void MeshRouter::forgetPacket(const std::string &packetId) {
    _queue.forget(packetId);
}

// Each packet leaves memory before its record is removed. A failed store removal is owed by
// StoreRemovals rather than thrown, and the loop stops if the router goes away.
QCoro::Task<> MeshRouter::dropUnroutedStrangers() {
    const std::vector<std::string> unrouted =
        _queue.unroutedStrangers(_clock.now(), [this](const std::string &alias) { return hasRoute(alias); });
    const Alive token = alive();
    for (const std::string &id : unrouted) {
        forgetPacket(id);
        // The sender keeps its own copy: its next repeat is considered afresh.
        _memory.forgetSeen(id);
        auto removing = _queue.removals().remove(id, token);
        co_await std::move(removing);
        if (token.expired()) co_return;
    }
}

QCoro::Task<> MeshRouter::removeStored(std::string packetId) {
    if (_c.pendingStore) co_await _c.pendingStore->remove(std::move(packetId));
}

// Packets no longer queued get no retry. Four random bytes are passed as jitter together with the
// current time.
void MeshRouter::scheduleRetry(const std::string &packetId) {
    if (!_queue.contains(packetId)) return;
    std::uint32_t jitter = 0;
    _random->fill({reinterpret_cast<std::uint8_t *>(&jitter), sizeof jitter});
    _queue.scheduleRetry(packetId, _clock.now(), jitter);
}

// Only one pass runs at a time: beginPass refuses a second one, and Running calls endPass on every
// exit, including exceptions, while the router lives. `force` ignores due times but not the
// budget.
QCoro::Task<> MeshRouter::retryPending(bool force) {
    if (_disposed || !_queue.beginPass()) co_return;
    const Alive token = alive();
    struct Running {
        MeshRouter *router;
        Alive token;
        ~Running() {
            if (!token.expired()) router->_queue.endPass();
        }
    } running{this, token};

    // Interactive packets first, file traffic last.
    const std::vector<FramePtr> snapshot = _queue.retryOrder();

    auto retrying = _queue.removals().retry(token);
    co_await std::move(retrying);
    if (token.expired()) co_return;
    auto dropping = dropUnroutedStrangers();
    co_await std::move(dropping);
    if (token.expired()) co_return;

    std::size_t budget = kFloodsPerPass;
    for (const auto &frame : snapshot) {
        if (token.expired() || _disposed) co_return;
        if (!_queue.contains(frame->id)) continue;
        const TimePoint now = _clock.now();
        const TimePoint *deadline = _memory.deadline(frame->id);
        // A packet without a deadline counts as expired, and anyone waiting for its receipt fails
        // with TimeoutError.
        if (!deadline || *deadline <= now) {
            const std::string id = frame->id;
            forgetPacket(id);
            _receiptWaiters.fail(id, std::make_exception_ptr(TimeoutError("Mesh packet expired")));
            // A store that refuses the removal now is asked again by a later pass.
            auto removing = _queue.removals().remove(id, token);
            co_await std::move(removing);
            continue;
        }
        // Once 32 floods are made the pass ends, so later packets, expired or not, wait for the
        // next pass.
        if (budget == 0) co_return;
        if (!force && !_queue.due(frame->id, now)) continue;
        co_await flood(frame);
        if (token.expired()) co_return;
        // Rescheduled only after a flood completes. A throwing flood leaves the pass, and Running
        // still ends it.
        scheduleRetry(frame->id);
        --budget;
    }
}

// Loads the stores one after another, each fully awaited, and returns as soon as the router is
// gone. Only then does a one-second timer start ticking. The timer's captured token turns a late
// tick into nothing.
QCoro::Task<> MeshRouter::start() {
    if (_disposed) co_return;
    const Alive token = alive();
    // Posts before flags: a flag is kept only while its post is held.
    if (_c.publicStore) {
        auto loading = _c.publicStore->load();
        std::vector<std::string> texts = co_await std::move(loading);
        if (token.expired()) co_return;
        co_await restorePublic(std::move(texts));
        if (token.expired()) co_return;
    }
    if (_c.flagStore) {
        auto loading = _c.flagStore->load();
        std::vector<std::string> texts = co_await std::move(loading);
        if (token.expired()) co_return;
        co_await restoreFlags(std::move(texts));
        if (token.expired()) co_return;
    }
    if (_c.pendingStore) {
        auto loading = _c.pendingStore->load();
        std::vector<std::string> texts = co_await std::move(loading);
        if (token.expired()) co_return;
        co_await restorePending(std::move(texts));
        if (token.expired()) co_return;
    }
    if (_disposed) co_return;
    _timer = std::make_unique<ClockTimer>(_clock, [this, token]() {
        if (token.expired()) return;
        startDetached(tick(), QStringLiteral("Mesh tick failed: "));
    });
    _timer->start(std::chrono::seconds(1), true);
}

// A record is kept only with a UTC deadline, time left, the data kind, a size within the limit, a
// valid author signature, room in the queue and an admitted deposit. A refused record whose id was
// read is removed from the store.
QCoro::Task<> MeshRouter::restorePending(std::vector<std::string> texts) {
    const Alive token = alive();
    for (const std::string &text : texts) {
        std::string id;
        bool kept = false;
        try {
            Map envelope = parseJsonObject(text, "Invalid saved packet");
            const std::string *deadlineText = mesh::textField(envelope, kLocalDeadlineKey);
            const std::string deadline = deadlineText ? *deadlineText : std::string();
            envelope.erase(kLocalDeadlineKey);
            auto frame = frameOf(std::move(envelope));
            id = mesh::requiredText(frame->body, "id"); // from here on a refused record can be removed
            frame->id = id;
            const IsoDateTime stored = parseIso(deadline);
            frame->lifetimeMs = lifetimeOf(frame->body);
            // Example: with a lifetime of 120,000 ms, a deadline 30 s ahead gives 30,000. A
            // deadline 5 min ahead is cut to 120,000, and a past one gives 0, so the record is
            // refused.
            const std::int64_t left = std::clamp<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(stored.time - _clock.now()).count(), 0,
                frame->lifetimeMs);
            // `continue` skips the removal below too, so the record of a packet already queued
            // stays stored.
            if (_queue.contains(id)) continue; // restored already
            const Value *profile = frame->body.find("profile");
            if (stored.utc && left > 0 && frame->kind == mesh::kKindData && text.size() <= kMaxRecordBytes && profile &&
                profile->ifMap()) {
                const PeerProfile author = PeerProfile::fromJson(profile->asMap());
                kept = author.identity() && MeshWire::verify(frame->envelope, *author.identity()) &&
                       _queue.hasRoomFor(false) && admitRelayDeposit(*frame);
            }
            if (kept) {
                // The deadline is rebuilt from the time left, measured from this device's clock
                // now.
                _memory.setDeadline(id, _clock.now() + std::chrono::milliseconds(left));
                const bool bulk = mesh::isTrue(frame->body, "bulk");
                _queue.add(id, mesh::PendingPacket{std::move(frame), bulk});
            }
        } catch (const std::exception &) {
            // Any parse, format or lifetime error refuses the record; if its id was read, the
            // record is removed below.
            kept = false;
        }
        if (kept) continue;
        if (id.empty()) {
            // Without an id there is nothing to remove it by; it is skipped at every start.
            qCWarning(lcMesh) << "Unreadable mesh record skipped";
            continue;
        }
        try {
            // `pendingStore` is not checked here, because start calls this only when it is set.
            auto removing = _c.pendingStore->remove(id);
            co_await std::move(removing);
        } catch (const std::exception &error) {
            qCWarning(lcMesh) << "Mesh record not removed: " << error.what();
        }
        if (token.expired()) co_return;
    }
}

} // namespace zorim
