#pragma once

#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "await_task.h"
#include "core/crypto.h"
#include "identity/discovery_identity.h"
#include "core/encoding.h"
#include "core/iso_time.h"
#include "core/value_json.h"

// Shared set-up of the discovery identity's tests: a manual clock, a long-term identity whose
// metadata holds the saved record, and a save function that counts (and can fail).
namespace zorim::test::discovery {

using namespace std::chrono_literals;

inline QCoro::Task<> countSave(int *count, bool *fail) {
    ++*count;
    if (*fail) throw StateError("Storage offline");
    co_return;
}

// A save that stays running until the clock passes a second, to overlap operations.
inline QCoro::Task<> slowSave(Clock *clock, int *count) {
    ++*count;
    co_await sleepFor(*clock, 1s);
}

inline SymmetricKey randomSecret() {
    return SymmetricKey::fromView(crypto::systemRandom().bytes(32));
}

inline std::string secretText(const SymmetricKey &secret) {
    return base64Encode(secret.view());
}

/// A person's long-term profile with keys, as the identity exchange delivers it.
inline PeerProfile contactProfile(const std::string &id,
                                  const std::shared_ptr<MeshIdentity> &keys = MeshIdentity::create()) {
    return PeerProfile(id, "Person " + id, 30, "other", keys->publicKeys());
}

/// A profile shown under an alias (the hello of a session), without tags.
inline PeerProfile aliasProfile(const std::shared_ptr<MeshIdentity> &alias = MeshIdentity::create()) {
    return PeerProfile(alias->id(), "Alias", 0, "unspecified", alias->publicKeys());
}

inline PeerProfile withTags(const PeerProfile &p, std::vector<std::string> tags) {
    return PeerProfile(p.id(), p.name(), p.age(), p.gender(), p.identity(), std::move(tags), p.visible());
}

class DiscoveryIdentityTest : public ::testing::Test {
protected:
    std::shared_ptr<DiscoveryIdentity> make(const std::shared_ptr<MeshIdentity> &identity) {
        return awaitTask(DiscoveryIdentity::create(
            identity, [this]() { return countSave(&saves, &failSaves); }, clock));
    }
    std::shared_ptr<DiscoveryIdentity> make() { return make(longTerm); }

    /// Lets a task whose save waits on the clock finish.
    template <typename T> T settle(QCoro::Task<T> task) {
        clock.advance(1s);
        return awaitTask(std::move(task));
    }

    /// Puts a discovery record into the long-term identity, as an earlier run saved it.
    void store(const Map &record) { longTerm->metadata()["discovery"] = toOrderedJson(record); }
    Map saved() const { return fromOrderedJson(longTerm->metadata().at("discovery")).asMap(); }

    static Map aliasEntry(const std::shared_ptr<MeshIdentity> &alias, TimePoint created,
                          std::optional<TimePoint> retired) {
        return Map{{"key", alias->exportSecret()},
                   {"created", formatIsoUtc(created)},
                   {"retired", retired ? Value(formatIsoUtc(*retired)) : Value()}};
    }

    static Map contactRecord(const PeerProfile &profile, const SymmetricKey &secret, bool verified,
                             std::optional<TimePoint> lastOutbound, bool disabled = false) {
        return Map{{"verified", verified},
                   {"lastOutbound", lastOutbound ? Value(formatIsoUtc(*lastOutbound)) : Value()},
                   {"recognitionDisabled", disabled},
                   {"profile", profile.toJson()},
                   {"currentAlias", "a"},
                   {"wireProfile", Value()},
                   {"generation", 1},
                   {"secret", secretText(secret)}};
    }

    void bind(DiscoveryIdentity &discovery, const PeerProfile &alias, const PeerProfile &contact,
              const SymmetricKey &secret, std::int64_t generation = 1, bool verified = false,
              std::optional<PeerProfile> discoveryProfile = std::nullopt) {
        awaitTask(discovery.bind(alias, contact, secret, discoveryProfile, generation, true, verified));
    }

    ManualClock clock;
    std::shared_ptr<MeshIdentity> longTerm = MeshIdentity::create();
    int saves = 0;
    bool failSaves = false;
};

} // namespace zorim::test::discovery
