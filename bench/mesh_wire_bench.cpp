#include <benchmark/benchmark.h>

#include <openssl/evp.h>

#include "core/binary_codec.h"
#include "core/encoding.h"
#include "identity/mesh_identity.h"
#include "mesh/mesh_wire.h"
#include "core/value_json.h"

using namespace zorim;

namespace {

// A received data envelope of about 1 KiB: a typical body (version, kind, id, author profile, lifetime,
// recipient, a 700-byte data field) signed once, encoded as a frame of kind 4.
struct ReceivedEnvelope {
    std::shared_ptr<MeshIdentity> author = MeshIdentity::create();
    Bytes frame;
    Bytes signedBytes;
    Bytes signature;
    Bytes publicKey;

    ReceivedEnvelope() {
        Map profile = Map{{"id", author->id()},      {"name", "Relay author"},           {"age", 0},
                          {"gender", "unspecified"}, {"identity", author->publicKeys()}, {"recognition", List{}},
                          {"visible", true}};
        Map body{{"version", 4},
                 {"kind", "data"},
                 {"id", "c2FtcGxlLWZyYW1lLWlkLTEy"},
                 {"profile", profile},
                 {"lifetimeMs", 86400000},
                 {"to", crypto::sha256Hex(std::string_view("recipient"))},
                 {"data", base64Encode(Bytes(700, 0x5A))}};
        Map envelope = MeshWire::sign(encodeJson(body), *author);
        envelope.set("remainingMs", 86400000);
        envelope.set("hops", 2);
        frame = MeshWire::encode(envelope);
        const Bytes canonical = base64Decode(envelope.at("_canonicalBody").asText());
        signedBytes = concat({asBytes(MeshWire::kDomain), canonical});
        signature = base64Decode(envelope.at("signature").asText());
        publicKey = author->signingPublicKey().toBytes();
    }
};

} // namespace

// Decode one received frame and verify its author's signature over the received body bytes.
static void BM_EnvelopeVerify(benchmark::State &state) {
    const ReceivedEnvelope received;
    const Map keys = received.author->publicKeys();
    for (auto _ : state) {
        const Map envelope = MeshWire::decode(received.frame);
        const bool valid = MeshWire::verify(envelope, keys);
        if (!valid) state.SkipWithError("envelope did not verify");
        benchmark::DoNotOptimize(valid);
    }
    state.counters["frameBytes"] = static_cast<double>(received.frame.size());
}
BENCHMARK(BM_EnvelopeVerify);

// The bare OpenSSL Ed25519 check of the same signed bytes: the floor of envelope verification.
static void BM_RawEd25519Verify(benchmark::State &state) {
    const ReceivedEnvelope received;
    for (auto _ : state) {
        EVP_PKEY *key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, received.publicKey.data(), 32);
        EVP_MD_CTX *ctx = EVP_MD_CTX_new();
        const bool valid = EVP_DigestVerifyInit_ex(ctx, nullptr, nullptr, nullptr, nullptr, key, nullptr) == 1 &&
                           EVP_DigestVerify(ctx, received.signature.data(), received.signature.size(),
                                            received.signedBytes.data(), received.signedBytes.size()) == 1;
        EVP_MD_CTX_free(ctx);
        EVP_PKEY_free(key);
        if (!valid) state.SkipWithError("signature did not verify");
        benchmark::DoNotOptimize(valid);
    }
}
BENCHMARK(BM_RawEd25519Verify);
