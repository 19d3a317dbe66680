/*
 * Runs the engine's lifecycle and its change transactions. `start` loads the stored records and
 * hands them to the ledger, outbox and seen keys, then checks limits and manifests before purging
 * inside a first change. Each `_change` runs under a serial lock: it applies a body, gathers the
 * roles' changed records into one diff and writes it in one store commit. On any failure it rolls
 * every role back and rethrows.
 */
#include "groups/private_group_engine.h"

#include <algorithm>

#include "core/encoding.h"
#include "core/log.h"
#include "core/value_json.h"

namespace zorim {

PrivateGroupEngine::PrivateGroupEngine(Collaborators collaborators, crypto::RandomSource &random)
    : _c(std::move(collaborators)), _random(random) {}

std::vector<PrivateGroup> PrivateGroupEngine::groups() const {
    std::vector<PrivateGroup> out;
    out.reserve(_ledger.groups().size());
    for (const auto &[id, group] : _ledger.groups())
        out.push_back(*group);
    return out;
}

const PrivateGroup *PrivateGroupEngine::group(const std::string &id) const {
    return _ledger.find(id);
}

bool PrivateGroupEngine::sameKeys(const PeerProfile &a, const PeerProfile &b) {
    if (a.id() != b.id()) return false;
    auto keyOf = [](const PeerProfile &p, std::string_view name) -> const std::string * {
        return p.identity() ? textAt(*p.identity(), name) : nullptr;
    };
    for (std::string_view name : {std::string_view("signing"), std::string_view("recipient")}) {
        const std::string *x = keyOf(a, name);
        const std::string *y = keyOf(b, name);
        // A key missing on both sides counts as equal. A key missing on only one side, or two
        // different texts, does not.
        if ((x == nullptr) != (y == nullptr) || (x && *x != *y)) return false;
    }
    return true;
}

std::string PrivateGroupEngine::_id() {
    // 18 random bytes encode to exactly 24 base64url characters, since 18 is a multiple of 3.
    return base64UrlEncode(_random.bytes(kIdBytes));
}

std::int64_t PrivateGroupEngine::_nowMs() const {
    return epochMillis(_c.clock());
}

bool PrivateGroupEngine::_blocked(const std::string &id) const {
    return _c.isBlocked && _c.isBlocked(id);
}

bool PrivateGroupEngine::takesPlace(const PrivateGroup &group, const std::string &ownId) {
    // A group whose manifest never listed this device cannot hold a message of it; once turned away it only
    // waits for its "leave" to go out, so a contact's invitations cannot use up the places for good.
    return !group.declined || group.hasMember(ownId);
}

std::size_t PrivateGroupEngine::_placesTaken(const std::string &ownId) const {
    return static_cast<std::size_t>(std::ranges::count_if(
        _ledger.groups(), [&ownId](const auto &entry) { return takesPlace(*entry.second, ownId); }));
}

// ---------------------------------------------------------------------------------------------------------------
// Lifecycle

QCoro::Task<> PrivateGroupEngine::start() {
    // Holding `self` keeps the engine alive across the awaits below.
    auto self = shared_from_this();
    GroupRecords records = co_await _c.store->load();
    _restoreRecords(records);
    _checkRestored();
    Body body = [this] { _purge(); };
    co_await _change(std::move(body));
}

QCoro::Task<> PrivateGroupEngine::close() {
    auto self = shared_from_this();
    // Taking the chain lock waits for every change queued before. `_closed` is set while the lock
    // is held, so every later change sees it.
    auto guard = co_await _changeChain.lock();
    _closed = true;
}

void PrivateGroupEngine::_checkRestored() const {
    const PeerProfile own = _c.profile();
    // Counts only groups that take a place, so declined invitations whose manifest never listed
    // this device do not count against the 32.
    if (_placesTaken(own.id()) > kMaxGroups || _outbox.queue().size() > kMaxQueue) {
        throw FormatError("Group storage limits exceeded");
    }
    for (const auto &[id, group] : _ledger.groups()) {
        // Called for its checks only; the group it returns is discarded.
        verifyManifest(group->manifest, group->signature);
        const auto member = group->member(own.id());
        // A manifest that lists this device's id with keys other than the current profile's stops
        // the start.
        if (member && !sameKeys(*member, own)) throw FormatError("Group identity unavailable");
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Change transactions

QCoro::Task<> PrivateGroupEngine::_change(Body body) {
    auto self = shared_from_this();
    auto guard = co_await _changeChain.lock();
    if (_closed) throw StateError("Group engine closed");
    _ledger.begin();
    std::exception_ptr failure;
    bool wrote = false;
    try {
        body();
        GroupRecordDiff diff;
        _ledger.collect(diff);
        _outbox.collect(diff);
        _seen.collect(diff);
        _ledger.collectStrays(diff);
        wrote = !diff.empty();
        // A change that altered nothing skips the store and later fires no `changed` notice.
        if (wrote) co_await _c.store->commit(diff.upserts, diff.deletes);
        // Roles take their new state as committed only after the store write succeeded. A throwing
        // commit leaves them dirty for the rollback below.
        _ledger.markCommitted(diff);
        _outbox.markCommitted(diff);
        _seen.markCommitted();
    } catch (...) {
        failure = std::current_exception();
    }
    _ledger.end();
    if (failure) {
        _ledger.rollback();
        _outbox.rollback();
        _seen.rollback();
        std::rethrow_exception(failure);
    }
    // The chain lock is still held here, so `changed` runs before the next queued change starts.
    // Its failure goes to `onError` and does not undo the committed change.
    if (wrote && _c.changed) {
        try {
            _c.changed();
        } catch (const std::exception &error) {
            if (_c.onError) _c.onError(error);
        }
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Stored records

void PrivateGroupEngine::_restoreRecords(const GroupRecords &records) {
    std::unordered_set<std::string> adopted;
    // The three roles fill `adopted` in turn, and `keepStrays` then gets all the records together
    // with those adopted keys.
    _ledger.restore(records, adopted);
    _outbox.restore(records, adopted);
    _seen.restore(records, adopted);
    _ledger.keepStrays(records, adopted);
}

} // namespace zorim
