#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "core/value.h"
#include "groups/group_tracked_map.h"
#include "identity/peer_profile.h"

namespace zorim {

/// The text at `key` of `map`, or null when it is absent or not a text.
const std::string *textAt(const Map &map, std::string_view key);

/// One packet waiting in the outgoing group queue: its stored map and its decoded body.
struct GroupQueueEntry {
    /// {"packet", "group", "recipient", "recipientProfile" (membership only), "expires", "sent"}.
    Map json;
    /// The packet's body, decoded once.
    Map body;

    const Map &packet() const { return json.at("packet").asMap(); }
    /// A text field of the body, or "" when absent or not a text.
    std::string_view text(std::string_view key) const;
};

/// The outgoing group packets and the receipts kept to answer repeated posts, each with its committed copy.
/// Entries are never changed in place: an edit puts a new entry in place of the old one.
class GroupOutbox {
public:
    using EntryPtr = std::shared_ptr<const GroupQueueEntry>;
    using ReceiptPtr = std::shared_ptr<const Map>;

    static constexpr std::size_t kMaxQueue = 512;
    static constexpr std::size_t kMaxReceipts = 2048;

    const InsertionMap<EntryPtr> &queue() const { return _queue.live(); }
    const InsertionMap<ReceiptPtr> &receipts() const { return _receipts.live(); }

    /// Queues a packet under its body's "id"; an id already queued keeps its entry. "Group queue full".
    void enqueue(const Map &packet, const std::string &groupId, const std::optional<std::string> &recipient,
                 const std::optional<PeerProfile> &recipientProfile, std::int64_t expires);
    /// Whether `count` more entries fit.
    bool fits(std::size_t count) const { return queue().size() + count <= kMaxQueue; }
    void drop(const std::function<bool(const GroupQueueEntry &)> &pred);
    void dropGroup(const std::string &groupId);
    /// Drops the entry under `key`: its parcel has arrived.
    void erase(const std::string &key);
    /// Marks the entry under `key` taken by `contactId`, if it still holds this very packet.
    void markSent(const std::string &key, const Map &packet, const std::string &contactId);

    /// Keeps a receipt under its parcel id, replacing an earlier one.
    void keepReceipt(const std::string &parcelId, const Map &packet, std::int64_t expires);
    /// Queues a receipt so that one per parcel waits, the newest; a "delivered" never replaces a waiting "read".
    /// When not `required`, a full queue leaves it out instead of failing. Whether it was queued.
    bool queueReceipt(const Map &packet, const std::string &groupId, const std::string &parcelId,
                      const std::string &status, bool required, std::int64_t expires);
    void clearReceipts();

    /// Drops the entries that expired by `now` or whose author or target is blocked.
    void purgeQueue(std::int64_t now, const std::function<bool(const std::string &)> &blocked);
    /// Drops the receipts that expired by `now`.
    void purgeReceipts(std::int64_t now);
    /// Keeps the newest 2048 receipts.
    void trimReceipts();

    void rollback();
    /// Adds the changed "queue|" and "receipt|" records to `diff`.
    void collect(GroupRecordDiff &diff) const;
    void markCommitted(const GroupRecordDiff &diff);
    /// Takes the "queue|" and "receipt|" records as committed; adds their keys to `adopted`.
    void restore(const GroupRecords &records, std::unordered_set<std::string> &adopted);

private:
    TrackedMap<EntryPtr> _queue;
    TrackedMap<ReceiptPtr> _receipts;
    CommittedTexts _texts;
};

} // namespace zorim
