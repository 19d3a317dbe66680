#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "await_task.h"
#include "core/encoding.h"
#include "core/value_json.h"
#include "mesh/mesh_router.h"
#include "mesh/mesh_wire.h"
#include "simulated_mesh.h"

namespace zorim::test {

/// One router on a manual clock with links whose sent frames are kept (with their kind and time), and
/// helpers that build signed frames as other devices would send them.
struct MeshRelayFixture {
    struct Sent {
        std::string link;
        std::string kind;
        std::string id;
        TimePoint at;
        Map envelope;
    };

    ManualClock clock;
    std::shared_ptr<MeshIdentity> me = MeshIdentity::create();
    std::shared_ptr<MeshIdentity> retired = MeshIdentity::create();
    std::map<std::string, std::string> contacts; ///< alias id -> contact id
    test::MemoryMeshStore pending, posts, flags;
    std::vector<Sent> sent;
    std::vector<std::string> lost;
    std::vector<AreaPost> areaPosts; ///< what the area sink was given
    std::set<std::string> failKinds; ///< frames of these kinds fail on every link
    std::unique_ptr<MeshRouter> router;

    MeshRelayFixture() { build(); }

    /// A new router over the same alias and stores, without links.
    void build() {
        MeshRouter::Collaborators c;
        c.identity = me;
        c.recipientOf = [this](const std::string &id) -> MeshRouter::IdentityPtr {
            return id == retired->id() ? retired : nullptr;
        };
        c.contactOf = [this](const PeerProfile &profile) -> std::optional<std::string> {
            auto it = contacts.find(profile.id());
            if (it == contacts.end()) return std::nullopt;
            return it->second;
        };
        c.profileSource = [this]() { return PeerProfile(me->id(), "Relay", 30, "female"); };
        c.addressSource = []() {
            std::vector<std::string> addresses;
            for (int i = 0; i < 10; ++i)
                addresses.push_back("10.0.0." + std::to_string(i));
            return addresses;
        };
        c.onData = [](MeshPeer, Bytes) -> QCoro::Task<> { co_return; };
        c.onArea = [this](const AreaPost &post) -> QCoro::Task<> {
            areaPosts.push_back(post);
            return finished();
        };
        c.onLinkLost = [this](const std::string &id) { lost.push_back(id); };
        c.pendingStore = &pending;
        c.publicStore = &posts;
        c.flagStore = &flags;
        c.clock = &clock;
        router.reset();
        router = std::make_unique<MeshRouter>(std::move(c));
    }

    /// Adds a link whose frames are kept; the greeting's frames are forgotten.
    void link(const std::string &id, LinkBandwidth bandwidth = LinkBandwidth::high) {
        test::awaitTask(router->addLink(
            id,
            [this, id](Bytes bytes) -> QCoro::Task<> {
                Map envelope = MeshWire::decode(bytes);
                const Map body = parseJsonObject(envelope.at("body").asText());
                if (failKinds.contains(body.at("kind").asText())) throw StateError("Link broken");
                sent.push_back(Sent{id, body.at("kind").asText(), body.at("id").asText(), clock.now(), envelope});
                co_return;
            },
            bandwidth));
        sent.clear();
    }

    /// How often the frame `id` was sent on `link`.
    std::size_t sentWithId(std::string_view id, std::string_view link) const {
        std::size_t n = 0;
        for (const auto &s : sent)
            n += s.id == id && s.link == link;
        return n;
    }

    /// Fills the seen memory with `count` new ids: frames of a kind this router does not know.
    void fillSeen(std::size_t count, const std::string &link = "in") {
        static const std::shared_ptr<MeshIdentity> filler = MeshIdentity::create();
        for (std::size_t i = 0; i < count; ++i) {
            const Map body{{"version", 4},
                           {"kind", "futureKind"},
                           {"id", "filler-" + std::to_string(fillerCount++)},
                           {"profile", profileOf(*filler)},
                           {"lifetimeMs", 3'600'000}};
            receive(frame(body, *filler, 1), link);
        }
    }
    std::size_t fillerCount = 0;

    std::size_t sentOf(std::string_view kind, std::string_view link = "") const {
        std::size_t n = 0;
        for (const auto &s : sent)
            n += s.kind == kind && (link.empty() || s.link == link);
        return n;
    }

    static Map profileOf(const MeshIdentity &identity) {
        return PeerProfile(identity.id(), "Author", 0, "unspecified", identity.publicKeys()).toJson();
    }

    static QCoro::Task<> finished() { co_return; }

    /// The alias the fixture's data packets are for: a device elsewhere in the mesh.
    static const MeshIdentity &elsewhere() {
        static const std::shared_ptr<MeshIdentity> identity = MeshIdentity::create();
        return *identity;
    }

    /// Gives this router a route to `elsewhere()` over `link`, as its presence relayed by a neighbour does.
    void routeToElsewhere(const std::string &link = "in", const std::string &presenceId = "p-elsewhere") {
        receive(frame(presenceBody(elsewhere(), presenceId), elsewhere(), 1), link);
    }

    /// A data packet of `author` for some device that is not this one (`elsewhere()`).
    static Map dataBody(const MeshIdentity &author, const std::string &id, std::int64_t lifetimeMs = 3'600'000,
                        bool bulk = false) {
        return Map{{"version", 4},
                   {"kind", "data"},
                   {"id", id},
                   {"profile", profileOf(author)},
                   {"to", elsewhere().id()},
                   {"lifetimeMs", lifetimeMs},
                   {"bulk", bulk},
                   {"large", false},
                   {"key", base64Encode(Bytes(32, 9))},
                   {"data", base64Encode(Bytes(40, 7))}};
    }

    static Map presenceBody(const MeshIdentity &author, const std::string &id, Value addresses = List{"10.1.1.1"},
                            std::int64_t lifetimeMs = 90'000) {
        return Map{{"version", 4},
                   {"kind", "presence"},
                   {"wireVersion", 4},
                   {"id", id},
                   {"profile", profileOf(author)},
                   {"addresses", std::move(addresses)},
                   {"lifetimeMs", lifetimeMs}};
    }

    static Map leaveBody(const MeshIdentity &author, const std::string &id) {
        return Map{{"version", 4},
                   {"kind", "leave"},
                   {"id", id},
                   {"profile", Map{{"id", author.id()}, {"name", "ZorimTalk"}, {"identity", author.publicKeys()}}},
                   {"lifetimeMs", 90'000}};
    }

    /// The frame as the author sends it (hops 0), or as a relay passes it on.
    static Bytes frame(const Map &body, const MeshIdentity &signer, std::int64_t hops = 0,
                       std::optional<std::int64_t> remainingMs = std::nullopt, bool highPath = false) {
        Map env = MeshWire::sign(encodeJson(body), signer);
        env.set("hops", hops);
        env.set("remainingMs", remainingMs.value_or(body.at("lifetimeMs").asInt()));
        env.set("highPath", highPath);
        return MeshWire::encode(env);
    }

    /// Runs receive; answers the error message, or empty.
    std::string receive(Bytes bytes, const std::string &link = "in") {
        return test::failureOf(router->receive(link, std::move(bytes)));
    }
};

} // namespace zorim::test
