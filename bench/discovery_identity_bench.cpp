#include <benchmark/benchmark.h>
#include <qcoro/qcorotask.h>

#include "core/crypto.h"
#include "identity/discovery_identity.h"
#include "core/encoding.h"
#include "core/iso_time.h"
#include "core/value_json.h"

using namespace zorim;

namespace {

constexpr int kContacts = 1000;
// More distinct aliases than the recognition cache holds, so that every call computes afresh.
constexpr int kAliases = 1024;

struct RecognitionSetup {
    ManualClock clock;
    std::vector<SymmetricKey> secrets;
    std::vector<PeerProfile> aliases;
    std::shared_ptr<DiscoveryIdentity> discovery;
    // Kept across runs so that a run never starts on aliases that the last one left in the cache.
    std::size_t next = 0;

    RecognitionSetup() {
        auto longTerm = MeshIdentity::create();
        const Map keys = MeshIdentity::create()->publicKeys();
        Map contacts;
        for (int i = 0; i < kContacts; ++i) {
            secrets.push_back(SymmetricKey::fromView(crypto::systemRandom().bytes(32)));
            const std::string id = "device-" + std::to_string(i);
            contacts.append(id, Map{{"verified", true},
                                    {"lastOutbound", Value()},
                                    {"recognitionDisabled", false},
                                    {"profile", PeerProfile(id, "Contact", 0, "unspecified", keys).toJson()},
                                    {"currentAlias", Value()},
                                    {"wireProfile", Value()},
                                    {"generation", 1},
                                    {"secret", base64Encode(secrets.back().view())}});
        }
        longTerm->metadata()["discovery"] = toOrderedJson(Map{{"contacts", std::move(contacts)}});
        discovery = QCoro::waitFor(DiscoveryIdentity::create(
            longTerm, []() -> QCoro::Task<> { co_return; }, clock));
        // The matching contact is the last one: every call makes one HMAC per contact.
        for (int i = 0; i < kAliases; ++i) {
            const std::string aliasId = crypto::sha256Hex(crypto::systemRandom().bytes(32));
            const std::string tag = DiscoveryIdentity::tag(base64Encode(secrets.back().view()), aliasId);
            aliases.emplace_back(aliasId, "Alias", 0, "unspecified", keys, std::vector<std::string>{tag});
        }
    }
};

RecognitionSetup &setup() {
    static RecognitionSetup instance;
    return instance;
}

void BM_RecognizeAmong1000(benchmark::State &state) {
    auto &s = setup();
    for (auto _ : state) {
        auto found = s.discovery->recognize(s.aliases[s.next]);
        benchmark::DoNotOptimize(found);
        if (!found) state.SkipWithError("alias not recognised");
        s.next = (s.next + 1) % s.aliases.size();
    }
}
BENCHMARK(BM_RecognizeAmong1000);

// The same HMACs alone: one per contact over the label and an alias id.
void BM_RawHmac1000(benchmark::State &state) {
    auto &s = setup();
    std::size_t next = 0;
    for (auto _ : state) {
        const std::string message = "zorim/discovery/v3:" + s.aliases[next].id();
        for (const auto &secret : s.secrets) {
            auto mac = crypto::hmacSha256(secret.view(), asBytes(message));
            benchmark::DoNotOptimize(mac);
        }
        next = (next + 1) % s.aliases.size();
    }
}
BENCHMARK(BM_RawHmac1000);

} // namespace
