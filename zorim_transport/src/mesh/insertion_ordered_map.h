#pragma once

#include <list>
#include <string>
#include <unordered_map>
#include <utility>

namespace zorim {

/// A key-ordered set of ids that remembers insertion order, for memories that drop their oldest
/// entries first.
template <typename V> class InsertionOrderedMap {
public:
    bool contains(const std::string &key) const { return _index.contains(key); }
    const V *find(const std::string &key) const {
        auto it = _index.find(key);
        return it == _index.end() ? nullptr : &it->second->second;
    }
    /// Inserts at the newest end, or replaces the value in place.
    void set(const std::string &key, V value) {
        if (auto it = _index.find(key); it != _index.end()) {
            it->second->second = std::move(value);
            return;
        }
        _order.emplace_back(key, std::move(value));
        _index.emplace(key, std::prev(_order.end()));
    }
    /// Inserts or replaces the value, and moves the key to the newest end either way.
    void setNewest(const std::string &key, V value) {
        if (auto it = _index.find(key); it != _index.end()) {
            it->second->second = std::move(value);
            _order.splice(_order.end(), _order, it->second);
            return;
        }
        set(key, std::move(value));
    }
    /// The oldest key, or null when empty.
    const std::string *oldestKey() const { return _order.empty() ? nullptr : &_order.front().first; }
    bool erase(const std::string &key) {
        auto it = _index.find(key);
        if (it == _index.end()) return false;
        _order.erase(it->second);
        _index.erase(it);
        return true;
    }
    void dropOldest() {
        if (_order.empty()) return;
        _index.erase(_order.front().first);
        _order.pop_front();
    }
    std::size_t size() const { return _index.size(); }
    void clear() {
        _index.clear();
        _order.clear();
    }
    auto begin() const { return _order.begin(); }
    auto end() const { return _order.end(); }

private:
    std::list<std::pair<std::string, V>> _order;
    std::unordered_map<std::string, typename std::list<std::pair<std::string, V>>::iterator> _index;
};

} // namespace zorim
