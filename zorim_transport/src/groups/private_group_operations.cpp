/*
 * Runs each group action the user starts: create, accept or decline, post, leave or close, mark
 * read, and clear history. Each public coroutine holds a shared pointer to the engine, wraps its
 * synchronous `_...Body` in a `Body` lambda and awaits `_change` with it. All except
 * `clearHistory` then call `_kick`. Results leave the lambda through shared pointers, because the
 * lambda runs inside `_change`. The packets built here use the id formats that the receive
 * pipeline checks. Posts use parcel ids of the form `group:message:recipient`, and message ids
 * start with the author's identity id and ":".
 */
#include <algorithm>

#include "core/value_json.h"
#include "groups/private_group_engine.h"

// What the user does with groups: create, decide, post, leave or close, mark read, clear the history.

namespace zorim {
namespace {

// The manifest starts at epoch 1 and lists only the owner, so invitees become members only after
// they join. `_receiveInvite` rejects any invite whose manifest lists more than one member.
Map newManifest(const std::string &id, std::string_view name, const PeerProfile &own) {
    Map manifest;
    manifest.append("id", id);
    manifest.append("name", std::string(name));
    manifest.append("owner", own.id());
    manifest.append("epoch", 1);
    manifest.append("members", List{own.toJson()});
    return manifest;
}

// `target` names the single invitee the packet is for, and `invitees` carries the names of all
// invitees as the roster. The owner-signed manifest and its signature travel unchanged so the
// invitee can check them with `verifyManifest`.
Map inviteBody(const std::string &id, const std::string &groupId, const std::string &author, List invitees,
               const PrivateGroup &group, const std::string &target) {
    Map body;
    body.append("id", id);
    body.append("kind", "invite");
    body.append("group", groupId);
    body.append("author", author);
    body.append("invitees", std::move(invitees));
    body.append("manifest", group.manifest);
    body.append("manifestSignature", group.signature);
    body.append("target", target);
    return body;
}

// Adds `member` only when a profile is given. `decide` passes the user's own profile, so both
// "join" and "leave" carry one. `leave` passes none, so "close" and "leave" from there carry none.
Map departureBody(const std::string &id, const std::string &kind, const std::string &groupId, std::int64_t epoch,
                  const std::string &author, const std::optional<PeerProfile> &member) {
    Map body = groupBodyHead(id, kind, groupId, epoch, author);
    if (member) body.append("member", member->toJson());
    return body;
}

// Has no "read" field: `_markReadBody` skips the user's own messages by author. `status` maps each
// recipient id to its delivery state.
Map ownMessage(const std::string &id, const PeerProfile &own, const std::string &groupName, std::string_view text,
               bool meetingPoint, std::int64_t now, std::int64_t expires, std::int64_t sequence, Map status) {
    Map message;
    message.reserve(10);
    message.append("id", id);
    message.append("author", own.id());
    message.append("authorName", own.name());
    message.append("groupName", groupName);
    message.append("text", std::string(text));
    message.append("contentType", meetingPoint ? "meeting" : "text");
    message.append("time", now);
    message.append("expires", expires);
    message.append("sequence", sequence);
    message.append("status", std::move(status));
    return message;
}

} // namespace

// Checks the arguments before any state changes, so an invalid call throws without touching the
// ledger or the outbox.
QCoro::Task<PrivateGroup> PrivateGroupEngine::create(std::string name, std::vector<PeerProfile> invitees) {
    auto self = shared_from_this();
    const PeerProfile own = _c.profile();
    const std::vector<PeerProfile> contacts = _c.contacts();
    // Rejects an empty list, more than `kMaxInvitees`, the user's own id and duplicates. Each
    // invitee is compared only with earlier entries: for [A, B, A] the loop stops at index 2.
    bool valid = !invitees.empty() && invitees.size() <= PrivateGroup::kMaxInvitees;
    for (std::size_t i = 0; valid && i < invitees.size(); ++i) {
        valid = invitees[i].id() != own.id() &&
                std::none_of(invitees.begin(), invitees.begin() + static_cast<std::ptrdiff_t>(i),
                             [&](const PeerProfile &p) { return p.id() == invitees[i].id(); });
    }
    if (!valid) throw ArgumentError("Invalid group members");
    for (const auto &invitee : invitees) {
        // A contact must match by keys, not just by id, so a profile with a known id but other
        // keys is refused.
        const bool contact = std::ranges::any_of(contacts, [&](const PeerProfile &c) { return sameKeys(c, invitee); });
        if (_blocked(invitee.id()) || !contact) throw StateError("Unsupported or unconsented member");
    }
    // `_change` runs the lambda, so the group comes back through this shared slot and is moved out
    // after the await.
    auto result = std::make_shared<std::optional<PrivateGroup>>();
    Body body = [this, name, invitees, own, result] {
        PrivateGroup group("", "");
        _createBody(name, invitees, own, group);
        *result = std::move(group);
    };
    co_await _change(std::move(body));
    _kick();
    co_return std::move(**result);
}

void PrivateGroupEngine::_createBody(const std::string &name, const std::vector<PeerProfile> &invitees,
                                     const PeerProfile &own, PrivateGroup &result) {
    _purge();
    // `_purge` runs first so expired groups do not count against `kMaxGroups`.
    if (_placesTaken(own.id()) >= kMaxGroups) throw StateError("Group limit reached");
    const std::string groupId = _id();
    std::string manifest = encodeJson(newManifest(groupId, trimText(name), own));
    std::string signature = _c.identity->sign(manifest);
    // Running the just-signed manifest through `verifyManifest` checks the user's own keys and the
    // signature before the group is stored.
    auto group = std::make_shared<PrivateGroup>(verifyManifest(manifest, signature));
    group->accepted = true;
    group->invited = invitees;
    group->addJoined(own.id());
    _ledger.add(groupId, group);
    List names;
    for (const auto &invitee : invitees)
        names.emplace_back(invitee.name());
    // Each invitee gets a packet with its own fresh id and `target`, and all of them share the
    // same roster of names.
    for (const auto &invitee : invitees) {
        _enqueue(_signed(inviteBody(_id(), groupId, own.id(), names, *group, invitee.id())), groupId, invitee.id());
    }
    result = *group;
}

QCoro::Task<> PrivateGroupEngine::decide(std::string groupId, bool accept) {
    auto self = shared_from_this();
    Body body = [this, groupId, accept] { _decideBody(groupId, accept); };
    co_await _change(std::move(body));
    _kick();
}

void PrivateGroupEngine::_decideBody(const std::string &groupId, bool accept) {
    PrivateGroup *group = _editGroup(groupId);
    // Only a pending invitation can be decided. A second call after accepting or declining throws.
    if (group == nullptr || group->accepted || group->declined) throw StateError("No pending invitation");
    group->accepted = accept;
    group->declined = !accept;
    const PeerProfile own = _c.profile();
    // The decision goes only to the owner, who answers a join or leave with a new membership
    // epoch.
    Map packet = _signed(departureBody(_id(), accept ? "join" : "leave", groupId, group->epoch(), own.id(), own));
    _enqueue(packet, groupId, group->owner());
}

QCoro::Task<std::string> PrivateGroupEngine::post(std::string groupId, std::string text, bool meetingPoint) {
    auto self = shared_from_this();
    // The size limit applies to the untrimmed text in bytes, while emptiness is judged after
    // trimming, so whitespace-only text is refused.
    if (trimText(text).empty() || text.size() > PrivateGroup::kMaxTextBytes) throw ArgumentError("Invalid group text");
    auto messageId = std::make_shared<std::string>();
    Body body = [this, groupId, text, meetingPoint, messageId] { *messageId = _postBody(groupId, text, meetingPoint); };
    co_await _change(std::move(body));
    _kick();
    co_return *messageId;
}

std::string PrivateGroupEngine::_postBody(const std::string &groupId, const std::string &text, bool meetingPoint) {
    _purge();
    const PeerProfile own = _c.profile();
    PrivateGroup *group = _editGroup(groupId);
    // The user must have accepted, be marked as joined and still be listed in the current
    // manifest.
    if (group == nullptr || !group->accepted || !group->hasJoined(own.id()) || !group->member(own.id())) {
        throw StateError("Group not accepted");
    }
    // The group's counter is bumped in place. The new value goes into every sealed copy and into
    // the stored message.
    const std::int64_t sequence = ++group->nextSequence;
    // Receivers require message ids to start with the author's identity id followed by ":".
    const std::string messageId = _c.identity->id() + ":" + _id();
    std::vector<PeerProfile> recipients;
    for (const auto &member : group->members()) {
        // Only joined, unblocked members other than the user receive a copy. Members who are
        // invited but have not joined are skipped.
        if (member.id() != own.id() && group->hasJoined(member.id()) && !_blocked(member.id())) {
            recipients.push_back(member);
        }
    }
    // Both checks run before the first `_enqueue`, so a full queue never leaves a post sent to
    // only some members.
    if (recipients.empty()) throw StateError("No joined members");
    if (!_outbox.fits(recipients.size())) throw StateError("Group queue full");
    const std::string_view trimmed = trimText(text);
    const std::string content(trimmed);
    const std::string contentType = meetingPoint ? "meeting" : "text";
    Map status;
    for (const auto &recipient : recipients) {
        // For group "g", message "K:7" and recipient "R" the parcel id is "g:K:7:R", the form that
        // `_receivePost` and `_receiveReceipt` rebuild and compare.
        const std::string parcelId = groupId + ":" + messageId + ":" + recipient.id();
        _enqueue(_sealedPost(*group, parcelId, recipient.id(), recipient, sequence, messageId, content, contentType),
                 groupId);
        status.append(recipient.id(), "pending");
    }
    group->appendMessage(std::make_shared<const Map>(ownMessage(messageId, own, group->name(), content, meetingPoint,
                                                                _nowMs(), _expiry(), sequence, std::move(status))));
    return messageId;
}

QCoro::Task<> PrivateGroupEngine::leave(std::string groupId) {
    auto self = shared_from_this();
    Body body = [this, groupId] { _leaveBody(groupId); };
    co_await _change(std::move(body));
    _kick();
}

void PrivateGroupEngine::_leaveBody(const std::string &groupId) {
    PrivateGroup *group = _editGroup(groupId);
    // Leaving a group that was never accepted, or is already left, does nothing.
    if (group == nullptr || !group->accepted) return;
    const PeerProfile own = _c.profile();
    group->accepted = false;
    group->declined = true;
    group->removeJoined(own.id());
    // The group's queued packets are dropped before the departure is queued, so the departure
    // itself survives.
    _outbox.dropGroup(groupId);
    const bool owner = group->owner() == own.id();
    // The owner closes the group for everyone with a packet that has no recipient. A member tells
    // only the owner that it is leaving.
    Map packet = _signed(departureBody(_id(), owner ? "close" : "leave", groupId, group->epoch(), own.id(), {}));
    if (owner) {
        _enqueue(packet, groupId);
    } else {
        _enqueue(packet, groupId, group->owner());
    }
}

QCoro::Task<> PrivateGroupEngine::markRead(std::string groupId) {
    auto self = shared_from_this();
    Body body = [this, groupId] { _markReadBody(groupId); };
    co_await _change(std::move(body));
    _kick();
}

void PrivateGroupEngine::_markReadBody(const std::string &groupId) {
    PrivateGroup *group = _editGroup(groupId);
    if (group == nullptr) return;
    const std::string ownId = _c.profile().id();
    // Iterates over a copy, because `editMessage` changes the entries in `group->messages`.
    const std::vector<GroupMessage> messages = group->messages;
    for (const auto &message : messages) {
        const std::string author = message->at("author").asText();
        const Value *read = message->find("read");
        // Skips the user's own messages and those already read, so repeated calls send no second
        // receipt.
        if (author == ownId || (read && read->ifBool() && *read->ifBool())) continue;
        const std::string messageId = message->at("id").asText();
        // A receipt goes out only for an accepted group and an unblocked author, but the message
        // is marked read either way.
        if (group->accepted && !_blocked(author)) {
            _receipt(*group, groupId + ":" + messageId + ":" + ownId, messageId, author, "read");
        }
        GroupLedger::editMessage(*group, message).set("read", true);
    }
}

QCoro::Task<> PrivateGroupEngine::clearHistory() {
    auto self = shared_from_this();
    Body body = [this] { _clearHistoryBody(); };
    co_await _change(std::move(body));
}

void PrivateGroupEngine::_clearHistoryBody() {
    // The ids are gathered first, so the edits below happen outside the loop over
    // `_ledger.groups()`.
    std::vector<std::string> groupIds;
    for (const auto &[id, group] : _ledger.groups())
        groupIds.push_back(id);
    for (const auto &id : groupIds)
        _editGroup(id)->messages.clear();
    // Only queued posts and receipts go. Invites, decisions and membership packets stay queued. No
    // `_kick` follows, because nothing new is queued.
    _outbox.drop([](const GroupQueueEntry &entry) {
        const std::string_view kind = entry.text("kind");
        return kind == "post" || kind == "receipt";
    });
    _outbox.clearReceipts();
}

} // namespace zorim
