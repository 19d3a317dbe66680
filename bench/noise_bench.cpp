#include <benchmark/benchmark.h>

#include "core/crypto.h"
#include "session/noise_xx.h"
// The in-memory carrier and simulated devices that the session tests use.
#include "../tests/support/session_fixture.h"

using namespace zorim;

namespace {

struct FixedKeys {
    crypto::X25519KeyPair initiatorStatic = crypto::X25519KeyPair::generate();
    crypto::X25519KeyPair initiatorEphemeral = crypto::X25519KeyPair::generate();
    crypto::X25519KeyPair responderStatic = crypto::X25519KeyPair::generate();
    crypto::X25519KeyPair responderEphemeral = crypto::X25519KeyPair::generate();
    Bytes prologue = toBytes("zorim/noise/v4:/sli0rO/9h6vGbBzbC8VsZGD+uuwwF9A1X5wEB0QwO4=");
};

} // namespace

// Both sides of one handshake in memory; the key pairs are made once, outside the timing.
static void BM_NoiseXXHandshake(benchmark::State &state) {
    const FixedKeys keys;
    for (auto _ : state) {
        auto initiator = NoiseXX::create(true, keys.initiatorStatic, keys.prologue, keys.initiatorEphemeral);
        auto responder = NoiseXX::create(false, keys.responderStatic, keys.prologue, keys.responderEphemeral);
        responder.readMessage(initiator.writeMessage());
        initiator.readMessage(responder.writeMessage());
        responder.readMessage(initiator.writeMessage());
        benchmark::DoNotOptimize(initiator.sendCipher());
        benchmark::DoNotOptimize(responder.receiveCipher());
    }
}
BENCHMARK(BM_NoiseXXHandshake);

// The primitive calls one handshake makes on both sides, alone: 6 X25519, 8 HKDF (6 key mixes
// and 2 splits), 16 SHA-256 hash mixes, 4 AEAD seals and 4 AEAD opens.
static void BM_NoisePrimitiveFloor(benchmark::State &state) {
    const FixedKeys keys;
    const SymmetricKey key;
    const Sha256Digest hash;
    const Bytes nonce(crypto::kAeadNonceSize, 0);
    const Bytes sealedKey = crypto::chachaSeal(key.view(), nonce, hash.view(), keys.initiatorStatic.publicKey.view());
    const Bytes sealedEmpty = crypto::chachaSeal(key.view(), nonce, hash.view(), {});
    for (auto _ : state) {
        for (int i = 0; i < 6; ++i) {
            benchmark::DoNotOptimize(
                crypto::x25519SharedSecret(keys.initiatorEphemeral.privateKey, keys.responderStatic.publicKey));
        }
        for (int i = 0; i < 6; ++i)
            benchmark::DoNotOptimize(crypto::hkdfSha256(key.view(), key.view(), {}, 64));
        for (int i = 0; i < 2; ++i)
            benchmark::DoNotOptimize(crypto::hkdfSha256({}, key.view(), {}, 64));
        for (int i = 0; i < 16; ++i) {
            benchmark::DoNotOptimize(crypto::sha256(concat({hash.view(), keys.prologue})));
        }
        for (int i = 0; i < 2; ++i) {
            benchmark::DoNotOptimize(
                crypto::chachaSeal(key.view(), nonce, hash.view(), keys.initiatorStatic.publicKey.view()));
            benchmark::DoNotOptimize(crypto::chachaSeal(key.view(), nonce, hash.view(), {}));
            benchmark::DoNotOptimize(crypto::chachaOpen(key.view(), nonce, hash.view(), sealedKey));
            benchmark::DoNotOptimize(crypto::chachaOpen(key.view(), nonce, hash.view(), sealedEmpty));
        }
    }
}
BENCHMARK(BM_NoisePrimitiveFloor);

// Two sessions over the in-memory carrier, from the first frame until both are connected with
// their identities exchanged; the identities are made once, outside the timing.
static void BM_SecureSessionSetup(benchmark::State &state) {
    ManualClock clock;
    const test::SessionDevice alice("alice-device");
    const test::SessionDevice bob("bob-device");
    for (auto _ : state) {
        test::SessionPair pair(alice.config(true, clock), bob.config(false, clock));
        pair.startBoth();
        startDetached(pair.a->consent(), "consent failed: ");
        startDetached(pair.b->consent(), "consent failed: ");
        pair.carrier.flush();
        if (pair.a->state() != SessionState::connected || pair.b->state() != SessionState::connected) {
            state.SkipWithError("sessions did not connect");
            break;
        }
    }
}
BENCHMARK(BM_SecureSessionSetup);
