/*
 * Pairs a vector of key-value entries, which holds the order, with a hash index from key to vector
 * position. Any change that moves entries rebuilds the index, so each key maps to its current
 * slot.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace zorim {

/// A string-keyed map that keeps insertion order and finds keys by hash; replacing a value keeps its place.
template <typename V> class InsertionMap {
public:
    using Entry = std::pair<std::string, V>;

    const V *find(const std::string &key) const {
        auto it = _index.find(key);
        // The pointer aims into the entry vector, so a later `set` of a new key, an erase or a
        // trim can leave it dangling.
        return it == _index.end() ? nullptr : &_entries[it->second].second;
    }
    bool contains(const std::string &key) const { return _index.contains(key); }
    void set(const std::string &key, V value) {
        if (auto it = _index.find(key); it != _index.end()) {
            _entries[it->second].second = std::move(value);
            return;
        }
        // The new entry's position is the current size, recorded before the entry is appended.
        _index.emplace(key, _entries.size());
        _entries.emplace_back(key, std::move(value));
    }
    bool erase(const std::string &key) {
        return eraseIf([&key](const std::string &k, const V &) { return k == key; }) > 0;
    }
    /// Removes every entry for which `pred(key, value)` holds; one pass.
    template <typename Pred> std::size_t eraseIf(Pred pred) {
        const std::size_t before = _entries.size();
        std::erase_if(_entries, [&pred](const Entry &e) { return pred(e.first, e.second); });
        // Removing entries shifts the later ones down, so every stored position after the first
        // removal is stale until the index is rebuilt.
        if (_entries.size() != before) reindex();
        return before - _entries.size();
    }
    /// Drops the oldest entries until at most `limit` remain.
    void trimTo(std::size_t limit) {
        if (_entries.size() <= limit) return;
        // With 10 entries and a limit of 4, the first 6 are erased and the last 4 stay.
        _entries.erase(_entries.begin(), _entries.begin() + static_cast<std::ptrdiff_t>(_entries.size() - limit));
        reindex();
    }
    void clear() {
        _entries.clear();
        _index.clear();
    }
    std::size_t size() const { return _entries.size(); }
    bool empty() const { return _entries.empty(); }
    auto begin() const { return _entries.begin(); }
    auto end() const { return _entries.end(); }

private:
    void reindex() {
        _index.clear();
        for (std::size_t i = 0; i < _entries.size(); ++i)
            _index.emplace(_entries[i].first, i);
    }

    std::vector<Entry> _entries;
    std::unordered_map<std::string, std::size_t> _index;
};

} // namespace zorim
