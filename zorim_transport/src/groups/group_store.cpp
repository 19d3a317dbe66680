/*
 * Keeps group records in memory: `_records` maps each key to its text and `_order` lists the keys
 * in first-written order, so `records` and `load` give them back in that order. `commit` applies
 * deletes before upserts and counts every call, even an empty one.
 */
#include "groups/group_store.h"

#include <algorithm>

namespace zorim {

QCoro::Task<GroupRecords> MemoryGroupStore::load() {
    co_return records();
}

QCoro::Task<> MemoryGroupStore::commit(GroupRecords upserts, std::vector<std::string> deletes) {
    for (const auto &key : deletes) {
        if (_records.erase(key) > 0) std::erase(_order, key);
    }
    for (auto &[key, text] : upserts) {
        // A replaced key keeps its place in `_order`, while a key deleted and upserted in the same
        // commit moves to the end.
        auto [it, inserted] = _records.insert_or_assign(key, std::move(text));
        if (inserted) _order.push_back(key);
    }
    ++_commits;
    co_return;
}

GroupRecords MemoryGroupStore::records() const {
    GroupRecords out;
    out.reserve(_order.size());
    for (const auto &key : _order)
        out.emplace_back(key, _records.at(key));
    return out;
}

void MemoryGroupStore::setRecords(const GroupRecords &records) {
    _order.clear();
    _records.clear();
    for (const auto &[key, text] : records) {
        if (_records.insert_or_assign(key, text).second) _order.push_back(key);
    }
}

} // namespace zorim
