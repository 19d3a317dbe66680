// The relay queue: packets this device sends or relays wait here until a receipt settles them or
// their lifetime ends, and are flooded again at growing intervals meanwhile.
#include "mesh/mesh_router.h"

#include "core/iso_time.h"
#include "core/log.h"
#include "mesh/mesh_fields.h"
#include "mesh/mesh_store_records.h"
#include "mesh/mesh_wire.h"
#include "core/value_json.h"

namespace zorim {

namespace {

constexpr std::size_t kFloodsPerPass = 32;
constexpr int kMaxBackoffSteps = 6;
constexpr auto kMaxRetryInterval = std::chrono::seconds(60);
constexpr std::uint32_t kRetryJitterMs = 250;
constexpr std::int64_t kQuotaFreeLifetimeMs = 60'000;
constexpr int kStrangerQuota = 2;
constexpr int kContactQuota = 5;
constexpr std::size_t kStrangerDepositLimit = 256;
/// A stranger's packet whose recipient has had no route here for this long since it came is let go.
constexpr auto kUnroutedStrangerLimit = std::chrono::minutes(5);
/// Longest stored record read back: a whole frame with room for the JSON escaping of its body.
constexpr std::size_t kMaxRecordBytes = 70656;
constexpr std::string_view kLocalDeadlineKey = "_localDeadline";

} // namespace

QCoro::Task<> MeshRouter::retain(FramePtr frame, bool bulk) {
    const std::string id = frame->id;
    if (_pending.contains(id)) co_return;
    if (_pending.size() >= mesh::kQueueCapacity || (bulk && _pending.size() >= mesh::kBulkQueueLimit)) {
        throw StateError("Transit queue full");
    }
    if (!admitRelayDeposit(*frame)) throw StateError("Relay sender quota full");
    _pending.set(id, Pending{frame, bulk});
    if (!_c.pendingStore) co_return;
    _pendingRemovals.cancel(id);

    const auto deadline = _deadlines.find(id);
    const Alive token = alive();
    std::exception_ptr failure;
    try {
        std::string text =
            mesh::encodeStoredRecord(frame->envelope, deadline != _deadlines.end() ? deadline->second : _clock->now());
        auto writing = _c.pendingStore->put(id, std::move(text));
        co_await std::move(writing);
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        if (!token.expired()) forgetPacket(id);
        std::rethrow_exception(failure);
    }
}

bool MeshRouter::admitRelayDeposit(const Frame &frame) {
    if (frame.kind != mesh::kKindData) return true;
    const Value *profile = frame.body.find("profile");
    if (!profile || !profile->ifMap()) return false;
    const PeerProfile sender = PeerProfile::fromJson(profile->asMap());
    if ((identity && sender.id() == identity->id()) || (_c.recipientOf && _c.recipientOf(sender.id()))) return true;

    const std::optional<std::string> contact = _c.contactOf ? _c.contactOf(sender) : std::nullopt;
    // Short-lived packets are free of the per-sender quota; a stranger's still takes one of the
    // strangers' places, so strangers never crowd out this device's own and its contacts' packets.
    const bool shortLived = frame.lifetimeMs <= kQuotaFreeLifetimeMs;
    if (shortLived && contact) return true;
    const std::string *to = mesh::textField(frame.body, "to");
    Deposit deposit{contact.has_value(), contact.value_or(sender.id()), to ? *to : std::string(), _clock->now(),
                    false, shortLived};
    deposit.routed = hasRoute(deposit.recipient);
    if (!deposit.contact && _strangerDeposits >= kStrangerDepositLimit) return false;
    if (!shortLived) {
        // A stranger's packets for recipients out of reach here do not hold its quota: they would hold
        // it for their whole lifetime while the sender's packets to recipients in reach are refused.
        int held = 0;
        for (const auto &[packetId, other] : _deposits) {
            if (other.sender != deposit.sender || other.shortLived) continue;
            if (other.contact || hasRoute(other.recipient)) ++held;
        }
        if (held >= (deposit.contact ? kContactQuota : kStrangerQuota)) return false;
    }
    if (!deposit.contact) ++_strangerDeposits;
    _deposits[frame.id] = std::move(deposit);
    return true;
}

void MeshRouter::dropDeposit(const std::string &packetId) {
    auto it = _deposits.find(packetId);
    if (it == _deposits.end()) return;
    if (!it->second.contact) --_strangerDeposits;
    _deposits.erase(it);
}

void MeshRouter::forgetPacket(const std::string &packetId) {
    _pending.erase(packetId);
    dropDeposit(packetId);
    _attempts.erase(packetId);
    _nextRetry.erase(packetId);
}

QCoro::Task<> MeshRouter::dropUnroutedStrangers() {
    const TimePoint now = _clock->now();
    std::vector<std::string> unrouted;
    for (auto &[packetId, deposit] : _deposits) {
        if (deposit.contact) continue;
        deposit.routed = deposit.routed || hasRoute(deposit.recipient);
        if (!deposit.routed && now - deposit.admitted >= kUnroutedStrangerLimit) unrouted.push_back(packetId);
    }
    const Alive token = alive();
    for (const std::string &id : unrouted) {
        forgetPacket(id);
        // The sender keeps its own copy: its next repeat is considered afresh.
        _seen.erase(id);
        auto removing = _pendingRemovals.remove(id, token);
        co_await std::move(removing);
        if (token.expired()) co_return;
    }
}

QCoro::Task<> MeshRouter::removeStored(std::string packetId) {
    if (_c.pendingStore) co_await _c.pendingStore->remove(std::move(packetId));
}

void MeshRouter::scheduleRetry(const std::string &packetId) {
    if (!_pending.contains(packetId)) return;
    int &attempts = _attempts[packetId];
    const int n = std::clamp(attempts, 0, kMaxBackoffSteps);
    attempts = n + 1;
    std::uint32_t jitter = 0;
    _random->fill({reinterpret_cast<std::uint8_t *>(&jitter), sizeof jitter});
    const auto interval = std::min<Micros>(std::chrono::seconds(1 << n), kMaxRetryInterval);
    _nextRetry[packetId] = _clock->now() + interval + std::chrono::milliseconds(jitter % kRetryJitterMs);
}

QCoro::Task<> MeshRouter::retryPending(bool force) {
    if (_disposed || _retrying) co_return;
    _retrying = true;
    const Alive token = alive();
    struct Running {
        MeshRouter *router;
        Alive token;
        ~Running() {
            if (!token.expired()) router->_retrying = false;
        }
    } running{this, token};

    // Interactive packets first, file traffic last.
    std::vector<FramePtr> snapshot;
    snapshot.reserve(_pending.size());
    for (const auto &[id, pending] : _pending) {
        if (!pending.bulk) snapshot.push_back(pending.frame);
    }
    for (const auto &[id, pending] : _pending) {
        if (pending.bulk) snapshot.push_back(pending.frame);
    }

    auto retrying = _pendingRemovals.retry(token);
    co_await std::move(retrying);
    if (token.expired()) co_return;
    auto dropping = dropUnroutedStrangers();
    co_await std::move(dropping);
    if (token.expired()) co_return;

    std::size_t budget = kFloodsPerPass;
    for (const auto &frame : snapshot) {
        if (token.expired() || _disposed) co_return;
        if (!_pending.contains(frame->id)) continue;
        const TimePoint now = _clock->now();
        auto deadline = _deadlines.find(frame->id);
        if (deadline == _deadlines.end() || deadline->second <= now) {
            const std::string id = frame->id;
            forgetPacket(id);
            failWaiter(id, std::make_exception_ptr(TimeoutError("Mesh packet expired")));
            // A store that refuses the removal now is asked again by a later pass.
            auto removing = _pendingRemovals.remove(id, token);
            co_await std::move(removing);
            continue;
        }
        if (budget == 0) co_return;
        if (!force) {
            auto due = _nextRetry.find(frame->id);
            if (due != _nextRetry.end() && now < due->second) continue;
        }
        co_await flood(frame);
        if (token.expired()) co_return;
        scheduleRetry(frame->id);
        --budget;
    }
}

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
    _timer = std::make_unique<ClockTimer>(*_clock, [this, token]() {
        if (token.expired()) return;
        startDetached(tick(), QStringLiteral("Mesh tick failed: "));
    });
    _timer->start(std::chrono::seconds(1), true);
}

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
            const std::int64_t left = std::clamp<std::int64_t>(
                std::chrono::duration_cast<std::chrono::milliseconds>(stored.time - _clock->now()).count(), 0,
                frame->lifetimeMs);
            if (_pending.contains(id)) continue; // restored already
            const Value *profile = frame->body.find("profile");
            if (stored.utc && left > 0 && frame->kind == mesh::kKindData && text.size() <= kMaxRecordBytes && profile &&
                profile->ifMap()) {
                const PeerProfile author = PeerProfile::fromJson(profile->asMap());
                kept = author.identity() && MeshWire::verify(frame->envelope, *author.identity()) &&
                       _pending.size() < mesh::kQueueCapacity && admitRelayDeposit(*frame);
            }
            if (kept) {
                _deadlines[id] = _clock->now() + std::chrono::milliseconds(left);
                const bool bulk = mesh::isTrue(frame->body, "bulk");
                _pending.set(id, Pending{std::move(frame), bulk});
            }
        } catch (const std::exception &) {
            kept = false;
        }
        if (kept) continue;
        if (id.empty()) {
            // Without an id there is nothing to remove it by; it is skipped at every start.
            qCWarning(lcMesh) << "Unreadable mesh record skipped";
            continue;
        }
        try {
            auto removing = _c.pendingStore->remove(id);
            co_await std::move(removing);
        } catch (const std::exception &error) {
            qCWarning(lcMesh) << "Mesh record not removed: " << error.what();
        }
        if (token.expired()) co_return;
    }
}

} // namespace zorim
