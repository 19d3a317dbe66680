#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "core/crypto.h"
#include "groups/group_store.h"

namespace zorim::app {

class DatabaseService;

/// The group engine's records in the app database: group, queue, receipt and seen records as feature
/// records of "private_groups", every group message as a row of the messages table beside the private
/// ones. Also moves the former layout, all groups in one "state" record, into this one, once, keeping a copy
/// of that record under `kLegacyBackupNamespace` and `kLegacyBackupId`.
///
/// A group message row is known by its conversation ("group:" + group id) and its unique id
/// ("group:" + group id + ":" + message id). The unique index of the messages table covers private rows
/// too, and peers choose the unique ids of their private messages: when a row outside the group already
/// holds that unique id, the group row takes that id, "#" and a random suffix instead, and is found again
/// by its conversation and the "id" of its group data, the same way `load` names it. So no private
/// message can make a group commit fail.
class GroupDatabaseStore : public GroupStore {
public:
    static constexpr std::string_view kLegacyStateId = "state";
    static constexpr std::string_view kConversationPrefix = "group:";
    /// Where the migration keeps the original legacy record, outside the engine's records.
    static constexpr std::string_view kLegacyBackupNamespace = "private_groups_backup";
    static constexpr std::string_view kLegacyBackupId = "legacy-state";

    /// Gives the device id as it is now; own messages are recognised by it at every commit.
    using LocalId = std::function<std::string()>;

    GroupDatabaseStore(DatabaseService &databaseService, LocalId localId, std::function<TimePoint()> now = {},
                       crypto::RandomSource &random = crypto::systemRandom());

    /// Every record: the feature records first, then one "message|" record per group message row, oldest
    /// first. A legacy "state" record is migrated before. A message row no record names (unreadable group data,
    /// no text "id", a conversation outside the groups) is skipped with a warning, and commits leave it alone.
    QCoro::Task<GroupRecords> load() override;
    /// Deletes, then upserts in their order, in one transaction.
    QCoro::Task<> commit(GroupRecords upserts, std::vector<std::string> deletes) override;

private:
    QCoro::Task<> migrate(std::string stateText);
    /// A commit that may also keep a legacy record's original text, in the same transaction.
    QCoro::Task<> write(GroupRecords upserts, std::vector<std::string> deletes,
                        std::optional<std::string> legacyBackup);

    DatabaseService &_database;
    LocalId _localId;
    std::function<TimePoint()> _now;
    crypto::RandomSource &_random;
};

} // namespace zorim::app
