/*
 * Builds signed group packets and feeds them through an outbox to each reachable contact. Receipts
 * are kept per parcel and queued. Posts are sealed separately for each member and re-sealed under
 * the group's current epoch when `_refreshParcels` runs. `flush` purges expired state inside
 * `_change`, then joins or starts one pump per reachable, unblocked contact and waits for all of
 * them. Each pump keeps picking the first eligible packet not yet marked sent to its contact,
 * sends it, and marks it sent inside `_change`. A failed send leaves the packet unmarked for a
 * later flush.
 */
#include <algorithm>
#include <set>

#include "core/log.h"
#include "core/value_json.h"
#include "groups/private_group_engine.h"
#include "session/sealed_payload.h"

// The outgoing group queue: queueing, pumps with one packet in flight per contact, receipts and re-sealing.

namespace zorim {
namespace {

// Receipt body built on the common group head; the parcel and message ids tie it to one member's
// copy of one post.
Map receiptBody(const std::string &id, const std::string &groupId, std::int64_t epoch, const std::string &author,
                const std::string &target, const std::string &parcel, const std::string &message,
                const std::string &status) {
    Map body = groupBodyHead(id, "receipt", groupId, epoch, author);
    body.append("target", target);
    body.append("parcel", parcel);
    body.append("message", message);
    body.append("status", status);
    return body;
}

// Plaintext of a post. It is JSON-encoded and sealed for a single recipient, so the text and
// content type never appear in the clear body.
Map postContent(const std::string &messageId, const std::string &text, const std::string &contentType) {
    Map content;
    content.append("message", messageId);
    content.append("text", text);
    content.append("contentType", contentType);
    return content;
}

// Clear envelope of a post: target, sequence and message id are readable by anyone holding the
// packet, while the content travels only inside `sealed`.
Map postBody(const std::string &parcelId, const std::string &groupId, std::int64_t epoch, const std::string &author,
             const std::string &target, std::int64_t sequence, const std::string &messageId, Map sealed) {
    Map body = groupBodyHead(parcelId, "post", groupId, epoch, author);
    body.append("target", target);
    body.append("sequence", sequence);
    body.append("message", messageId);
    body.append("sealed", std::move(sealed));
    return body;
}

// Returns the text stored under the key, or the fallback when `textAt` yields no text there.
std::string textOr(const Map &map, std::string_view key, std::string fallback) {
    const std::string *text = textAt(map, key);
    return text ? *text : std::move(fallback);
}

} // namespace

// Each queued packet gets the engine's current `_expiry()`.
void PrivateGroupEngine::_enqueue(const Map &packet, const std::string &groupId,
                                  const std::optional<std::string> &recipient,
                                  const std::optional<PeerProfile> &recipientProfile) {
    _outbox.enqueue(packet, groupId, recipient, recipientProfile, _expiry());
}

// Signs a fresh receipt stamped with the group's current epoch and this device as author, then
// keeps it under the parcel id before returning it.
Map PrivateGroupEngine::_keptReceipt(PrivateGroup &group, const std::string &parcelId, const std::string &messageId,
                                     const std::string &target, const std::string &status) {
    Map packet =
        _signed(receiptBody(_id(), group.id(), group.epoch(), _c.profile().id(), target, parcelId, messageId, status));
    // The newest receipt for a parcel replaces the earlier one ("read" after "delivered").
    _outbox.keepReceipt(parcelId, packet, _expiry());
    return packet;
}

// Differs from `_answerPost` only in the `true` flag passed to `queueReceipt`.
void PrivateGroupEngine::_receipt(PrivateGroup &group, const std::string &parcelId, const std::string &messageId,
                                  const std::string &target, const std::string &status) {
    _outbox.queueReceipt(_keptReceipt(group, parcelId, messageId, target, status), group.id(), parcelId, status, true,
                         _expiry());
}

void PrivateGroupEngine::_answerPost(PrivateGroup &group, const std::string &parcelId, const std::string &messageId,
                                     const std::string &target, const std::string &status) {
    // A full queue never undoes the post: the kept receipt answers the parcel's next repeat instead.
    _outbox.queueReceipt(_keptReceipt(group, parcelId, messageId, target, status), group.id(), parcelId, status, false,
                         _expiry());
}

// Requires `recipient.identity()` to be present, since it is dereferenced. The seal context binds
// group, epoch and parcel. For example, group "g1", epoch 3 and parcel "g1:m7:bob" give
// "g1:3:g1:m7:bob", so a sealed payload is tied to one epoch.
Map PrivateGroupEngine::_sealedPost(const PrivateGroup &group, const std::string &parcelId, const std::string &target,
                                    const PeerProfile &recipient, std::int64_t sequence, const std::string &messageId,
                                    const std::string &text, const std::string &contentType) const {
    const std::string groupId = group.id();
    const std::int64_t epoch = group.epoch();
    const std::string context = groupId + ":" + std::to_string(epoch) + ":" + parcelId;
    Map sealed = SealedPayload::seal(*recipient.identity(), encodeJson(postContent(messageId, text, contentType)),
                                     context, _random);
    return _signed(
        postBody(parcelId, groupId, epoch, _c.profile().id(), target, sequence, messageId, std::move(sealed)));
}

// Drops this group's queued packets except invites and this device's own close/leave. It then
// walks this device's own messages and re-seals every member entry still "pending" under the
// current epoch. An entry whose member is gone, or whose message has expired, becomes "failed"
// instead.
void PrivateGroupEngine::_refreshParcels(PrivateGroup &group) {
    const std::string groupId = group.id();
    const std::string ownId = _c.profile().id();
    // Invites survive an epoch change, and so does this device's own departure: an owner's queued "close"
    // must still reach the members after a late join or leave made it issue one more epoch.
    _outbox.drop([&](const GroupQueueEntry &entry) {
        if (entry.json.at("group").asText() != groupId) return false;
        const std::string_view kind = entry.text("kind");
        if (kind == "invite") return false;
        if ((kind == "close" || kind == "leave") && entry.text("author") == ownId) return false;
        return true;
    });
    const std::int64_t now = _nowMs();
    // Walks a copy so that `editMessage` can change `group.messages` during the loop.
    const std::vector<GroupMessage> messages = group.messages;
    for (const auto &message : messages) {
        if (textOr(*message, "author", "") != ownId) continue;
        const Value *statusValue = message->find("status");
        if (statusValue == nullptr || !statusValue->isMap()) continue;
        Map status = statusValue->asMap();
        bool changed = false;
        const std::string messageId = message->at("id").asText();
        const std::int64_t expires = message->at("expires").asInt();
        for (auto &[member, state] : status) {
            if (!state.ifText() || *state.ifText() != "pending") continue;
            const auto profile = group.member(member);
            if (!profile || now >= expires) {
                state = "failed";
                changed = true;
                continue;
            }
            // The parcel id is built only from the group, message and member, so a re-sealed copy
            // keeps the id of the first one.
            const std::string parcelId = groupId + ":" + messageId + ":" + member;
            Map packet = _sealedPost(group, parcelId, member, *profile, message->at("sequence").asInt(), messageId,
                                     textOr(*message, "text", ""), textOr(*message, "contentType", "text"));
            _enqueue(packet, groupId);
        }
        // Status is written back only when some entry turned "failed"; re-queued entries stay
        // "pending".
        if (changed) GroupLedger::editMessage(group, message).set("status", std::move(status));
    }
}

// An entry is rejected if its group is not held, or if the contact, the author or a text target is
// blocked. An unaccepted group lets out only its own departure. A text recipient must be this
// contact. After those checks, members take anything. A "membership" entry also reaches the
// contact whose keys match its stored `recipientProfile`, and an "invite" reaches any invited
// profile with matching keys.
bool PrivateGroupEngine::_eligible(const GroupQueueEntry &entry, const PeerProfile &contact,
                                   const std::string &ownId) const {
    const PrivateGroup *held = _ledger.find(entry.json.at("group").asText());
    if (held == nullptr) return false;
    const PrivateGroup &group = *held;
    const Value *target = entry.body.find("target");
    if (_blocked(contact.id()) || _blocked(std::string(entry.text("author"))) ||
        (target && target->isText() && _blocked(target->asText()))) {
        return false;
    }
    const std::string_view kind = entry.text("kind");
    if (!group.accepted) {
        // A group this device no longer takes part in only lets its own departure out.
        if (!((kind == "leave" || kind == "close") && entry.text("author") == ownId)) return false;
    }
    const Value &recipient = entry.json.at("recipient");
    // A non-text recipient does not restrict delivery; only a text recipient pins the entry to one
    // contact.
    if (recipient.isText() && recipient.asText() != contact.id()) return false;
    if (group.hasMember(contact.id())) return true;
    if (kind == "membership") {
        const Value *profile = entry.json.find("recipientProfile");
        if (profile && profile->isMap() && sameKeys(PeerProfile::fromJson(profile->asMap()), contact)) return true;
    }
    if (kind == "invite") {
        return std::ranges::any_of(group.invited, [&contact](const PeerProfile &p) { return sameKeys(p, contact); });
    }
    return false;
}

// ---------------------------------------------------------------------------------------------------------------
// Flushing and pumps

namespace {

// Holds the engine's `shared_ptr` for the whole flush. An exception goes to `onError` when one is
// set and is otherwise dropped.
QCoro::Task<> kickFlush(std::shared_ptr<PrivateGroupEngine> engine,
                        std::function<void(const std::exception &)> onError) {
    try {
        co_await engine->flush();
    } catch (const std::exception &error) {
        if (onError) onError(error);
    }
}

} // namespace

// Starts a flush without waiting for it.
void PrivateGroupEngine::_kick() {
    kickFlush(shared_from_this(), _c.onError);
}

QCoro::Task<> PrivateGroupEngine::flush() {
    auto self = shared_from_this();
    if (_closed) co_return;
    // Purging runs first, inside `_change`, so expired or blocked entries are gone before any pump
    // looks at the queue.
    Body body = [this] { _purge(); };
    co_await _change(std::move(body));
    std::vector<GroupPumps::Outcome> running;
    for (const auto &contact : _c.reachable()) {
        if (_blocked(contact.id())) continue;
        // A contact already being pumped is not started again; this flush just waits on that
        // pump's outcome too.
        if (auto outcome = _pumps.running(contact.id())) {
            running.push_back(std::move(outcome));
            continue;
        }
        auto outcome = _pumps.start(contact.id());
        running.push_back(outcome);
        _runPump(contact, outcome);
    }
    // `flush` completes only after every pump it started or joined has finished.
    for (const auto &outcome : running) {
        detail::SharedOutcome<void>::Awaiter done{outcome.get()};
        co_await done;
    }
}

// `finish` always runs with the outcome that `start` returned, whether the pump ended normally or
// threw.
QCoro::Task<> PrivateGroupEngine::_runPump(PeerProfile contact, GroupPumps::Outcome outcome) {
    auto self = shared_from_this();
    try {
        co_await _pumpPeer(contact);
    } catch (...) {
        // A pump's own failures are dropped: the packets stay queued for the next flush.
    }
    _pumps.finish(contact.id(), outcome);
}

QCoro::Task<> PrivateGroupEngine::_pumpPeer(PeerProfile contact) {
    // Revisions tried in this run: queue key to the packet signatures sent under it. A packet queued again
    // under the same key with a new signature (a re-sealed post) is a new revision.
    std::unordered_map<std::string, std::set<std::string>> tried;
    // The loop ends when the engine closes, when the contact (compared by keys) is no longer
    // reachable, or when no packet is left to choose.
    while (!_closed) {
        const auto reachable = _c.reachable();
        if (std::ranges::none_of(reachable, [&contact](const PeerProfile &p) { return sameKeys(p, contact); })) break;
        const std::string ownId = _c.profile().id();
        // Everything but posts goes first; within a rank, the oldest queued first.
        const GroupQueueEntry *chosen = nullptr;
        std::string chosenKey;
        // Picks the first eligible non-post at once, or else keeps the first eligible post. For
        // example, a queue of [post A, receipt B, post C] sends B first, then A, then C.
        for (const auto &[key, entry] : _outbox.queue()) {
            const Value *mark = entry->json.at("sent").asMap().find(contact.id());
            if (mark && mark->ifBool() && *mark->ifBool()) continue;
            if (auto it = tried.find(key);
                it != tried.end() && it->second.contains(entry->packet().at("signature").asText())) {
                continue;
            }
            if (!_eligible(*entry, contact, ownId)) continue;
            const bool post = entry->text("kind") == "post";
            if (chosen == nullptr || (!post && chosen->text("kind") == "post")) {
                chosen = entry.get();
                chosenKey = key;
                if (!post) break;
            }
        }
        if (chosen == nullptr) break;
        const Map packet = chosen->packet();
        // The signature is recorded before sending, so a failed send also counts as tried and the
        // loop moves on instead of retrying it in this run.
        tried[chosenKey].insert(packet.at("signature").asText());
        try {
            const std::string contactId = contact.id();
            Bytes bytes = toBytes(encodeJson(packet));
            co_await _c.send(contactId, std::move(bytes));
            // The lambda captures copies because it runs later, inside `_change`, after the send
            // succeeded.
            Body body = [this, chosenKey, packet, contactId] { _outbox.markSent(chosenKey, packet, contactId); };
            co_await _change(std::move(body));
        } catch (...) {
            // Not taken: left unmarked for this contact and offered again by a later flush.
        }
    }
}

} // namespace zorim
