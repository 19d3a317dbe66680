#include <benchmark/benchmark.h>

#include "core/binary_codec.h"
#include "core/crypto.h"
#include "identity/mesh_identity.h"
#include "identity/peer_profile.h"
#include "mesh/private_sealed_packet.h"
#include "session/sealed_payload.h"

using namespace zorim;

namespace {

// Sender and receiver with stored profiles, and an application frame sized so that the signed packet
// fills the 16 KiB a sealed private packet may hold.
struct PrivateExchange {
    std::shared_ptr<MeshIdentity> sender = MeshIdentity::create();
    std::shared_ptr<MeshIdentity> alias = MeshIdentity::create();
    std::shared_ptr<MeshIdentity> receiver = MeshIdentity::create();
    PeerProfile senderProfile{"a1b2c3d4e5f6", "Sender", 0, "unspecified", sender->publicKeys()};
    PeerProfile receiverProfile{"f6e5d4c3b2a1", "Receiver", 0, "unspecified", receiver->publicKeys()};
    PrivateSenderLookup lookup = [this](const std::string &id) -> std::optional<PeerProfile> {
        if (id == senderProfile.id()) return senderProfile;
        return std::nullopt;
    };
    Bytes application;

    PrivateExchange() {
        const std::size_t probe = 16000;
        application = Bytes(probe, 0x33);
        const Bytes body = BinaryCodec::encodeMap(innerMap());
        const Bytes packet = BinaryCodec::encodeMap(Map{{"body", body}, {"signature", sender->sign("x")}});
        application.resize(probe + (SealedPayload::kMaxPrivatePlaintext - packet.size()), 0x33);
    }

    Map innerMap() const {
        return Map{{"from", senderProfile.toJson()},
                   {"to", receiverProfile.id()},
                   {"discovery", alias->id()},
                   {"data", application}};
    }
};

} // namespace

// One sealed private packet made and opened: sign, seal, frame; parse, open, check the sender.
static void BM_PrivateSealOpen16K(benchmark::State &state) {
    const PrivateExchange exchange;
    for (auto _ : state) {
        const Bytes frame = PrivateSealedPacket::seal(*exchange.sender, exchange.application, exchange.receiverProfile,
                                                      exchange.senderProfile, exchange.alias->id());
        auto opened = PrivateSealedPacket::open(exchange.lookup, *exchange.receiver, frame,
                                                exchange.receiverProfile.id(), exchange.alias->id());
        benchmark::DoNotOptimize(opened.payload.data());
    }
    state.counters["applicationBytes"] = static_cast<double>(exchange.application.size());
}
BENCHMARK(BM_PrivateSealOpen16K);

// The primitive calls of the same exchange alone, over buffers of the same sizes: on sealing an
// ephemeral X25519 pair, one agreement, HKDF, an Ed25519 signature and a ChaCha20-Poly1305 seal; on
// opening one agreement, HKDF, the AEAD open and an Ed25519 verification.
static void BM_RawSealPrimitives16K(benchmark::State &state) {
    const PrivateExchange exchange;
    const Ed25519Seed seed = crypto::ed25519GenerateSeed();
    const Ed25519PublicKey signingPublic = crypto::ed25519PublicKey(seed);
    const X25519PrivateKey receiverPrivate = crypto::x25519GeneratePrivate();
    const X25519PublicKey receiverPublic = crypto::x25519PublicKey(receiverPrivate);
    const Bytes body = BinaryCodec::encodeMap(exchange.innerMap());
    const Bytes plaintext(SealedPayload::kMaxPrivatePlaintext, 0x44);
    const Bytes label = toBytes(SealedPayload::kPrivateLabel);
    const Bytes nonce(crypto::kAeadNonceSize, 1);
    for (auto _ : state) {
        const Ed25519Signature signature = crypto::ed25519Sign(seed, body);
        const X25519PrivateKey ephemeral = crypto::x25519GeneratePrivate();
        const X25519PublicKey ephemeralPublic = crypto::x25519PublicKey(ephemeral);
        const SymmetricKey shared = crypto::x25519SharedSecret(ephemeral, receiverPublic);
        const SecretBuffer key = crypto::hkdfSha256(shared.view(), label, label, 32);
        const Bytes sealed = crypto::chachaSeal(key.view(), nonce, label, plaintext);

        const SymmetricKey openShared = crypto::x25519SharedSecret(receiverPrivate, ephemeralPublic);
        const SecretBuffer openKey = crypto::hkdfSha256(openShared.view(), label, label, 32);
        const auto opened = crypto::chachaOpen(openKey.view(), nonce, label, sealed);
        const bool valid = opened && crypto::ed25519Verify(signingPublic, body, signature);
        if (!valid) state.SkipWithError("primitives failed");
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(BM_RawSealPrimitives16K);
