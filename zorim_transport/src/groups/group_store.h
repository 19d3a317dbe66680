#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

namespace zorim {

/// Record key to record text, in the order the records were read or produced; keys are unique.
///
/// Keys are a kind word, "|" and the rest: "group|" + group id, "message|" + group id + "|" + message id,
/// "queue|" + packet id, "receipt|" + parcel id, "seen|" + seen key. Group ids never contain "|" (the
/// engine refuses such manifests), so a "message|" key splits at its first two "|"; the message id is
/// everything after the second one and may itself contain "|".
using GroupRecords = std::vector<std::pair<std::string, std::string>>;

/// Durable home of the private-group engine's records.
class GroupStore {
public:
    virtual ~GroupStore() = default;
    /// Every stored record.
    virtual QCoro::Task<GroupRecords> load() = 0;
    /// Writes all upserts (in the given order) and removes all deleted keys as one storage transaction;
    /// on failure it raises and the store keeps its earlier records.
    virtual QCoro::Task<> commit(GroupRecords upserts, std::vector<std::string> deletes) = 0;
};

/// A group store that keeps its records in memory, in first-written order; for tests and tools.
class MemoryGroupStore : public GroupStore {
public:
    QCoro::Task<GroupRecords> load() override;
    QCoro::Task<> commit(GroupRecords upserts, std::vector<std::string> deletes) override;

    /// The records as committed.
    GroupRecords records() const;
    /// Replaces every record (a stored state written by hand).
    void setRecords(const GroupRecords &records);
    std::size_t commits() const { return _commits; }

private:
    std::vector<std::string> _order;
    std::map<std::string, std::string> _records;
    std::size_t _commits = 0;
};

} // namespace zorim
