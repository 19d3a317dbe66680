#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "core/clock.h"
#include "mesh/mesh_store.h"
#include "core/value.h"

// The records the router keeps of retained posts and flags: the envelope with its local deadline,
// stored under the frame id.
namespace zorim::mesh {

struct StoredRecord {
    Map envelope;
    TimePoint deadline;
};

/// The stored text of an envelope held until `deadline`.
std::string encodeStoredRecord(Map envelope, TimePoint deadline);
/// Reads a stored text back; throws on a text that is not such a record.
StoredRecord decodeStoredRecord(const std::string &text);

/// Removes `ids` from `store` (when there is one) one after the other and `forget`s each in memory
/// once its record is gone. False, stopping at once, when `alive` expired meanwhile: the router is gone.
QCoro::Task<bool> removeStoredRecords(MeshStore *store, std::vector<std::string> ids, std::weak_ptr<char> alive,
                                      std::function<void(const std::string &)> forget = nullptr);
/// A `forget` that erases the id from each of `tables`, which the router owns.
template <typename... Tables> std::function<void(const std::string &)> eraseFrom(Tables &...tables) {
    return [&tables...](const std::string &id) { (tables.erase(id), ...); };
}

/// Removals from one store that the upkeep owes: a removal that fails is logged and kept, and `retry`
/// tries it again on a later tick, so a store that refuses once never holds the memory back.
class StoreRemovals {
public:
    explicit StoreRemovals(MeshStore *store) : _store(store) {}

    /// Removes the record of `id`; when the store fails, the removal is owed from now on.
    QCoro::Task<> remove(std::string id, std::weak_ptr<char> alive);
    /// Tries every owed removal again.
    QCoro::Task<> retry(std::weak_ptr<char> alive);
    /// The id is stored afresh: its old removal must not take the new record.
    void cancel(const std::string &id) { _owed.erase(id); }
    std::size_t owed() const { return _owed.size(); }

private:
    MeshStore *_store;
    std::set<std::string> _owed;
};

/// Removes a record refused at start by the id read from its text; nothing when not even that can be read.
/// False when `alive` expired meanwhile.
QCoro::Task<bool> removeRefusedRecord(MeshStore *store, std::string text, std::weak_ptr<char> alive);

} // namespace zorim::mesh
