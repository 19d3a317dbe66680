#pragma once

#include <map>
#include <set>
#include <string>

#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "mesh/transport_hooks.h"

namespace zorim::test {

/// A profile named `name` with the public keys of `identity` and the given id.
inline PeerProfile profileOf(const MeshIdentity &identity, std::string id, std::string name = "Peer") {
    return PeerProfile(std::move(id), std::move(name), 0, "unspecified", identity.publicKeys());
}

/// Stands in for the transport service's contact book: stored contacts, and which of them have
/// conversation consent and are not blocked.
class FakeContacts {
public:
    void add(const PeerProfile &profile, bool consented = true) {
        _contacts.insert_or_assign(profile.id(), profile);
        if (consented)
            _consented.insert(profile.id());
        else
            _consented.erase(profile.id());
    }
    void block(const std::string &id) { _blocked.insert(id); }

    PrivateSenderLookup lookup() const {
        return [this](const std::string &id) -> std::optional<PeerProfile> {
            auto it = _contacts.find(id);
            if (it == _contacts.end() || !_consented.contains(id) || _blocked.contains(id)) return std::nullopt;
            return it->second;
        };
    }

private:
    std::map<std::string, PeerProfile> _contacts;
    std::set<std::string> _consented;
    std::set<std::string> _blocked;
};

/// Own profile source that answers a fixed profile.
inline OwnProfileSource fixedProfile(PeerProfile profile) {
    return [profile = std::move(profile)] { return profile; };
}

} // namespace zorim::test
