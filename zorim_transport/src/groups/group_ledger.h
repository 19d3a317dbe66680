#pragma once

#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include "groups/group_tracked_map.h"
#include "groups/private_group.h"

namespace zorim {

/// Every group record with the state as last committed and the snapshot a running change rolls back to.
/// Inside a change a group is edited only through a copy (`edit`), so the snapshot stays intact and the
/// commit tells changed groups and messages from unchanged ones by identity.
class GroupLedger {
public:
    using GroupPtr = std::shared_ptr<PrivateGroup>;

    const InsertionMap<GroupPtr> &groups() const { return _groups; }
    /// The held group with this id, or null.
    const PrivateGroup *find(const std::string &id) const;
    /// The group for editing, copied the first time a change edits it; null when there is none.
    PrivateGroup *edit(const std::string &id);
    /// Puts a copy of `message` in its place in the group's list and gives the copy for editing.
    static Map &editMessage(PrivateGroup &group, const GroupMessage &message);
    void add(const std::string &id, GroupPtr group);
    void erase(const std::string &id);

    /// A change begins: the groups as they are become the rollback snapshot.
    void begin();
    /// The change's body and commit are over.
    void end() { _inChange = false; }
    /// The groups return to the snapshot the change began with.
    void rollback() { _groups = _rollbackGroups; }
    /// Adds the changed "group|" and "message|" records and the deleted ones to `diff`.
    void collect(GroupRecordDiff &diff) const;
    /// Adds the stored keys that no state produces, so that the next commit deletes them.
    void collectStrays(GroupRecordDiff &diff) const;
    void markCommitted(const GroupRecordDiff &diff);
    /// Takes the "group|" and "message|" records as committed (messages sorted by "time"); adds the keys it
    /// reads back the same way to `adopted`.
    void restore(const GroupRecords &records, std::unordered_set<std::string> &adopted);
    /// Every record that no owner adopted is deleted by the next commit.
    void keepStrays(const GroupRecords &records, const std::unordered_set<std::string> &adopted);

private:
    InsertionMap<GroupPtr> _groups;
    InsertionMap<GroupPtr> _rollbackGroups; // the groups as the running change found them
    InsertionMap<GroupPtr> _committedGroups;
    CommittedTexts _texts;                              // "group|" and "message|" records
    std::unordered_set<const Map *> _committedMessages; // message maps of the committed groups
    std::vector<std::string> _strayKeys;
    bool _inChange = false;
};

} // namespace zorim
