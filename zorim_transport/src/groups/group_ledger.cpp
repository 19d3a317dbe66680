/*
 * Holds the private groups and their messages as shared pointers and turns their differences from
 * the last commit into record upserts and deletes under "group|<id>" and "message|<group>|<id>"
 * keys. Edits inside a change work on copies, so the rollback snapshot and the committed copies
 * stay untouched. This lets collect spot changes by pointer identity rather than by comparing
 * contents, and markCommitted then records the new identities. restore rebuilds everything from
 * stored records, and keepStrays, given the keys that every owner adopted, queues the unclaimed
 * ones for deletion.
 */
#include "groups/group_ledger.h"

#include <algorithm>

#include "core/value_json.h"

namespace zorim {
namespace {

// The key is built from the message's own "id" text, so a map without a text "id" throws
// FormatError. collect, markCommitted and restore all derive keys here, so written and stored keys
// agree.
std::string messageKey(const std::string &groupId, const Map &message) {
    const Value *id = message.find("id");
    if (id == nullptr || !id->isText()) throw FormatError("Invalid group record");
    return "message|" + groupId + "|" + id->asText();
}

std::int64_t messageTime(const GroupMessage &message) {
    const Value *time = message->find("time");
    if (time == nullptr) throw FormatError("Invalid group record");
    return time->asInt();
}

} // namespace

const PrivateGroup *GroupLedger::find(const std::string &id) const {
    const GroupPtr *group = _groups.find(id);
    return group ? group->get() : nullptr;
}

// The held object is returned as it is outside a change, and for a group whose pointer differs
// from the snapshot's. Only the first edit of a group in a change copies it. The copy shares the
// message pointers, so unedited messages keep their committed identity.
PrivateGroup *GroupLedger::edit(const std::string &id) {
    const GroupPtr *current = _groups.find(id);
    if (current == nullptr) return nullptr;
    const GroupPtr *before = _rollbackGroups.find(id);
    // A group that is new in this change or already copied by it is edited as it is.
    if (!_inChange || before == nullptr || *before != *current) return current->get();
    auto copy = std::make_shared<PrivateGroup>(**current);
    PrivateGroup *edited = copy.get();
    _groups.set(id, std::move(copy));
    return edited;
}

// The copy takes the old pointer's place in the list, so the list holds a map absent from
// _committedMessages and collect writes it. The old map stays intact for the snapshot. A pointer
// not in the list throws StateError.
Map &GroupLedger::editMessage(PrivateGroup &group, const GroupMessage &message) {
    auto it = std::ranges::find(group.messages, message);
    if (it == group.messages.end()) throw StateError("Unknown group message");
    auto copy = std::make_shared<Map>(*message);
    Map &edited = *copy;
    *it = std::move(copy);
    return edited;
}

void GroupLedger::add(const std::string &id, GroupPtr group) {
    _groups.set(id, std::move(group));
}

void GroupLedger::erase(const std::string &id) {
    _groups.erase(id);
}

void GroupLedger::begin() {
    _inChange = true;
    // Copies pointers only; the groups stay shared until edit copies one of them.
    _rollbackGroups = _groups;
}

void GroupLedger::collect(GroupRecordDiff &diff) const {
    // Unchanged groups are the very objects committed last time; their records need no new text.
    for (const auto &[id, group] : _groups) {
        const GroupPtr *committed = _committedGroups.find(id);
        if (committed && *committed == group) continue;
        _texts.upsertIfChanged(diff, "group|" + id, encodeJson(group->toJson(false)));
        // Messages shared with the committed copy are unchanged; only new or edited maps are written.
        std::unordered_set<const Map *> current;
        std::unordered_set<std::string> writtenKeys;
        for (const auto &message : group->messages) {
            current.insert(message.get());
            if (_committedMessages.contains(message.get())) continue;
            std::string key = messageKey(id, *message);
            writtenKeys.insert(key);
            _texts.upsertIfChanged(diff, std::move(key), encodeJson(*message));
        }
        // Only a group with a committed copy can have lost messages; a brand-new group has nothing
        // stored to delete.
        if (committed) {
            for (const auto &message : (*committed)->messages) {
                if (current.contains(message.get())) continue;
                // Gone, unless an edited copy took its place under the same key.
                std::string key = messageKey(id, *message);
                if (!writtenKeys.contains(key)) diff.deletes.push_back(std::move(key));
            }
        }
    }
    // A group removed since the commit loses its record and the record of every message its
    // committed copy held.
    for (const auto &[id, group] : _committedGroups) {
        if (_groups.contains(id)) continue;
        diff.deletes.push_back("group|" + id);
        for (const auto &message : group->messages)
            diff.deletes.push_back(messageKey(id, *message));
    }
}

void GroupLedger::collectStrays(GroupRecordDiff &diff) const {
    diff.deletes.insert(diff.deletes.end(), _strayKeys.begin(), _strayKeys.end());
}

void GroupLedger::markCommitted(const GroupRecordDiff &diff) {
    _texts.markCommitted(diff, {"group|", "message|"});
    // The first pass forgets the message maps of committed groups that were replaced or removed;
    // the second adds those of new or replaced groups. The order matters: a copied group shares
    // its unedited message maps with its committed original, so those are erased and then inserted
    // again, and they stay marked.
    for (const auto &[id, group] : _committedGroups) {
        const GroupPtr *current = _groups.find(id);
        if (current && *current == group) continue;
        for (const auto &message : group->messages)
            _committedMessages.erase(message.get());
    }
    for (const auto &[id, group] : _groups) {
        const GroupPtr *committed = _committedGroups.find(id);
        if (committed && *committed == group) continue;
        for (const auto &message : group->messages)
            _committedMessages.insert(message.get());
    }
    _committedGroups = _groups;
    _strayKeys.clear();
}

// Starts from empty state and leaves no change running.
void GroupLedger::restore(const GroupRecords &records, std::unordered_set<std::string> &adopted) {
    _groups.clear();
    _rollbackGroups.clear();
    _texts.clear();
    _committedMessages.clear();
    _strayKeys.clear();
    _inChange = false;

    // Groups first: a group's messages may be stored before it.
    for (const auto &[key, text] : records) {
        if (!key.starts_with("group|")) continue;
        Map json = parseJsonObject(text, "Invalid group record");
        // Messages come from their own records, so any list stored inside the group record is
        // discarded before restoring.
        json.set("messages", List{});
        auto group = std::make_shared<PrivateGroup>(PrivateGroup::restore(json));
        const std::string id = group->id();
        _groups.set(id, std::move(group));
    }
    for (const auto &[key, text] : records) {
        if (!key.starts_with("message|")) continue;
        // Group ids never contain "|" (manifests with one are refused), so the group id ends at the next one;
        // the message id after it may itself hold "|".
        const std::string rest = key.substr(8);
        const std::string groupId = rest.substr(0, rest.find('|'));
        const GroupPtr *group = _groups.find(groupId);
        // A message whose group has no record is skipped and not adopted, so keepStrays later
        // deletes it.
        if (group == nullptr) continue;
        auto message = std::make_shared<const Map>(parseJsonObject(text, "Invalid group record"));
        (*group)->messages.push_back(message);
        // A message whose stored key differs from the key its content yields is kept but neither
        // marked committed nor adopted. collect then writes it under the right key, and the old
        // key is deleted as a stray.
        if (messageKey(groupId, *message) == key) {
            _committedMessages.insert(message.get());
            adopted.insert(key);
        }
    }
    for (const auto &[id, group] : _groups) {
        // The sort is stable, so messages with equal "time" keep the order they were read in.
        std::ranges::stable_sort(group->messages, {}, messageTime);
        adopted.insert("group|" + id);
    }
    for (const auto &[key, text] : records) {
        // Every stored group and message record is taken as the committed text, exactly as read.
        if (key.starts_with("group|") || key.starts_with("message|")) _texts.set(key, text);
    }
    _committedGroups.clear();
    for (const auto &[id, group] : _groups) {
        // A group stored under another key than its manifest id is written anew under the right one.
        if (_texts.contains("group|" + id)) _committedGroups.set(id, group);
    }
}

// Collects the keys of every record that no owner adopted. collectStrays adds them to the next
// diff, and markCommitted clears them.
void GroupLedger::keepStrays(const GroupRecords &records, const std::unordered_set<std::string> &adopted) {
    _strayKeys.clear();
    for (const auto &[key, text] : records) {
        if (!adopted.contains(key)) _strayKeys.push_back(key);
    }
}

} // namespace zorim
