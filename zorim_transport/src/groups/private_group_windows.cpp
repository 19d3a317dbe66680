/*
 * Keeps a replay window for each author: the highest sequence seen, plus a bitset stored as
 * lower-case hex, where bit k marks sequence maximum−k. `recordSequence` accepts a sequence once
 * and rejects repeats and anything older than `kWindowBits` below the maximum. `_purge` expires
 * queue entries, dismissed groups, seen ids and receipts, turns pending post entries "failed" when
 * expired or blocked, then trims caches and prunes rates. `_dropDismissed` erases a group this
 * device no longer takes part in once none of its packets waits.
 */
#include <algorithm>
#include <bitset>

#include "groups/private_group_engine.h"

// Replay windows of post sequences and the purge of expired state.

namespace zorim {
namespace {

using WindowBits = std::bitset<PrivateGroupEngine::kWindowBits>;

// Upper- and lower-case hex are both accepted; any other character is a format error.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw FormatError("Invalid group record");
}

// The last character is the lowest nibble. For example, "5" sets bits 0 and 2. Zero digits set
// nothing, so leading zeros never overflow, but a set bit beyond the window size is a format
// error.
WindowBits parseBits(const std::string &hex) {
    WindowBits bits;
    std::size_t position = 0;
    for (auto it = hex.rbegin(); it != hex.rend(); ++it, position += 4) {
        const int digit = hexDigit(*it);
        for (int b = 0; b < 4; ++b) {
            if ((digit >> b) & 1) {
                if (position + b >= bits.size()) throw FormatError("Invalid group record");
                bits.set(position + b);
            }
        }
    }
    return bits;
}

// Inverse of `parseBits`. It emits the low nibble first, strips trailing zeros (the high-order
// ones) but keeps one digit, then reverses. Bits 0 and 2 give "5", and an empty set gives "0".
std::string formatBits(const WindowBits &bits) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string hex;
    for (std::size_t position = 0; position < bits.size(); position += 4) {
        int digit = 0;
        for (int b = 0; b < 4; ++b)
            digit |= bits.test(position + b) ? (1 << b) : 0;
        hex.push_back(digits[digit]);
    }
    while (hex.size() > 1 && hex.back() == '0')
        hex.pop_back();
    return {hex.rbegin(), hex.rend()};
}

Map windowMap(std::int64_t maximum, const WindowBits &bits) {
    Map window;
    window.append("maximum", maximum);
    window.append("bits", formatBits(bits));
    return window;
}

} // namespace

// Throws for a sequence outside 1..`kMaxSequence` and returns false for a repeat or one too old.
// For example, with maximum 10, sequence 8 gives k=2, sets bit 2 and is accepted; 8 again is a
// repeat. Sequence 13 shifts by 3, so the old bit 0 (10) moves to bit 3 and 13 becomes the
// maximum. With no window yet the maximum is 0, so the first sequence is always accepted.
bool PrivateGroupEngine::recordSequence(PrivateGroup &group, const std::string &author, std::int64_t sequence) {
    if (sequence < 1 || sequence > kMaxSequence) throw FormatError("Invalid group sequence");
    std::int64_t maximum = 0;
    WindowBits bits;
    if (const Value *window = group.replayWindows.find(author); window && window->isMap()) {
        if (const Value *m = window->asMap().find("maximum")) maximum = m->asInt();
        if (const Value *b = window->asMap().find("bits")) bits = parseBits(b->asText());
    }
    const std::int64_t d = sequence - maximum;
    if (d <= 0) {
        const std::int64_t k = -d;
        if (k >= static_cast<std::int64_t>(kWindowBits)) return false; // older than the window
        if (bits.test(static_cast<std::size_t>(k))) return false;      // a repeat
        bits.set(static_cast<std::size_t>(k));
    } else {
        if (d < static_cast<std::int64_t>(kWindowBits)) {
            bits <<= static_cast<std::size_t>(d);
            bits.set(0);
        } else {
            // A jump of a whole window or more forgets every older sequence.
            bits.reset();
            bits.set(0);
        }
        maximum = sequence;
    }
    // Only an accepted sequence rewrites the window; a rejected call leaves the group untouched.
    group.replayWindows.set(author, windowMap(maximum, bits));
    return true;
}

void PrivateGroupEngine::_purge() {
    const std::int64_t now = _nowMs();
    auto blocked = [this](const std::string &id) { return _blocked(id); };
    _outbox.purgeQueue(now, blocked);
    _dropDismissed();
    _seen.purgeExpired(now);
    _outbox.purgeReceipts(now);

    // Pending member entries of posts that expired or whose member is now blocked turn "failed".
    std::vector<std::string> groupIds;
    // Ids are gathered and messages copied first, so `_editGroup` and `editMessage` can change the
    // ledger during the loops.
    for (const auto &[id, group] : _ledger.groups())
        groupIds.push_back(id);
    for (const auto &groupId : groupIds) {
        const std::vector<GroupMessage> messages = _ledger.find(groupId)->messages;
        for (const auto &message : messages) {
            const Value *statusValue = message->find("status");
            if (statusValue == nullptr || !statusValue->isMap()) continue;
            const Value *expires = message->find("expires");
            // A message without an integer "expires" never counts as expired here.
            const bool expired = expires && expires->isInt() && now >= expires->asInt();
            Map status = statusValue->asMap();
            bool changed = false;
            for (auto &[member, state] : status) {
                if (state.ifText() && *state.ifText() == "pending" && (expired || _blocked(member))) {
                    state = "failed";
                    changed = true;
                }
            }
            if (changed) GroupLedger::editMessage(*_editGroup(groupId), message).set("status", std::move(status));
        }
    }

    _seen.trim();
    _outbox.trimReceipts();
    _rates.prune(_c.clock());
}

// A group this device does not take part in stays held while any of its packets waits. A packet
// without a text recipient always waits. A packet with one waits until it is marked sent to that
// recipient. Ids are collected before erasing so the loop over groups is not disturbed.
void PrivateGroupEngine::_dropDismissed() {
    // A turned-away invitation stays held only while its own "leave" still has to reach the owner: a queued
    // packet goes out only while its group is held.
    const std::string ownId = _c.profile().id();
    std::vector<std::string> done;
    for (const auto &[id, group] : _ledger.groups()) {
        if (takesPlace(*group, ownId)) continue;
        const std::string &groupId = id; // clang 14 cannot capture a structured binding
        const bool waiting = std::ranges::any_of(_outbox.queue(), [&groupId](const auto &queued) {
            const Map &json = queued.second->json;
            if (json.at("group").asText() != groupId) return false;
            const Value &recipient = json.at("recipient");
            if (!recipient.isText()) return true;
            const Value *mark = json.at("sent").asMap().find(recipient.asText());
            return !(mark && mark->ifBool() && *mark->ifBool());
        });
        if (!waiting) done.push_back(groupId);
    }
    for (const auto &id : done) {
        _ledger.erase(id);
        _outbox.dropGroup(id);
    }
}

} // namespace zorim
