#include "mesh/area_flag.h"

#include <QTimer>
#include <coroutine>
#include <unordered_set>

#include "core/crypto.h"
#include "core/errors.h"

namespace zorim {

namespace {

constexpr std::string_view kWorkLabel = "zorim/area-flag/v4:";
constexpr std::int64_t kYieldMask = 1023; // yield after every nonce whose low ten bits are all ones

// Resumes the coroutine from the event loop, so that other work runs in between.
struct YieldToEventLoop {
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle) const {
        QTimer::singleShot(0, [handle]() { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

bool workHolds(const std::string &prefix, std::int64_t nonce) {
    const std::string input = prefix + std::to_string(nonce);
    return crypto::sha256(asBytes(input)).data()[0] == 0;
}

std::string workPrefix(const std::string &postId, const std::string &flaggerId) {
    std::string prefix(kWorkLabel);
    prefix.append(postId).append(":").append(flaggerId).append(":");
    return prefix;
}

} // namespace

bool AreaFlag::validWork(const std::string &postId, const std::string &flaggerId, std::int64_t nonce) {
    return nonce >= 0 && workHolds(workPrefix(postId, flaggerId), nonce);
}

QCoro::Task<std::int64_t> AreaFlag::mine(std::string postId, std::string flaggerId, std::chrono::microseconds bound) {
    // Real time, not the router's clock: the bound limits work done on this processor.
    const auto start = std::chrono::steady_clock::now();
    const std::string prefix = workPrefix(postId, flaggerId);
    for (std::int64_t nonce = 0; std::chrono::steady_clock::now() - start < bound; ++nonce) {
        if (workHolds(prefix, nonce)) co_return nonce;
        if ((nonce & kYieldMask) == kYieldMask) co_await YieldToEventLoop{};
    }
    throw StateError("Flag proof unavailable");
}

bool AreaFlagPolicy::flagged(const AreaPost &post, const std::vector<AreaFlag> &flags,
                             const std::set<std::string> &activeLinkIds, TimePoint now,
                             const std::function<bool(const PeerProfile &)> &verifiedContact) const {
    std::unordered_set<std::string> flaggers;
    std::unordered_set<std::string> links;
    for (const AreaFlag &flag : flags) {
        if (flag.ack != post.id || flag.localDeadline <= now) continue;
        if (verifiedContact && verifiedContact(flag.profile)) return true;
        // One flagger counts once, over the first active link its flag came by.
        if (activeLinkIds.contains(flag.linkId) && flaggers.insert(flag.profile.id()).second) {
            links.insert(flag.linkId);
        }
    }
    const auto count = static_cast<double>(links.size());
    return links.size() >= static_cast<std::size_t>(minimumLinks) &&
           count >= linkFraction * static_cast<double>(activeLinkIds.size());
}

} // namespace zorim
