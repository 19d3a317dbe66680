#include <algorithm>
#include <set>

#include "core/log.h"
#include "core/value_json.h"
#include "groups/private_group_engine.h"
#include "session/sealed_payload.h"

// The outgoing group queue: queueing, pumps with one packet in flight per contact, receipts and re-sealing.

namespace zorim {
namespace {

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

Map postContent(const std::string &messageId, const std::string &text, const std::string &contentType) {
    Map content;
    content.append("message", messageId);
    content.append("text", text);
    content.append("contentType", contentType);
    return content;
}

Map postBody(const std::string &parcelId, const std::string &groupId, std::int64_t epoch, const std::string &author,
             const std::string &target, std::int64_t sequence, const std::string &messageId, Map sealed) {
    Map body = groupBodyHead(parcelId, "post", groupId, epoch, author);
    body.append("target", target);
    body.append("sequence", sequence);
    body.append("message", messageId);
    body.append("sealed", std::move(sealed));
    return body;
}

std::string textOr(const Map &map, std::string_view key, std::string fallback) {
    const std::string *text = textAt(map, key);
    return text ? *text : std::move(fallback);
}

} // namespace

void PrivateGroupEngine::_enqueue(const Map &packet, const std::string &groupId,
                                  const std::optional<std::string> &recipient,
                                  const std::optional<PeerProfile> &recipientProfile) {
    Map body = parseJsonObject(packet.at("body").asText(), "Invalid group packet");
    const std::string id = body.at("id").asText();
    if (_queue.contains(id)) return; // the held entry keeps its sent marks and expiry
    if (_queue.size() >= kMaxQueue) throw StateError("Group queue full");
    auto entry = std::make_shared<const GroupQueueEntry>(
        GroupQueueEntry{queueEntry(packet, groupId, recipient, recipientProfile, _expiry()), std::move(body)});
    _queueEdit().set(id, std::move(entry));
}

void PrivateGroupEngine::_dropQueued(const std::function<bool(const GroupQueueEntry &)> &pred) {
    bool any = false;
    for (const auto &[id, entry] : _queue)
        any = any || pred(*entry);
    if (any) _queueEdit().eraseIf([&pred](const std::string &, const EntryPtr &entry) { return pred(*entry); });
}

Map PrivateGroupEngine::_keptReceipt(PrivateGroup &group, const std::string &parcelId, const std::string &messageId,
                                     const std::string &target, const std::string &status) {
    Map packet =
        _signed(receiptBody(_id(), group.id(), group.epoch(), _c.profile().id(), target, parcelId, messageId, status));
    Map kept;
    kept.append("packet", packet);
    kept.append("expires", _expiry());
    // The newest receipt for a parcel replaces the earlier one ("read" after "delivered").
    _receiptsEdit().set(parcelId, std::make_shared<const Map>(std::move(kept)));
    return packet;
}

void PrivateGroupEngine::_receipt(PrivateGroup &group, const std::string &parcelId, const std::string &messageId,
                                  const std::string &target, const std::string &status) {
    _queueReceipt(_keptReceipt(group, parcelId, messageId, target, status), group.id(), parcelId, status, true);
}

void PrivateGroupEngine::_answerPost(PrivateGroup &group, const std::string &parcelId, const std::string &messageId,
                                     const std::string &target, const std::string &status) {
    // A full queue never undoes the post: the kept receipt answers the parcel's next repeat instead.
    _queueReceipt(_keptReceipt(group, parcelId, messageId, target, status), group.id(), parcelId, status, false);
}

bool PrivateGroupEngine::_queueReceipt(const Map &packet, const std::string &groupId, const std::string &parcelId,
                                       const std::string &status, bool required) {
    // One receipt per parcel waits in the queue, the newest; a "delivered" never replaces a waiting "read".
    bool readWaits = false;
    for (const auto &[key, entry] : _queue) {
        if (entry->text("kind") == "receipt" && entry->text("parcel") == parcelId) {
            readWaits = readWaits || entry->text("status") == "read";
        }
    }
    if (readWaits && status != "read") return false;
    const std::string id = parseJsonObject(packet.at("body").asText(), "Invalid group packet").at("id").asText();
    _dropQueued([&](const GroupQueueEntry &entry) {
        return entry.text("kind") == "receipt" && entry.text("parcel") == parcelId && entry.text("id") != id;
    });
    if (!required && _queue.size() >= kMaxQueue && !_queue.contains(id)) return false;
    _enqueue(packet, groupId);
    return true;
}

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

void PrivateGroupEngine::_refreshParcels(PrivateGroup &group) {
    const std::string groupId = group.id();
    const std::string ownId = _c.profile().id();
    // Invites survive an epoch change, and so does this device's own departure: an owner's queued "close"
    // must still reach the members after a late join or leave made it issue one more epoch.
    _dropQueued([&](const GroupQueueEntry &entry) {
        if (entry.json.at("group").asText() != groupId) return false;
        const std::string_view kind = entry.text("kind");
        if (kind == "invite") return false;
        if ((kind == "close" || kind == "leave") && entry.text("author") == ownId) return false;
        return true;
    });
    const std::int64_t now = _nowMs();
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
            const std::string parcelId = groupId + ":" + messageId + ":" + member;
            Map packet = _sealedPost(group, parcelId, member, *profile, message->at("sequence").asInt(), messageId,
                                     textOr(*message, "text", ""), textOr(*message, "contentType", "text"));
            _enqueue(packet, groupId);
        }
        if (changed) _editMessage(group, message).set("status", std::move(status));
    }
}

bool PrivateGroupEngine::_eligible(const GroupQueueEntry &entry, const PeerProfile &contact,
                                   const std::string &ownId) const {
    const GroupPtr *held = _groups.find(entry.json.at("group").asText());
    if (held == nullptr) return false;
    const PrivateGroup &group = **held;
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

QCoro::Task<> kickFlush(std::shared_ptr<PrivateGroupEngine> engine,
                        std::function<void(const std::exception &)> onError) {
    try {
        co_await engine->flush();
    } catch (const std::exception &error) {
        if (onError) onError(error);
    }
}

} // namespace

void PrivateGroupEngine::_kick() {
    kickFlush(shared_from_this(), _c.onError);
}

QCoro::Task<> PrivateGroupEngine::flush() {
    auto self = shared_from_this();
    if (_closed) co_return;
    Body body = [this] { _purge(); };
    co_await _change(std::move(body));
    std::vector<std::shared_ptr<detail::SharedOutcome<void>>> running;
    for (const auto &contact : _c.reachable()) {
        if (_blocked(contact.id())) continue;
        if (auto it = _pumps.find(contact.id()); it != _pumps.end()) {
            running.push_back(it->second);
            continue;
        }
        auto outcome = std::make_shared<detail::SharedOutcome<void>>();
        _pumps[contact.id()] = outcome;
        running.push_back(outcome);
        _runPump(contact, outcome);
    }
    for (const auto &outcome : running) {
        detail::SharedOutcome<void>::Awaiter done{outcome.get()};
        co_await done;
    }
}

QCoro::Task<> PrivateGroupEngine::_runPump(PeerProfile contact, std::shared_ptr<detail::SharedOutcome<void>> outcome) {
    auto self = shared_from_this();
    try {
        co_await _pumpPeer(contact);
    } catch (...) {
        // A pump's own failures are dropped: the packets stay queued for the next flush.
    }
    if (auto it = _pumps.find(contact.id()); it != _pumps.end() && it->second == outcome) _pumps.erase(it);
    outcome->finish();
}

QCoro::Task<> PrivateGroupEngine::_pumpPeer(PeerProfile contact) {
    // Revisions tried in this run: queue key to the packet signatures sent under it. A packet queued again
    // under the same key with a new signature (a re-sealed post) is a new revision.
    std::unordered_map<std::string, std::set<std::string>> tried;
    while (!_closed) {
        const auto reachable = _c.reachable();
        if (std::ranges::none_of(reachable, [&contact](const PeerProfile &p) { return sameKeys(p, contact); })) break;
        const std::string ownId = _c.profile().id();
        // Everything but posts goes first; within a rank, the oldest queued first.
        const GroupQueueEntry *chosen = nullptr;
        std::string chosenKey;
        for (const auto &[key, entry] : _queue) {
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
        tried[chosenKey].insert(packet.at("signature").asText());
        try {
            const std::string contactId = contact.id();
            Bytes bytes = toBytes(encodeJson(packet));
            co_await _c.send(contactId, std::move(bytes));
            Body body = [this, chosenKey, packet, contactId] { _markSent(chosenKey, packet, contactId); };
            co_await _change(std::move(body));
        } catch (...) {
            // Not taken: left unmarked for this contact and offered again by a later flush.
        }
    }
}

void PrivateGroupEngine::_markSent(const std::string &key, const Map &packet, const std::string &contactId) {
    const EntryPtr *held = _queue.find(key);
    if (held == nullptr || (*held)->packet() != packet) return;
    GroupQueueEntry copy = **held;
    copy.json["sent"].asMap().set(contactId, true);
    _queueEdit().set(key, std::make_shared<const GroupQueueEntry>(std::move(copy)));
}

} // namespace zorim
