/*
 * Builds, signs and checks group packets, and runs the receive pipeline. `_signed` wraps a body as
 * exact JSON text plus the sender's signature, so receivers verify the string as it was sent.
 * `verifyManifest` is the gate for every manifest, whether made here or received. `_membership`
 * lets the owner raise the epoch and send the new manifest to old and new members. `receive`
 * parses a packet and runs `_receiveBody` inside `_change`. Invites go first, since their group is
 * not yet held. Join and leave decisions and membership updates follow, and posts, receipts and
 * closes go through `_receiveFrame`. A newly stored message is handed to `onMessage` only after
 * the change completes.
 */
#include <algorithm>

#include "core/encoding.h"
#include "core/iso_time.h"
#include "core/value_json.h"
#include "groups/private_group_engine.h"
#include "session/sealed_payload.h"

// Group packets: signing, manifest checks, new epochs and the receive pipeline.

namespace zorim {
namespace {

// A missing field and a field of the wrong type both throw `FormatError`. Callers rely on this to
// reject malformed bodies with a single call.
const std::string &textField(const Map &map, std::string_view key) {
    const Value *value = map.find(key);
    if (value == nullptr || !value->isText()) throw FormatError("Unexpected value type");
    return value->asText();
}

// A key counts only if it is text that decodes from base64 to exactly 32 bytes. Bad base64 yields
// false instead of throwing.
bool hasKey32(const Map &identity, std::string_view name) {
    const std::string *text = textAt(identity, name);
    if (text == nullptr) return false;
    try {
        return base64Decode(*text).size() == 32;
    } catch (const FormatError &) {
        return false;
    }
}

// A profile without an identity never verifies anything.
bool verifiedBy(const std::string &text, const std::string &signature, const PeerProfile &signer) {
    return signer.identity() && MeshIdentity::verify(text, signature, *signer.identity());
}

std::optional<PeerProfile> invitedWith(const PrivateGroup &group, const std::string &id) {
    for (const auto &profile : group.invited) {
        if (profile.id() == id) return profile;
    }
    return std::nullopt;
}

// Keeps the held id, name and owner and swaps in only the epoch and the member list.
Map manifestMap(const Map &held, std::int64_t epoch, const std::vector<PeerProfile> &members) {
    List list;
    list.reserve(members.size());
    for (const auto &member : members)
        list.emplace_back(member.toJson());
    Map manifest;
    manifest.append("id", held.at("id"));
    manifest.append("name", held.at("name"));
    manifest.append("owner", held.at("owner"));
    manifest.append("epoch", epoch);
    manifest.append("members", std::move(list));
    return manifest;
}

// Each member gets its own copy, with `target` set to that member. The body header carries the new
// epoch and the owner as author.
Map membershipBody(const std::string &id, const std::string &groupId, std::int64_t epoch, const std::string &owner,
                   const std::string &target, const PrivateGroup &group) {
    Map body = groupBodyHead(id, "membership", groupId, epoch, owner);
    body.append("target", target);
    body.append("manifest", group.manifest);
    body.append("manifestSignature", group.signature);
    return body;
}

} // namespace

Map groupBodyHead(const std::string &id, const std::string &kind, const std::string &groupId, std::int64_t epoch,
                  const std::string &author) {
    Map body;
    body.append("id", id);
    body.append("kind", kind);
    body.append("group", groupId);
    body.append("epoch", epoch);
    body.append("author", author);
    return body;
}

// `createdAt` and `lifetimeMs` are added before encoding, so the signature covers them. The body
// stays a string inside the packet, so checking it needs no re-encoding.
Map PrivateGroupEngine::_signed(Map fields) const {
    fields.append("createdAt", formatIsoUtc(_c.clock()));
    fields.append("lifetimeMs", kLifetimeMs);
    std::string body = encodeJson(fields);
    std::string signature = _c.identity->sign(body);
    Map packet;
    packet.append("body", std::move(body));
    packet.append("signature", std::move(signature));
    return packet;
}

// Returns the group holding the exact manifest text and signature, so later checks verify the same
// bytes. The size limit is checked before parsing.
PrivateGroup PrivateGroupEngine::verifyManifest(const std::string &manifest, const std::string &signature) {
    if (manifest.size() > PrivateGroup::kMaxManifestBytes) throw FormatError("Group too large");
    const Map content = parseJsonObject(manifest, "Invalid group manifest");
    auto invalid = [] { return FormatError("Invalid group manifest"); };
    const std::string *id = textAt(content, "id");
    // "|" separates the parts of stored record keys; an id holding one could not be read back.
    if (id == nullptr || id->empty() || utf16Length(*id) > PrivateGroup::kMaxIdLength ||
        id->find('|') != std::string::npos) {
        throw invalid();
    }
    const std::string *name = textAt(content, "name");
    if (name == nullptr || trimText(*name).empty() || utf16Length(*name) > PrivateGroup::kMaxNameLength)
        throw invalid();
    const Value *epoch = content.find("epoch");
    // Epochs start at 1, and `_receiveMembership` accepts only a strictly higher one.
    if (epoch == nullptr || !epoch->isInt() || epoch->asInt() < 1) throw invalid();
    const Value *memberList = content.find("members");
    if (memberList == nullptr || !memberList->isList()) throw invalid();
    const List &entries = memberList->asList();
    if (entries.empty() || entries.size() > PrivateGroup::kMaxMembers) throw invalid();
    std::vector<PeerProfile> members;
    for (const Value &entry : entries) {
        // Member ids must be unique. For members [A, B, A] the third entry throws.
        PeerProfile member = PeerProfile::fromJson(entry.asMap());
        for (const auto &other : members) {
            if (other.id() == member.id()) throw invalid();
        }
        members.push_back(std::move(member));
    }
    const std::string *owner = textAt(content, "owner");
    if (owner == nullptr) throw invalid();
    auto ownerEntry = std::ranges::find_if(members, [owner](const PeerProfile &m) { return m.id() == *owner; });
    if (ownerEntry == members.end()) throw invalid();
    // Every member needs 32-byte "recipient" and "signing" keys, since posts are sealed and
    // verified per member.
    for (const auto &member : members) {
        if (!member.identity() || !hasKey32(*member.identity(), "recipient") ||
            !hasKey32(*member.identity(), "signing")) {
            throw FormatError("Invalid member keys");
        }
    }
    // Only the listed owner's identity can sign a manifest.
    if (!verifiedBy(manifest, signature, *ownerEntry)) throw FormatError("Invalid group signature");
    return PrivateGroup(manifest, signature);
}

// Only the owner runs this. It raises the epoch by one, re-signs the manifest and marks every
// listed member as joined. It then sends the new manifest to everyone in the old or new list
// except the owner.
void PrivateGroupEngine::_membership(PrivateGroup &group, const std::vector<PeerProfile> &members) {
    const Map held = group.content();
    const std::string groupId = held.at("id").asText();
    const std::string owner = held.at("owner").asText();
    const std::int64_t epoch = held.at("epoch").asInt() + 1;
    const std::vector<PeerProfile> previous = group.members();

    std::string manifest = encodeJson(manifestMap(held, epoch, members));
    std::string signature = _c.identity->sign(manifest);
    // Checking its own output makes a list the manifest rules reject, such as one with too many
    // members, throw before any state changes.
    verifyManifest(manifest, signature);
    group.manifest = std::move(manifest);
    group.signature = std::move(signature);
    group.joined.clear();
    for (const auto &member : members)
        group.addJoined(member.id());
    // Runs after the manifest and joined set are replaced, so parcels are refreshed against the
    // new membership.
    _refreshParcels(group);

    // Removed members also get the manifest that drops them; for members in both lists the new profile wins.
    std::vector<PeerProfile> everyone;
    auto given = [&members](const std::string &id) {
        return std::ranges::find_if(members, [&id](const PeerProfile &m) { return m.id() == id; });
    };
    for (const auto &member : previous)
        everyone.push_back(given(member.id()) != members.end() ? *given(member.id()) : member);
    for (const auto &member : members) {
        if (std::ranges::none_of(previous, [&member](const PeerProfile &p) { return p.id() == member.id(); })) {
            everyone.push_back(member);
        }
    }
    for (const auto &member : everyone) {
        if (member.id() == owner) continue;
        Map packet = _signed(membershipBody(_id(), groupId, epoch, owner, member.id(), group));
        // The recipient's profile is passed along with its id, which reaches B even though B is no
        // longer in the group's manifest.
        _enqueue(packet, groupId, member.id(), member);
    }
}

// ---------------------------------------------------------------------------------------------------------------
// Reception

QCoro::Task<> PrivateGroupEngine::receive(PeerProfile sender, Bytes bytes) {
    auto self = shared_from_this();
    // The packet size is checked before parsing.
    if (bytes.size() > kMaxPacketBytes) throw FormatError("Group packet too large");
    const Map packet = parseJsonObject(toText(bytes), "Invalid group packet");
    auto received = std::make_shared<Received>();
    // Capturing `sender` and `packet` by reference holds only because `_change` is awaited in this
    // same frame.
    Body body = [this, &sender, &packet, received] { _receiveBody(sender, packet, *received); };
    co_await _change(std::move(body));
    // The callback sees copies of the group and the message, and runs after `_change` has
    // returned.
    if (received->message && _c.onMessage) {
        const PrivateGroup *held = _ledger.find(received->groupId);
        try {
            if (held) {
                PrivateGroup group = *held;
                Map message = *received->message;
                co_await _c.onMessage(std::move(group), std::move(message));
            }
        } catch (const std::exception &error) {
            // A failing callback goes to `onError` and does not fail the receive, so `_kick` still
            // runs.
            if (_c.onError) _c.onError(error);
        }
    }
    _kick();
}

void PrivateGroupEngine::_receiveBody(const PeerProfile &sender, const Map &packet, Received &received) {
    _purge();
    const std::string &bodyText = textField(packet, "body");
    const Map body = parseJsonObject(bodyText, "Invalid group packet");
    const std::string &id = textField(body, "id");
    const std::string &groupId = textField(body, "group");
    const std::string &author = textField(body, "author");
    const std::string *target = textAt(body, "target");
    // Blocking any of sender, author or named target drops the packet before anything is counted.
    if (_blocked(sender.id()) || _blocked(author) || (target && _blocked(*target))) {
        throw StateError("Blocked group member");
    }
    if (utf16Length(id) > kMaxPacketIdLength) throw FormatError("Invalid packet ID");
    // The frame counts against the sender's rate even if it is rejected later.
    _rates.countSenderFrame(sender.id(), _c.clock());

    const std::string *kind = textAt(body, "kind");
    // Invites are handled before the group lookup, since the invitee does not hold the group yet.
    if (kind && *kind == "invite") {
        _receiveInvite(sender, packet, body, bodyText);
        return;
    }
    PrivateGroup *group = _editGroup(groupId);
    if (group == nullptr) throw FormatError("Unknown group");
    const std::string &signature = textField(packet, "signature");
    // Join and leave must reach the owner, membership updates come from the owner, and everything
    // else is a frame checked against the current epoch.
    if (kind && (*kind == "join" || *kind == "leave")) {
        _receiveDecision(sender, *group, body, bodyText, signature);
    } else if (kind && *kind == "membership") {
        _receiveMembership(*group, body, bodyText, signature);
    } else {
        _receiveFrame(sender, *group, packet, body, received);
    }
}

void PrivateGroupEngine::_receiveInvite(const PeerProfile &sender, const Map &packet, const Map &body,
                                        const std::string &bodyText) {
    const std::string &groupId = textField(body, "group");
    PrivateGroup verified = verifyManifest(textField(body, "manifest"), textField(body, "manifestSignature"));
    const PeerProfile own = _c.profile();
    const Map content = verified.content();
    const std::string owner = content.at("owner").asText();
    const std::string *target = textAt(body, "target");
    const auto ownerEntry = verified.member(owner);
    // The invite must name this group, come from and be signed by the owner who sent it, and
    // target the user. Its manifest must list only the owner, as a fresh group from `create` does,
    // with the sender's keys.
    const bool bound = content.at("id").asText() == groupId && owner == sender.id() &&
                       textField(body, "author") == sender.id() && target && *target == own.id() &&
                       content.at("members").asList().size() == 1 && ownerEntry && sameKeys(*ownerEntry, sender) &&
                       verifiedBy(bodyText, textField(packet, "signature"), sender);
    if (!bound) throw FormatError("Unbound group invitation");
    // Each invitee gets one invite per group; the same packet again (a transport repeat) changes nothing.
    const std::string &id = textField(body, "id");
    // The seen check follows the binding checks, so an unverified packet can never be recorded as
    // seen or answered as a repeat.
    if (_seen.contains(id)) return;

    // An already held group is reused. Otherwise the verified group is held apart and enters the
    // ledger only after every check below passes.
    PrivateGroup *held = _editGroup(groupId);
    GroupPtr fresh;
    if (held == nullptr) {
        fresh = std::make_shared<PrivateGroup>(std::move(verified));
        held = fresh.get();
    }
    const Value *invitees = body.find("invitees");
    // The roster may hold at most `kMaxInvitees` names, and each must be a non-empty name within
    // `kMaxNameLength`.
    if (invitees == nullptr || !invitees->isList() || invitees->asList().size() > PrivateGroup::kMaxInvitees) {
        throw FormatError("Invalid invitation roster");
    }
    std::vector<std::string> names;
    for (const Value &name : invitees->asList()) {
        const std::string *text = name.ifText();
        if (text == nullptr || text->empty() || utf16Length(*text) > PrivateGroup::kMaxNameLength) {
            throw FormatError("Invalid invitation roster");
        }
        names.push_back(*text);
    }
    held->invitationNames = std::move(names);
    const auto heldOwner = held->member(held->owner());
    // A held group must keep the same owner with the same keys. For a fresh group this compares
    // the manifest with itself and passes.
    if (held->owner() != owner || !heldOwner || !sameKeys(*heldOwner, *ownerEntry)) {
        throw FormatError("Conflicting group invitation");
    }
    if (fresh) {
        // Group limit and pending limit apply only to a new group. Refreshing an invitation for a
        // group already held takes no new place.
        if (_placesTaken(own.id()) >= kMaxGroups) throw FormatError("Conflicting group invitation");
        // One contact cannot take the places with invitations the user has not answered.
        const auto pending = std::ranges::count_if(_ledger.groups(), [&owner](const auto &entry) {
            const PrivateGroup &group = *entry.second;
            return !group.accepted && !group.declined && group.owner() == owner;
        });
        if (static_cast<std::size_t>(pending) >= kMaxPendingInvitations) {
            throw FormatError("Conflicting group invitation");
        }
    }
    // The owner is marked as joined, so later posts from the owner pass the joined check.
    held->addJoined(owner);
    if (fresh) _ledger.add(groupId, std::move(fresh));
    _markSeen(id);
}

void PrivateGroupEngine::_receiveDecision(const PeerProfile &sender, PrivateGroup &group, const Map &body,
                                          const std::string &bodyText, const std::string &signature) {
    const PeerProfile own = _c.profile();
    const std::string &author = textField(body, "author");
    // Only the owner takes decisions, and only straight from the member who made them, never
    // relayed.
    if (group.owner() != own.id() || sender.id() != author) throw FormatError("Group decision must reach its owner");
    const std::string &id = textField(body, "id");
    // A repeat is ignored before the deciding profile is looked for: a declined or departed member has none.
    if (_seen.contains(id)) return;
    auto deciding = group.member(author);
    // A decider not yet in the manifest is found among the invited, which is how the first join of
    // an invitee is accepted.
    if (!deciding) deciding = invitedWith(group, author);
    if (!deciding || !sameKeys(*deciding, sender) || !verifiedBy(bodyText, signature, *deciding)) {
        throw FormatError("Invalid group decision");
    }
    const std::string groupId = group.id();
    // Every queued packet for this group addressed to the decider is dropped, such as an invite
    // still waiting for delivery.
    _outbox.drop([&](const GroupQueueEntry &entry) {
        const Value &recipient = entry.json.at("recipient");
        return entry.json.at("group").asText() == groupId && recipient.isText() && recipient.asText() == author;
    });
    std::erase_if(group.invited, [&author](const PeerProfile &p) { return p.id() == author; });
    std::vector<PeerProfile> members = group.members();
    if (textField(body, "kind") == "join") {
        const Value *memberValue = body.find("member");
        if (memberValue == nullptr) throw FormatError("Unexpected value type");
        PeerProfile member = PeerProfile::fromJson(memberValue->asMap());
        // The profile in a join must carry the same keys as the invited or listed one.
        if (!sameKeys(member, *deciding)) throw FormatError("Group join key changed");
        if (std::ranges::none_of(members, [&](const PeerProfile &m) { return m.id() == member.id(); })) {
            members.push_back(std::move(member));
        }
    } else {
        std::erase_if(members, [&author](const PeerProfile &m) { return m.id() == author; });
    }
    // Both join and leave produce a new epoch. A join of someone already listed still re-signs
    // with the same members.
    _membership(group, members);
    _markSeen(id);
}

void PrivateGroupEngine::_receiveMembership(PrivateGroup &group, const Map &body, const std::string &bodyText,
                                            const std::string &signature) {
    PrivateGroup next = verifyManifest(textField(body, "manifest"), textField(body, "manifestSignature"));
    const std::string heldOwner = group.owner();
    const auto heldOwnerEntry = group.member(heldOwner);
    const auto nextOwnerEntry = next.member(next.owner());
    // The update must keep the group id and the owner, with the owner's keys unchanged. It must be
    // signed by the owner the user already holds, never by a key the new manifest brings.
    const bool authorized = group.accepted && next.id() == group.id() && next.owner() == heldOwner &&
                            textField(body, "author") == heldOwner && heldOwnerEntry && nextOwnerEntry &&
                            sameKeys(*heldOwnerEntry, *nextOwnerEntry) &&
                            verifiedBy(bodyText, signature, *heldOwnerEntry);
    if (!authorized) throw FormatError("Unauthorized membership update");
    // Epochs must rise strictly: held 3, incoming 3 returns without change.
    if (group.epoch() >= next.epoch()) return; // older or repeated epochs change nothing

    const PeerProfile own = _c.profile();
    const std::vector<PeerProfile> heldMembers = group.members();
    const std::vector<PeerProfile> nextMembers = next.members();
    bool ownListed = false;
    for (const auto &member : nextMembers) {
        for (const auto &held : heldMembers) {
            // A member listed in both manifests must keep its keys, and the user's own entry must
            // match the user's current keys.
            if (held.id() == member.id() && !sameKeys(held, member)) throw FormatError("Group member key changed");
        }
        if (member.id() == own.id()) {
            if (!sameKeys(member, own)) throw FormatError("Group member key changed");
            ownListed = true;
        }
    }
    const std::string groupId = group.id();
    // A manifest without the user means the user was removed: the group is declined and its queue
    // dropped, and the manifest is not stored.
    if (!ownListed) {
        group.accepted = false;
        group.declined = true;
        _outbox.dropGroup(groupId);
        return;
    }
    group.manifest = next.manifest;
    group.signature = next.signature;
    group.joined.clear();
    // Every listed member counts as joined after an update, matching what the owner set in
    // `_membership`.
    for (const auto &member : nextMembers)
        group.addJoined(member.id());
    _refreshParcels(group);
    _markSeen(textField(body, "id"));
}

void PrivateGroupEngine::_receiveFrame(const PeerProfile &sender, PrivateGroup &group, const Map &packet,
                                       const Map &body, Received &received) {
    const std::string &bodyText = textField(packet, "body");
    const std::string &signature = textField(packet, "signature");
    const std::string &id = textField(body, "id");
    const std::string &author = textField(body, "author");
    const std::int64_t epoch = group.epoch();
    const Value *packetEpoch = body.find("epoch");
    // The sender may be a relaying member, not the author. The sender must be listed with the same
    // keys, and the body must verify under the author's listed profile at the current epoch.
    const auto senderEntry = group.member(sender.id());
    const auto authorEntry = group.member(author);
    const bool authorized = packetEpoch && packetEpoch->isInt() && packetEpoch->asInt() == epoch && senderEntry &&
                            sameKeys(sender, *senderEntry) && authorEntry &&
                            verifiedBy(bodyText, signature, *authorEntry);
    if (!authorized) throw FormatError("Unauthorized group frame");

    const std::string kind = textAt(body, "kind") ? textField(body, "kind") : std::string();
    const std::string groupId = group.id();
    if (kind == "close") {
        // Close is accepted even for a group not yet accepted, so a pending invitation can be
        // ended by its owner.
        if (author != group.owner()) throw FormatError("Only owner can close a group");
        if (_seen.contains(id)) return;
        group.accepted = false;
        group.declined = true;
        _outbox.dropGroup(groupId);
        _markSeen(id);
        return;
    }
    if (!group.accepted) throw StateError("Group has not been accepted");
    // The seen key includes the epoch, so the same packet id at a new epoch counts as new. For
    // group "g", epoch 4 and id "p" the key is "g:4:p".
    const std::string seenKey = groupId + ":" + std::to_string(epoch) + ":" + id;
    if (_seen.contains(seenKey)) {
        // A repeated post is answered with the receipt kept for its parcel.
        if (const ReceiptPtr *receipt = _outbox.receipts().find(id)) {
            const Map &kept = (*receipt)->at("packet").asMap();
            const Map keptBody = parseJsonObject(kept.at("body").asText(), "Invalid group packet");
            // The kept receipt packet is queued again with its recorded status, so a sender whose
            // receipt was lost can still be answered.
            _outbox.queueReceipt(kept, groupId, id, textField(keptBody, "status"), false, _expiry());
        }
        return;
    }
    if (kind == "post") {
        _receivePost(group, packet, body, *authorEntry, seenKey, received);
    } else if (kind == "receipt") {
        _receiveReceipt(group, packet, body, seenKey);
    } else {
        throw FormatError("Unknown group frame");
    }
}

namespace {

struct PostContent {
    std::string message;
    std::string text;
    std::string contentType;
};

PostContent openContent(const MeshIdentity &identity, const Map &sealed, const std::string &context,
                        const std::string &packetId, const std::string &groupId, const std::string &ownId,
                        const std::string &bodyMessage, const std::string &authorPrefix) {
    // The sealed payload opens only with the same context, which ties it to group, epoch and
    // packet id.
    const Map content = parseJsonObject(SealedPayload::open(identity, sealed, context), "Invalid group content");
    const std::string *message = textAt(content, "message");
    const std::string *text = textAt(content, "text");
    const Value *typeValue = content.find("contentType");
    if (message == nullptr || text == nullptr || (typeValue && !typeValue->isNull() && !typeValue->isText())) {
        throw FormatError("Invalid group content");
    }
    // A missing or null type counts as "text". Only "text" and "meeting" pass the check below.
    const std::string contentType = typeValue && typeValue->isText() ? typeValue->asText() : "text";
    // The sealed content must repeat the outer message id, carry the author's prefix, be sealed
    // for the user's parcel id and hold non-empty text within `kMaxTextBytes`.
    const bool valid = packetId == groupId + ":" + *message + ":" + ownId && *message == bodyMessage &&
                       message->starts_with(authorPrefix) && !trimText(*text).empty() &&
                       (contentType == "text" || contentType == "meeting") &&
                       text->size() <= PrivateGroup::kMaxTextBytes;
    if (!valid) throw FormatError("Invalid group content");
    return {*message, *text, contentType};
}

Map receivedMessage(const PostContent &content, const std::string &author, const std::string &authorName,
                    const std::string &groupName, std::int64_t now, std::int64_t expires, std::int64_t sequence) {
    Map message;
    message.reserve(11);
    message.append("id", content.message);
    message.append("author", author);
    message.append("authorName", authorName);
    message.append("groupName", groupName);
    message.append("text", content.text);
    message.append("contentType", content.contentType);
    message.append("time", now);
    message.append("expires", expires);
    message.append("sequence", sequence);
    message.append("status", Map());
    message.append("read", false);
    return message;
}

bool markedRead(const GroupMessage &message) {
    const Value *read = message->find("read");
    return read && read->ifBool() && *read->ifBool();
}

} // namespace

void PrivateGroupEngine::_receivePost(PrivateGroup &group, const Map &packet, const Map &body,
                                      const PeerProfile &author, const std::string &seenKey, Received &received) {
    const std::string &id = textField(body, "id");
    const std::string groupId = group.id();
    const std::string &messageId = textField(body, "message");
    const std::string *target = textAt(body, "target");
    // Message ids are prefixed with the author's public identity id, as `_postBody` does, so one
    // author cannot post under another's ids.
    const std::string authorPrefix = MeshIdentity::publicId(*author.identity()) + ":";
    // The packet id must be the parcel id `group:message:target`, so a copy cannot be sent again
    // under another recipient.
    if (!messageId.starts_with(authorPrefix) || target == nullptr || id != groupId + ":" + messageId + ":" + *target) {
        throw FormatError("Unbound group message");
    }
    // Claimed before the joined check, so refused posts also count against the author.
    _rates.claimAuthorPost(author.id(), groupId, messageId, _c.clock());
    if (!group.hasJoined(author.id()) || !group.member(*target)) throw FormatError("Member has not joined");

    const PeerProfile own = _c.profile();
    // A parcel for another member is queued on unopened and marked seen, so this device carries it
    // only once.
    if (*target != own.id()) {
        _enqueue(packet, groupId); // relayed on to the members this device reaches
        _markSeen(seenKey);
        return;
    }
    const Value *sequence = body.find("sequence");
    if (sequence == nullptr || !sequence->isInt()) throw FormatError("Invalid group sequence");
    // A sequence `recordSequence` refuses is not stored again. It is only answered with the status
    // of the stored copy, if there is one.
    if (!recordSequence(group, author.id(), sequence->asInt())) {
        if (GroupMessage stored = group.findMessage(messageId)) {
            _answerPost(group, id, messageId, author.id(), markedRead(stored) ? "read" : "delivered");
        }
        return;
    }
    const Value *sealed = body.find("sealed");
    if (sealed == nullptr || !sealed->isMap()) throw FormatError("Invalid group content");
    const std::string context = groupId + ":" + std::to_string(group.epoch()) + ":" + id;
    const PostContent content =
        openContent(*_c.identity, sealed->asMap(), context, id, groupId, own.id(), messageId, authorPrefix);
    // A message already held is not added again or handed to `onMessage`, but it still gets a
    // receipt.
    GroupMessage stored = group.findMessage(content.message);
    if (!stored) {
        stored = std::make_shared<const Map>(
            receivedMessage(content, author.id(), author.name(), group.name(), _nowMs(), _expiry(), sequence->asInt()));
        group.appendMessage(stored);
        received.groupId = groupId;
        received.message = stored;
    }
    // A message the user has already read is answered "read", not "delivered".
    _answerPost(group, id, content.message, author.id(), markedRead(stored) ? "read" : "delivered");
    _markSeen(seenKey);
}

void PrivateGroupEngine::_receiveReceipt(PrivateGroup &group, const Map &packet, const Map &body,
                                         const std::string &seenKey) {
    const std::string groupId = group.id();
    const std::string &author = textField(body, "author");
    const std::string *parcel = textAt(body, "parcel");
    const std::string *message = textAt(body, "message");
    const std::string *status = textAt(body, "status");
    // A receipt comes from the recipient named in the parcel id: for message "K:7" in group "g"
    // from member "R", the parcel must be "g:K:7:R".
    const bool valid = group.hasJoined(author) && parcel && message && status &&
                       *parcel == groupId + ":" + *message + ":" + author &&
                       (*status == "delivered" || *status == "read");
    if (!valid) throw FormatError("Invalid group receipt");

    // Only a receipt for a parcel this device holds is kept and passed on: one it carries, one of its own posts
    // sealed for that member, or one of a message it holds from another author. Any other receipt names a
    // parcel that never existed here and is dropped without a trace.
    const PeerProfile own = _c.profile();
    const GroupMessage stored = group.findMessage(*message);
    const std::string *messageAuthor = stored ? textAt(*stored, "author") : nullptr;
    const Value *statusMap = stored ? stored->find("status") : nullptr;
    const Value *entry = statusMap && statusMap->isMap() ? statusMap->asMap().find(author) : nullptr;
    const bool ownPost = messageAuthor && *messageAuthor == own.id();
    // The receipt is kept in three cases: its parcel is still queued here, it answers one of the
    // user's own posts to a recipient listed in its status, or it concerns a stored message from a
    // third author.
    const bool held = _outbox.queue().contains(*parcel) || (ownPost && entry) ||
                      (messageAuthor && !ownPost && *messageAuthor != author);
    if (!held) return;

    // The receipt is kept so a repeated post can be answered with it.
    _outbox.erase(*parcel); // the parcel has arrived: nobody needs to carry it any longer
    _outbox.keepReceipt(*parcel, packet, _expiry());

    // "read" is final: a late "delivered" never lowers it.
    if (ownPost && entry && !(entry->ifText() && *entry->ifText() == "read")) {
        Map &edited = GroupLedger::editMessage(group, stored);
        edited["status"].asMap().set(author, *status);
    }
    // The receipt is queued on with the `true` flag, while the repeat answer in `_receiveFrame`
    // uses `false`, so it reaches the author through other members.
    _outbox.queueReceipt(packet, groupId, *parcel, *status, true, _expiry());
    _markSeen(seenKey);
}

} // namespace zorim
