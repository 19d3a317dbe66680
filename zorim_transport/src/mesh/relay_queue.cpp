/*
 * Holds relay packets in insertion order, their sender deposits, a count of strangers' deposits
 * and the retry backoff per packet id. `admit` enforces the strangers' total and the per-sender
 * quota. `forget` clears every table for an id. `scheduleRetry` and `due` space out repeated
 * floods. `unroutedStrangers` marks deposits whose recipient gained a route and lists the rest
 * once they are old.
 */
#include "mesh/relay_queue.h"

#include <algorithm>

#include "mesh/mesh_limits.h"

namespace zorim::mesh {

namespace {

constexpr int kMaxBackoffSteps = 6;
constexpr auto kMaxRetryInterval = std::chrono::seconds(60);
constexpr std::uint32_t kRetryJitterMs = 250;
constexpr int kStrangerQuota = 2;
constexpr int kContactQuota = 5;
constexpr std::size_t kStrangerDepositLimit = 256;
/// A stranger's packet whose recipient has had no route here for this long since it came is let go.
constexpr auto kUnroutedStrangerLimit = std::chrono::minutes(5);

} // namespace

bool RelayQueue::hasRoomFor(bool bulk) const {
    // A bulk packet is refused once the queue holds `kBulkQueueLimit` entries, even below full
    // capacity.
    return _pending.size() < kQueueCapacity && !(bulk && _pending.size() >= kBulkQueueLimit);
}

bool RelayQueue::admit(const std::string &packetId, RelayDeposit deposit, const RouteCheck &hasRoute) {
    // The strangers' cap of 256 applies to short-lived deposits as well, which skip only the
    // per-sender quota.
    if (!deposit.contact && _strangerDeposits >= kStrangerDepositLimit) return false;
    if (!deposit.shortLived) {
        // A stranger's packets for recipients out of reach here do not hold its quota: they would hold
        // it for their whole lifetime while the sender's packets to recipients in reach are refused.
        int held = 0;
        // Counts only this sender's deposits that are not short-lived. A contact's deposits always
        // count; a stranger's count only while its recipient has a route.
        for (const auto &[id, other] : _deposits) {
            if (other.sender != deposit.sender || other.shortLived) continue;
            if (other.contact || hasRoute(other.recipient)) ++held;
        }
        // Contacts get 5, strangers 2: a stranger holding two routed packets is refused a third.
        if (held >= (deposit.contact ? kContactQuota : kStrangerQuota)) return false;
    }
    if (!deposit.contact) ++_strangerDeposits;
    _deposits[packetId] = std::move(deposit);
    return true;
}

void RelayQueue::dropDeposit(const std::string &packetId) {
    auto it = _deposits.find(packetId);
    if (it == _deposits.end()) return;
    // Decrements only for stranger deposits, matching the increment in `admit`.
    if (!it->second.contact) --_strangerDeposits;
    _deposits.erase(it);
}

void RelayQueue::forget(const std::string &packetId) {
    _pending.erase(packetId);
    dropDeposit(packetId);
    _attempts.erase(packetId);
    _nextRetry.erase(packetId);
}

void RelayQueue::scheduleRetry(const std::string &packetId, TimePoint now, std::uint32_t jitterMs) {
    int &attempts = _attempts[packetId];
    // Clamping keeps the shift at 6 or less. Attempts 0, 1, 2 wait 1, 2 and 4 s. From attempt 6
    // on, 64 s is capped to 60 s. Jitter modulo 250 adds 0 to 249 ms.
    const int n = std::clamp(attempts, 0, kMaxBackoffSteps);
    attempts = n + 1;
    const auto interval = std::min<Micros>(std::chrono::seconds(1 << n), kMaxRetryInterval);
    _nextRetry[packetId] = now + interval + std::chrono::milliseconds(jitterMs % kRetryJitterMs);
}

bool RelayQueue::due(const std::string &packetId, TimePoint now) const {
    auto due = _nextRetry.find(packetId);
    // A packet never scheduled is due at once.
    return due == _nextRetry.end() || now >= due->second;
}

// Two passes keep insertion order within each group: interactive first, bulk last.
std::vector<FramePtr> RelayQueue::retryOrder() const {
    std::vector<FramePtr> frames;
    frames.reserve(_pending.size());
    for (const auto &[id, pending] : _pending) {
        if (!pending.bulk) frames.push_back(pending.frame);
    }
    for (const auto &[id, pending] : _pending) {
        if (pending.bulk) frames.push_back(pending.frame);
    }
    return frames;
}

std::vector<std::string> RelayQueue::unroutedStrangers(TimePoint now, const RouteCheck &hasRoute) {
    std::vector<std::string> unrouted;
    for (auto &[packetId, deposit] : _deposits) {
        if (deposit.contact) continue;
        // `routed` sticks: once a route has been seen, the deposit is never listed here again.
        // Otherwise it is listed after 5 minutes.
        deposit.routed = deposit.routed || hasRoute(deposit.recipient);
        if (!deposit.routed && now - deposit.admitted >= kUnroutedStrangerLimit) unrouted.push_back(packetId);
    }
    return unrouted;
}

} // namespace zorim::mesh
