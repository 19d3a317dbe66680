/*
 * Keeps seen keys with their expiry times in a tracked map. They are persisted as "seen|<key>"
 * records whose text is the expiry in decimal. collect compares expiry values rather than
 * pointers, and restore reads the records back.
 */
#include "groups/group_seen_keys.h"

#include <charconv>

#include "core/value.h"

namespace zorim {
namespace {

// Accepts only a decimal integer that fills the whole text; trailing characters, overflow or an
// empty text throw FormatError.
std::int64_t parseSeenExpiry(const std::string &text) {
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty()) {
        throw FormatError("Invalid group record");
    }
    return value;
}

} // namespace

// Edits the map only when at least one key has expired (expiry <= now).
void GroupSeenKeys::purgeExpired(std::int64_t now) {
    bool expired = false;
    for (const auto &[key, expiry] : keys())
        expired = expired || expiry <= now;
    if (expired) _keys.edit().eraseIf([now](const std::string &, std::int64_t expiry) { return expiry <= now; });
}

void GroupSeenKeys::trim() {
    if (keys().size() > kMaxSeen) _keys.edit().trimTo(kMaxSeen);
}

void GroupSeenKeys::collect(GroupRecordDiff &diff) const {
    if (!_keys.dirty()) return;
    // Keys new since the commit, or held with a different expiry, are upserted; committed keys
    // that are no longer held are deleted.
    for (const auto &[key, expiry] : keys()) {
        const std::int64_t *committed = _keys.committed().find(key);
        if (!committed || *committed != expiry) diff.upserts.emplace_back("seen|" + key, std::to_string(expiry));
    }
    for (const auto &[key, expiry] : _keys.committed()) {
        if (!keys().contains(key)) diff.deletes.push_back("seen|" + key);
    }
}

void GroupSeenKeys::restore(const GroupRecords &records, std::unordered_set<std::string> &adopted) {
    InsertionMap<std::int64_t> keys;
    for (const auto &[key, text] : records) {
        if (!key.starts_with("seen|")) continue;
        // substr(5) strips "seen|", leaving the stored key.
        keys.set(key.substr(5), parseSeenExpiry(text));
        adopted.insert(key);
    }
    _keys.restore(std::move(keys));
}

} // namespace zorim
