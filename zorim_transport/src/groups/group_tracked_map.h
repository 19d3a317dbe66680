#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "groups/group_store.h"
#include "groups/insertion_map.h"

namespace zorim {

/// The records one change writes: upserts in the order the state holds them, and the keys it deletes.
struct GroupRecordDiff {
    GroupRecords upserts;
    std::vector<std::string> deletes;

    bool empty() const { return upserts.empty() && deletes.empty(); }
};

/// An insertion-ordered map together with its state as last committed. A change edits it only through
/// `edit`, so a map the change never touched is neither copied back on rollback nor compared on commit.
template <typename V> class TrackedMap {
public:
    const InsertionMap<V> &live() const { return _live; }
    const InsertionMap<V> &committed() const { return _committed; }
    InsertionMap<V> &edit() {
        _dirty = true;
        return _live;
    }
    bool dirty() const { return _dirty; }
    void rollback() {
        if (_dirty) _live = _committed;
        _dirty = false;
    }
    void markCommitted() {
        if (_dirty) _committed = _live;
        _dirty = false;
    }
    void restore(InsertionMap<V> restored) {
        _live = std::move(restored);
        _committed = _live;
        _dirty = false;
    }

private:
    InsertionMap<V> _live;
    InsertionMap<V> _committed;
    bool _dirty = false;
};

/// The texts of the records one owner last committed, so that a record whose text is unchanged is not
/// written again.
class CommittedTexts {
public:
    void upsertIfChanged(GroupRecordDiff &diff, std::string key, std::string text) const {
        auto it = _texts.find(key);
        if (it == _texts.end() || it->second != text) diff.upserts.emplace_back(std::move(key), std::move(text));
    }
    /// Takes over the diff's records of the given kinds ("queue|", ...).
    void markCommitted(const GroupRecordDiff &diff, std::initializer_list<std::string_view> kinds) {
        auto owned = [&kinds](const std::string &key) {
            for (std::string_view kind : kinds) {
                if (key.starts_with(kind)) return true;
            }
            return false;
        };
        for (const auto &key : diff.deletes) {
            if (owned(key)) _texts.erase(key);
        }
        for (const auto &[key, text] : diff.upserts) {
            if (owned(key)) _texts.insert_or_assign(key, text);
        }
    }
    void set(const std::string &key, const std::string &text) { _texts.insert_or_assign(key, text); }
    bool contains(const std::string &key) const { return _texts.contains(key); }
    void clear() { _texts.clear(); }

private:
    std::unordered_map<std::string, std::string> _texts;
};

} // namespace zorim
