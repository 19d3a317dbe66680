/*
 * Holds the outgoing group packet queue and the kept receipts as two tracked maps of immutable
 * shared entries, each with a live and a committed state. A change replaces a whole entry rather
 * than altering it. Removals reach edit() only when something matches. collect can therefore find
 * changed entries by pointer identity and encode only those, as "queue|<id>" and
 * "receipt|<parcel>" records. markCommitted makes the live state the committed one, rollback
 * discards it, and restore rebuilds both maps from stored records.
 */
#include "groups/group_outbox.h"

#include "core/value_json.h"

namespace zorim {

const std::string *textAt(const Map &map, std::string_view key) {
    const Value *value = map.find(key);
    return value ? value->ifText() : nullptr;
}

std::string_view GroupQueueEntry::text(std::string_view key) const {
    const std::string *text = textAt(body, key);
    return text ? std::string_view(*text) : std::string_view();
}

namespace {

// Builds the stored form with its fields in a fixed order. A missing recipient is written as null,
// "recipientProfile" appears only when given, and "sent" starts empty.
Map queueEntry(const Map &packet, const std::string &groupId, const std::optional<std::string> &recipient,
               const std::optional<PeerProfile> &recipientProfile, std::int64_t expires) {
    Map entry;
    entry.reserve(6);
    entry.append("packet", packet);
    entry.append("group", groupId);
    entry.append("recipient", recipient ? Value(*recipient) : Value());
    if (recipientProfile) entry.append("recipientProfile", recipientProfile->toJson());
    entry.append("expires", expires);
    entry.append("sent", Map());
    return entry;
}

} // namespace

void GroupOutbox::enqueue(const Map &packet, const std::string &groupId, const std::optional<std::string> &recipient,
                          const std::optional<PeerProfile> &recipientProfile, std::int64_t expires) {
    // The packet's "body" text is parsed once and kept with the entry; its "id" becomes the queue
    // key.
    Map body = parseJsonObject(packet.at("body").asText(), "Invalid group packet");
    const std::string id = body.at("id").asText();
    if (queue().contains(id)) return; // the held entry keeps its sent marks and expiry
    // This check comes after the duplicate test, so queuing an id that is already held never fails
    // on a full queue.
    if (queue().size() >= kMaxQueue) throw StateError("Group queue full");
    auto entry = std::make_shared<const GroupQueueEntry>(
        GroupQueueEntry{queueEntry(packet, groupId, recipient, recipientProfile, expires), std::move(body)});
    _queue.edit().set(id, std::move(entry));
}

// A first pass looks for any match, so a drop that matches nothing never calls edit() on the
// queue.
void GroupOutbox::drop(const std::function<bool(const GroupQueueEntry &)> &pred) {
    bool any = false;
    for (const auto &[id, entry] : queue())
        any = any || pred(*entry);
    if (any) _queue.edit().eraseIf([&pred](const std::string &, const EntryPtr &entry) { return pred(*entry); });
}

void GroupOutbox::dropGroup(const std::string &groupId) {
    drop([&groupId](const GroupQueueEntry &entry) { return entry.json.at("group").asText() == groupId; });
}

void GroupOutbox::erase(const std::string &key) {
    if (queue().contains(key)) _queue.edit().erase(key);
}

// The held entry is const and shared with the committed state, so a copy with "sent"[contactId]
// set to true replaces it. No entry, or a different packet under the key (compared by value),
// leaves everything unchanged.
void GroupOutbox::markSent(const std::string &key, const Map &packet, const std::string &contactId) {
    const EntryPtr *held = queue().find(key);
    if (held == nullptr || (*held)->packet() != packet) return;
    GroupQueueEntry copy = **held;
    copy.json["sent"].asMap().set(contactId, true);
    _queue.edit().set(key, std::make_shared<const GroupQueueEntry>(std::move(copy)));
}

void GroupOutbox::keepReceipt(const std::string &parcelId, const Map &packet, std::int64_t expires) {
    Map kept;
    kept.append("packet", packet);
    kept.append("expires", expires);
    _receipts.edit().set(parcelId, std::make_shared<const Map>(std::move(kept)));
}

// Example: while a "read" receipt for parcel P waits, a "delivered" for P returns false and leaves
// the queue as it is, whereas a newer "read" replaces the waiting one. Other receipts for the
// parcel are dropped before the size check, so the new one can use the room they free. An id
// already queued passes that check, and enqueue then keeps the held entry.
bool GroupOutbox::queueReceipt(const Map &packet, const std::string &groupId, const std::string &parcelId,
                               const std::string &status, bool required, std::int64_t expires) {
    bool readWaits = false;
    for (const auto &[key, entry] : queue()) {
        if (entry->text("kind") == "receipt" && entry->text("parcel") == parcelId) {
            readWaits = readWaits || entry->text("status") == "read";
        }
    }
    if (readWaits && status != "read") return false;
    const std::string id = parseJsonObject(packet.at("body").asText(), "Invalid group packet").at("id").asText();
    drop([&](const GroupQueueEntry &entry) {
        return entry.text("kind") == "receipt" && entry.text("parcel") == parcelId && entry.text("id") != id;
    });
    if (!required && !queue().contains(id) && !fits(1)) return false;
    enqueue(packet, groupId, std::nullopt, std::nullopt, expires);
    return true;
}

void GroupOutbox::clearReceipts() {
    if (!receipts().empty()) _receipts.edit().clear();
}

void GroupOutbox::purgeQueue(std::int64_t now, const std::function<bool(const std::string &)> &blocked) {
    drop([&](const GroupQueueEntry &entry) {
        // A "target" is checked against blocked only when it is a text.
        const Value *target = entry.body.find("target");
        return entry.json.at("expires").asInt() <= now || blocked(std::string(entry.text("author"))) ||
               (target && target->isText() && blocked(target->asText()));
    });
}

void GroupOutbox::purgeReceipts(std::int64_t now) {
    // Uses the same two-pass pattern as drop: receipts are edited only when at least one has
    // "expires" <= now.
    bool expired = false;
    for (const auto &[id, receipt] : receipts())
        expired = expired || receipt->at("expires").asInt() <= now;
    if (expired) {
        _receipts.edit().eraseIf(
            [now](const std::string &, const ReceiptPtr &r) { return r->at("expires").asInt() <= now; });
    }
}

void GroupOutbox::trimReceipts() {
    if (receipts().size() > kMaxReceipts) _receipts.edit().trimTo(kMaxReceipts);
}

void GroupOutbox::rollback() {
    _queue.rollback();
    _receipts.rollback();
}

void GroupOutbox::collect(GroupRecordDiff &diff) const {
    // Unchanged entries are the very objects committed last time; only new or replaced ones are encoded.
    if (_queue.dirty()) {
        // An entry missing from the committed map, or held under a different pointer, is encoded.
        // Committed ids absent from the live queue become deletes.
        for (const auto &[id, entry] : queue()) {
            const EntryPtr *committed = _queue.committed().find(id);
            if (!committed || *committed != entry) _texts.upsertIfChanged(diff, "queue|" + id, encodeJson(entry->json));
        }
        for (const auto &[id, entry] : _queue.committed()) {
            if (!queue().contains(id)) diff.deletes.push_back("queue|" + id);
        }
    }
    if (_receipts.dirty()) {
        for (const auto &[id, receipt] : receipts()) {
            const ReceiptPtr *committed = _receipts.committed().find(id);
            if (!committed || *committed != receipt)
                _texts.upsertIfChanged(diff, "receipt|" + id, encodeJson(*receipt));
        }
        for (const auto &[id, receipt] : _receipts.committed()) {
            if (!receipts().contains(id)) diff.deletes.push_back("receipt|" + id);
        }
    }
}

void GroupOutbox::markCommitted(const GroupRecordDiff &diff) {
    _texts.markCommitted(diff, {"queue|", "receipt|"});
    _queue.markCommitted();
    _receipts.markCommitted();
}

// Builds fresh maps and hands them to the tracked maps. Only "queue|" and "receipt|" keys are
// read, recorded as committed texts and adopted. A malformed record throws FormatError "Invalid
// group record".
void GroupOutbox::restore(const GroupRecords &records, std::unordered_set<std::string> &adopted) {
    InsertionMap<EntryPtr> queue;
    InsertionMap<ReceiptPtr> receipts;
    _texts.clear();
    for (const auto &[key, text] : records) {
        // Everything after the kind belongs to the id: packet ids may themselves hold "|".
        if (key.starts_with("queue|")) {
            Map json = parseJsonObject(text, "Invalid group record");
            Map body = parseJsonObject(json.at("packet").asMap().at("body").asText(), "Invalid group record");
            // substr(6) strips "queue|", leaving the packet id.
            queue.set(key.substr(6),
                      std::make_shared<const GroupQueueEntry>(GroupQueueEntry{std::move(json), std::move(body)}));
        } else if (key.starts_with("receipt|")) {
            // substr(8) strips "receipt|", leaving the parcel id.
            receipts.set(key.substr(8), std::make_shared<const Map>(parseJsonObject(text, "Invalid group record")));
        } else {
            continue;
        }
        _texts.set(key, text);
        adopted.insert(key);
    }
    _queue.restore(std::move(queue));
    _receipts.restore(std::move(receipts));
}

} // namespace zorim
