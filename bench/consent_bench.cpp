/*
 * Measures how fast one device recognises 256 mesh peers among its 100 contacts and makes the
 * consent decision through ConversationConsent. A second benchmark is the floor: it only runs the
 * HMAC tag checks directly. Both use one ConsentSetup built on first use. The setup writes the
 * contacts into the long-term identity's discovery metadata and creates a DiscoveryIdentity from
 * it, then a router and the consent role on top. It also precomputes four sets of peers whose
 * recognition tags are derived from the contact secrets. takeSet hands the sets out in turn.
 */
#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/bytes.h"
#include "core/crypto.h"
#include "core/encoding.h"
#include "core/iso_time.h"
#include "core/value_json.h"
#include "identity/discovery_identity.h"
#include "mesh/mesh_router.h"
#include "service/transport/consent/conversation_consent.h"

using namespace zorim;
using namespace std::chrono_literals;

namespace {

// Contacts device-0 to device-99, each with its own secret.
constexpr int kContacts = 100;
// Peers per pass. Every one of them is expected to be recognised and to consent.
constexpr int kPeers = 256;
// Four sets of 256 aliases are more than the recognition cache holds (512), so every pass computes
// afresh, as it does when the mesh's aliases rotate.
constexpr int kSets = 4;

// One device with 100 contacts (half verified, half inside a window) and 256 mesh peers, each shown
// under an alias tagged for one of the contacts, all on one manual clock.
struct ConsentSetup {
    // The contacts' lastOutbound stamps, the router and the consent role all read this clock. The
    // benchmarks never advance it.
    ManualClock clock;
    std::shared_ptr<MeshIdentity> longTerm = MeshIdentity::create();
    // Index i holds the secret of device-i. Peer j is tagged with secrets[j % 100], so in each set
    // contacts 0 to 55 are tagged three times and 56 to 99 twice.
    std::vector<SymmetricKey> secrets;
    std::array<std::vector<PeerProfile>, kSets> peerSets;
    std::shared_ptr<DiscoveryIdentity> discovery;
    std::unique_ptr<MeshRouter> router;
    std::unique_ptr<app::ConversationConsent> consent;
    std::size_t nextSet = 0;

    ConsentSetup() {
        Map contacts;
        for (int i = 0; i < kContacts; ++i) {
            secrets.push_back(SymmetricKey::fromView(crypto::systemRandom().bytes(32)));
            const std::string id = "device-" + std::to_string(i);
            // Even contacts are verified and have no lastOutbound. Odd ones carry an outbound
            // stamp one hour before the clock's time, which is the windowed case.
            const bool verified = i % 2 == 0;
            contacts.append(
                id, Map{{"verified", verified},
                        {"lastOutbound", verified ? Value() : Value(formatIsoUtc(clock.now() - 1h))},
                        {"recognitionDisabled", false},
                        {"profile",
                         PeerProfile(id, "Contact", 0, "unspecified", MeshIdentity::create()->publicKeys()).toJson()},
                        {"currentAlias", Value()},
                        {"wireProfile", Value()},
                        {"generation", 1},
                        {"secret", base64Encode(secrets.back().view())}});
        }
        // The contacts reach DiscoveryIdentity only through this metadata entry, so it is written
        // before create is called.
        longTerm->metadata()["discovery"] = toOrderedJson(Map{{"contacts", std::move(contacts)}});
        // The second argument is a coroutine that completes immediately and does nothing.
        discovery = QCoro::waitFor(DiscoveryIdentity::create(
            longTerm, []() -> QCoro::Task<> { co_return; }, clock));

        MeshRouter::Collaborators rc;
        rc.identity = discovery->current();
        rc.clock = &clock;
        router = std::make_unique<MeshRouter>(std::move(rc));

        app::ConversationConsent::Collaborators c;
        c.clock = &clock;
        c.identity = longTerm;
        c.discovery = discovery;
        // Consent reaches the router through a getter over this setup's member, so the router has
        // to live as long as consent does.
        c.router = [this]() { return router.get(); };
        c.communicationAllowed = []() { return true; };
        c.isBlocked = [](const std::string &) { return false; };
        consent = std::make_unique<app::ConversationConsent>(std::move(c));
        consent->restore();

        for (auto &set : peerSets) {
            for (int j = 0; j < kPeers; ++j) {
                const auto alias = MeshIdentity::create();
                const auto &secret = secrets[static_cast<std::size_t>(j % kContacts)];
                // The tag is computed from the contact's base64 secret and the alias id.
                // BM_RawConsent256 checks it by running the HMAC itself.
                const std::string tag = DiscoveryIdentity::tag(base64Encode(secret.view()), alias->id());
                set.emplace_back(alias->id(), "Alias", 0, "unspecified", alias->publicKeys(),
                                 std::vector<std::string>{tag});
            }
        }
    }

    // Hands out sets 0, 1, 2, 3, 0 and so on. Each pass therefore sees aliases that none of the
    // previous three passes used.
    const std::vector<PeerProfile> &takeSet() {
        const auto &set = peerSets[nextSet];
        nextSet = (nextSet + 1) % kSets;
        return set;
    }
};

// A function-local static, built on the first call and shared by both benchmarks.
ConsentSetup &consentSetup() {
    static ConsentSetup instance;
    return instance;
}

// Recognition and the consent decision through the consent role, for every peer.
void BM_ConsentAmong256(benchmark::State &state) {
    auto &s = consentSetup();
    for (auto _ : state) {
        int consenting = 0;
        for (const auto &peer : s.takeSet()) {
            // A peer counts only if it is recognised and its contact has conversation consent.
            // Fewer than 256 is reported as a skip.
            const auto contact = s.consent->recognized(peer);
            if (contact && s.consent->hasConversationConsent(contact->id())) ++consenting;
        }
        if (consenting != kPeers) state.SkipWithError("a peer was not recognised");
        benchmark::DoNotOptimize(consenting);
    }
    state.SetItemsProcessed(state.iterations() * kPeers);
}
BENCHMARK(BM_ConsentAmong256);

// The bare recognition of the same peers: decode each tag and run the HMACs over the contacts in the
// same order until one matches.
void BM_RawConsent256(benchmark::State &state) {
    auto &s = consentSetup();
    const std::string label(discovery::kTagLabel);
    for (auto _ : state) {
        int recognised = 0;
        for (const auto &peer : s.takeSet()) {
            // Only the first tag is checked, because each peer profile was built with exactly one.
            const Bytes wanted = base64UrlDecode(peer.recognition().front());
            const std::string message = label + peer.id();
            // Secrets are tried in contact order, stopping at the first match, so peer j costs j %
            // 100 + 1 HMACs. Example: peer 142 matches secret 42 on the 43rd HMAC.
            for (const auto &secret : s.secrets) {
                const auto mac = crypto::hmacSha256(secret.view(), asBytes(message));
                // Only the first kTagBytes of the MAC are compared with the decoded tag.
                if (constantTimeEqual(ByteView(mac.data(), discovery::kTagBytes), ByteView(wanted))) {
                    ++recognised;
                    break;
                }
            }
        }
        if (recognised != kPeers) state.SkipWithError("a peer was not recognised");
        benchmark::DoNotOptimize(recognised);
    }
    state.SetItemsProcessed(state.iterations() * kPeers);
}
BENCHMARK(BM_RawConsent256);

} // namespace
