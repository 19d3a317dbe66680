/*
 * Keeps the device's rotating alias identities. create restores saved aliases, contacts and
 * bindings from the long-term identity's metadata and then forces a rotation. rotate retires the
 * current alias, appends a fresh one, drops aliases past kAliasRetention, trims the list to
 * kMaxAliases from its oldest non-current entries, prunes bindings past kBindingLifetime and saves
 * through persist. The lookups scan _aliases, which holds the current and retained aliases in the
 * order they were added.
 */
#include "identity/discovery_identity.h"

#include <algorithm>

#include "identity/discovery_record.h"
#include "core/log.h"

namespace zorim {

using namespace discovery;

DiscoveryIdentity::DiscoveryIdentity(std::shared_ptr<MeshIdentity> identity, SaveFunction save, Clock &clock)
    : _clock(clock), _identity(std::move(identity)), _save(std::move(save)) {}

QCoro::Task<std::shared_ptr<DiscoveryIdentity>> DiscoveryIdentity::create(std::shared_ptr<MeshIdentity> identity,
                                                                          SaveFunction save, Clock &clock) {
    if (!identity) throw ArgumentError("Missing long-term identity");
    // The constructor is private, so make_shared cannot reach it and plain new is used; shared
    // ownership is still required because rotate and persist call shared_from_this.
    std::shared_ptr<DiscoveryIdentity> self(new DiscoveryIdentity(std::move(identity), std::move(save), clock));
    self->restoreState();
    // Every start shows a fresh alias, so a restart cannot be linked to the alias before it.
    co_await self->rotate(true);
    co_return self;
}

QCoro::Task<bool> DiscoveryIdentity::rotate(bool force) {
    auto self = shared_from_this();
    // Rotation is skipped only while a current alias exists and is younger than 900 s: one made
    // 600 s ago returns false, and at exactly 900 s it rotates.
    if (!force && _current && now() - _rotated < kRotationInterval) co_return false;

    // The new key comes first: should making it fail, the current alias stays current and unretired.
    std::shared_ptr<MeshIdentity> fresh = MeshIdentity::create();
    const TimePoint at = now();
    if (_current) {
        for (auto &alias : _aliases) {
            if (alias.id == _current->id()) alias.retired = at;
        }
    }
    _aliases.push_back(Alias{fresh->id(), fresh, at, std::nullopt});
    _current = fresh;
    ++_generation;
    _rotated = at;

    const std::string &currentId = _current->id();
    // Only retired aliases past the retention age go; one retired exactly 86,490 s ago is kept,
    // and the current alias is never removed.
    std::erase_if(_aliases, [&](const Alias &alias) {
        return alias.id != currentId && alias.retired && at - *alias.retired > kAliasRetention;
    });
    // Aliases are appended in the order they are made, so the first non-current entry is the
    // oldest one.
    while (_aliases.size() > kMaxAliases) {
        auto oldest =
            std::find_if(_aliases.begin(), _aliases.end(), [&](const Alias &alias) { return alias.id != currentId; });
        _aliases.erase(oldest);
    }
    pruneBindings(at);

    co_await persist();
    co_return true;
}

void DiscoveryIdentity::pruneBindings(TimePoint at) {
    for (auto it = _bindings.begin(); it != _bindings.end();) {
        const auto made = fields::readTime(it->second, "verified");
        if (!made) {
            // Only this object writes bindings; an unreadable one cannot be trusted, so it goes.
            qCWarning(lcDiscovery).noquote() << "Discovery binding with unreadable time dropped";
            it = _bindings.erase(it);
        } else if (at - *made > kBindingLifetime) {
            it = _bindings.erase(it);
        } else {
            ++it;
        }
    }
}

// Retired aliases are searched too, so a frame addressed to one still finds its key until rotate
// drops it.
std::shared_ptr<const MeshIdentity> DiscoveryIdentity::recipient(std::string_view aliasId) const {
    for (const auto &alias : _aliases) {
        if (alias.id == aliasId) return alias.identity;
    }
    return nullptr;
}

bool DiscoveryIdentity::owns(std::string_view aliasId) const {
    return recipient(aliasId) != nullptr;
}

std::vector<std::string> DiscoveryIdentity::aliasIds() const {
    std::vector<std::string> ids;
    ids.reserve(_aliases.size());
    for (const auto &alias : _aliases)
        ids.push_back(alias.id);
    return ids;
}

std::optional<TimePoint> DiscoveryIdentity::retiredAt(std::string_view aliasId) const {
    for (const auto &alias : _aliases) {
        if (alias.id == aliasId) return alias.retired;
    }
    return std::nullopt;
}

} // namespace zorim
