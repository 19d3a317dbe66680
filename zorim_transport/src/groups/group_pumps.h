#pragma once

#include <map>
#include <memory>
#include <string>

#include "core/async.h"

namespace zorim {

/// The sending pump running for each contact: at most one per contact, joined by every flush while it runs.
class GroupPumps {
public:
    using Outcome = std::shared_ptr<detail::SharedOutcome<void>>;

    /// The pump running for `contactId`, or null.
    Outcome running(const std::string &contactId) const {
        auto it = _pumps.find(contactId);
        return it == _pumps.end() ? nullptr : it->second;
    }
    /// Registers a new pump for `contactId` and gives its outcome.
    Outcome start(const std::string &contactId) {
        auto outcome = std::make_shared<detail::SharedOutcome<void>>();
        _pumps[contactId] = outcome;
        return outcome;
    }
    /// The pump ended: it leaves the registry unless a newer one took its place, and its waiters resume.
    void finish(const std::string &contactId, const Outcome &outcome) {
        if (auto it = _pumps.find(contactId); it != _pumps.end() && it->second == outcome) _pumps.erase(it);
        outcome->finish();
    }

private:
    std::map<std::string, Outcome> _pumps;
};

} // namespace zorim
