#pragma once

#include <map>
#include <set>
#include <string>
#include <unordered_set>

#include "mesh/router_frame.h"

namespace zorim::mesh {

/// The router's links, and which of them a neighbour has greeted directly.
class LinkTable {
public:
    /// Registers a link, replacing one of the same id; a replaced link keeps its greeting.
    void put(LinkPtr link) { _links[link->id] = std::move(link); }
    /// False for an unknown id.
    bool remove(const std::string &linkId) {
        if (_links.erase(linkId) == 0) return false;
        _direct.erase(linkId);
        return true;
    }
    void clear() {
        _links.clear();
        _direct.clear();
    }
    LinkPtr find(const std::string &linkId) const {
        auto it = _links.find(linkId);
        return it == _links.end() ? nullptr : it->second;
    }
    bool contains(const std::string &linkId) const { return _links.contains(linkId); }
    bool empty() const { return _links.empty(); }
    std::size_t size() const { return _links.size(); }
    std::set<std::string> ids() const {
        std::set<std::string> ids;
        for (const auto &[id, link] : _links)
            ids.insert(id);
        return ids;
    }
    const std::map<std::string, LinkPtr> &all() const { return _links; }
    /// Records that the neighbour of a registered link has spoken on it; true only the first time.
    bool markDirect(const std::string &linkId) { return _links.contains(linkId) && _direct.insert(linkId).second; }
    bool isDirect(const std::string &linkId) const { return _direct.contains(linkId); }

private:
    std::map<std::string, LinkPtr> _links;
    std::unordered_set<std::string> _direct;
};

} // namespace zorim::mesh
