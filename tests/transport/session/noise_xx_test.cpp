/*
 * Tests NoiseXX, the three-message XX handshake state, and NoiseCipher, the transport cipher it
 * hands out once complete. The vector test replays a stored transcript with fixed keys and checks
 * the messages, the handshake hash, the remote keys and the split keys. The other handshake tests
 * run generated pairs through the fixed turn order: initiator writes, responder reads, responder
 * writes, initiator reads, and so on. Many failure tests also check that an error during a step
 * destroys the state, so any later call fails with a StateError instead of going on from a
 * half-updated hash.
 */
#include "session/noise_xx.h"

#include <algorithm>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/encoding.h"
#include "core/json.h"

using namespace zorim;
using testing::StrEq;
using testing::ThrowsMessage;

namespace {

// Builds a key pair from a hex-encoded private key as the vector file stores it; the public half
// is derived, so the vector needs only private keys for the two parties.
crypto::X25519KeyPair keyPair(const std::string &hex) {
    return crypto::X25519KeyPair::fromPrivate(X25519PrivateKey::fromView(hexDecode(hex)));
}

// Reads the handshake vector from the directory given by the ZORIM_TEST_VECTORS macro; a missing
// file makes parse fail and the test error out.
OrderedJson loadVector() {
    std::ifstream in(std::string(ZORIM_TEST_VECTORS) + "/noise_xx_handshake.json");
    return OrderedJson::parse(in);
}

struct Pair {
    NoiseXX initiator;
    NoiseXX responder;
};

// Generates fresh static keys for each side; both ends get the same prologue, which both mix into
// their handshake hashes.
Pair newPair(ByteView prologue = asBytes("zorim/noise/v4:test")) {
    return {NoiseXX::create(true, crypto::X25519KeyPair::generate(), prologue),
            NoiseXX::create(false, crypto::X25519KeyPair::generate(), prologue)};
}

// Runs the three XX messages in their only valid order: the initiator's ephemeral, the responder's
// reply, then the initiator's final message. Afterwards both sides are complete.
void runHandshake(Pair &pair) {
    pair.responder.readMessage(pair.initiator.writeMessage());
    pair.initiator.readMessage(pair.responder.writeMessage());
    pair.responder.readMessage(pair.initiator.writeMessage());
}

} // namespace

// Every message, the handshake hash and both transport directions must match the stored vector
// byte for byte, so any change to the wire form or key schedule shows up here.
TEST(NoiseXXTest, FixedKeysReproduceTheStoredVector) {
    const auto vector = loadVector();
    const Bytes prologue = toBytes(vector["prologue"].get<std::string>());
    auto initiator =
        NoiseXX::create(true, keyPair(vector["initiatorStatic"]), prologue, keyPair(vector["initiatorEphemeral"]));
    auto responder =
        NoiseXX::create(false, keyPair(vector["responderStatic"]), prologue, keyPair(vector["responderEphemeral"]));

    // readMessage returns the decrypted payload. The vector's messages carry none, so an empty
    // result is expected at every step.
    const Bytes m0 = initiator.writeMessage();
    EXPECT_EQ(hexEncode(m0), vector["messages"][0]);
    EXPECT_TRUE(responder.readMessage(m0).empty());
    const Bytes m1 = responder.writeMessage();
    EXPECT_EQ(hexEncode(m1), vector["messages"][1]);
    EXPECT_TRUE(initiator.readMessage(m1).empty());
    const Bytes m2 = initiator.writeMessage();
    EXPECT_EQ(hexEncode(m2), vector["messages"][2]);
    EXPECT_TRUE(responder.readMessage(m2).empty());

    ASSERT_TRUE(initiator.complete() && responder.complete());
    EXPECT_EQ(hexEncode(initiator.handshakeHash().view()), vector["handshakeHash"]);
    EXPECT_EQ(initiator.handshakeHash(), responder.handshakeHash());
    EXPECT_EQ(hexEncode(responder.remoteStatic()->view()),
              hexEncode(keyPair(vector["initiatorStatic"]).publicKey.view()));
    EXPECT_EQ(hexEncode(initiator.remoteStatic()->view()),
              hexEncode(keyPair(vector["responderStatic"]).publicKey.view()));

    // The split keys, seen through the first transport message of each direction.
    const Bytes plaintext = toBytes(vector["transportPlaintext"].get<std::string>());
    // A transport nonce is four zero bytes followed by the 64-bit counter, so the first message of
    // each direction uses an all-zero nonce. Sealing by hand with a stored key and no associated
    // data proves which split key each cipher holds.
    const Bytes zeroNonce(12, 0);
    const Bytes sent = initiator.sendCipher()->encrypt(plaintext);
    EXPECT_EQ(hexEncode(sent), vector["transportCiphertext"]);
    EXPECT_EQ(sent, crypto::chachaSeal(hexDecode(vector["initiatorToResponderKey"].get<std::string>()), zeroNonce, {},
                                       plaintext));
    EXPECT_EQ(responder.receiveCipher()->decrypt(sent), plaintext);
    const Bytes back = responder.sendCipher()->encrypt(plaintext);
    EXPECT_EQ(back, crypto::chachaSeal(hexDecode(vector["responderToInitiatorKey"].get<std::string>()), zeroNonce, {},
                                       plaintext));
    EXPECT_EQ(initiator.receiveCipher()->decrypt(back), plaintext);
}

// No prologue bytes are given, so the starting hash can be compared with a value computed from the
// protocol name alone, before any message is processed.
TEST(NoiseXXTest, EmptyPrologueHashesTheProtocolName) {
    auto state = NoiseXX::create(true, crypto::X25519KeyPair::generate(), {});
    EXPECT_EQ(state.handshakeHash(), crypto::sha256(asBytes(NoiseXX::kProtocolName)));
    EXPECT_EQ(state.messageIndex(), 0);
}

TEST(NoiseXXTest, GeneratedKeysAgreeAndTransportWorksBothWays) {
    auto pair = newPair();
    runHandshake(pair);
    EXPECT_EQ(pair.initiator.handshakeHash(), pair.responder.handshakeHash());
    // The responder keeps the remote ephemeral after completion, and it equals the initiator's own
    // ephemeral public key.
    EXPECT_EQ(*pair.responder.remoteEphemeral(), pair.initiator.ephemeralKeyPair().publicKey);
    for (int i = 0; i < 3; ++i) {
        const Bytes text = toBytes("message " + std::to_string(i));
        EXPECT_EQ(pair.responder.receiveCipher()->decrypt(pair.initiator.sendCipher()->encrypt(text)), text);
        EXPECT_EQ(pair.initiator.receiveCipher()->decrypt(pair.responder.sendCipher()->encrypt(text)), text);
    }
    // Each of the three sends advances the counter by one, so the next nonce used would be 3.
    EXPECT_EQ(pair.initiator.sendCipher()->counter(), 3u);
}

// Minimum lengths follow the XX patterns with empty payloads. Message 0 needs the 32-byte
// ephemeral. Message 1 needs 96 bytes: a 32-byte ephemeral, a 48-byte encrypted static key and a
// 16-byte payload tag. Message 2 needs 64 bytes: a 48-byte encrypted static key and a 16-byte tag.
// At index 0, 65535 bytes is accepted and 65536 refused. Every refused length leaves the reader
// destroyed.
TEST(NoiseXXTest, MessageLengthLimits) {
    struct Case {
        int index; // message index the responder or initiator reads
        std::size_t length;
        bool accepted;
    };
    const Case cases[] = {{0, 31, false},    {0, 32, true},  {0, 65535, true},
                          {0, 65536, false}, {1, 95, false}, {2, 63, false}};
    for (const auto &c : cases) {
        auto pair = newPair();
        // To read message 2 the responder must already have read message 0 and written message 1,
        // so the first two messages are exchanged for real.
        if (c.index == 2) {
            pair.responder.readMessage(pair.initiator.writeMessage());
            pair.initiator.readMessage(pair.responder.writeMessage());
        }
        NoiseXX &reader = c.index == 1 ? pair.initiator : pair.responder;
        // The initiator may only read after writing message 0. Its output is discarded, because
        // only the initiator's own turn order matters for this read.
        if (c.index == 1) pair.initiator.writeMessage();
        // All bytes are 9. At index 0 nothing is decrypted, so this filler is enough for the
        // accepted cases; the other cases are refused on length alone.
        const Bytes message(c.length, 9);
        if (c.accepted) {
            EXPECT_NO_THROW(reader.readMessage(message)) << c.length;
        } else {
            EXPECT_THAT([&] { reader.readMessage(message); },
                        ThrowsMessage<FormatError>(StrEq("Invalid Noise message length")))
                << c.index << " " << c.length;
            EXPECT_TRUE(reader.destroyed());
        }
    }
}

// The first message is sent before any DH and so has no key. Whatever follows the 32-byte
// ephemeral comes back unencrypted as the payload.
TEST(NoiseXXTest, FirstMessagePayloadTravelsInTheClear) {
    auto pair = newPair();
    Bytes message = pair.initiator.writeMessage();
    const Bytes extra = toBytes("12345678");
    message.insert(message.end(), extra.begin(), extra.end());
    EXPECT_EQ(pair.responder.readMessage(message), extra);
    EXPECT_EQ(pair.responder.messageIndex(), 1);
}

TEST(NoiseXXTest, LowOrderEphemeralAbortsAndDestroys) {
    auto pair = newPair();
    pair.initiator.writeMessage();
    // Reading an all-zero ephemeral succeeds because reading message 0 does no DH. The low-order
    // key only fails when the responder computes ee while writing message 1.
    pair.responder.readMessage(Bytes(32, 0));
    EXPECT_THAT([&] { pair.responder.writeMessage(); }, ThrowsMessage<FormatError>(StrEq("Invalid Noise DH")));
    EXPECT_TRUE(pair.responder.destroyed());
    EXPECT_THAT([&] { pair.responder.writeMessage(); }, ThrowsMessage<StateError>(StrEq("Noise state unavailable")));
    // Destroying also clears the remote ephemeral, so nothing from the failed handshake stays
    // readable.
    EXPECT_FALSE(pair.responder.remoteEphemeral().has_value());
}

// Either side taking a step out of turn throws and destroys itself. The second block shows the
// destroyed responder then refusing even a valid message 0.
TEST(NoiseXXTest, OutOfTurnStepsFailAndDestroy) {
    {
        auto pair = newPair();
        EXPECT_THAT([&] { pair.initiator.readMessage(Bytes(32, 1)); },
                    ThrowsMessage<StateError>(StrEq("Unexpected Noise read")));
        EXPECT_TRUE(pair.initiator.destroyed());
    }
    {
        auto pair = newPair();
        EXPECT_THAT([&] { pair.responder.writeMessage(); }, ThrowsMessage<StateError>(StrEq("Unexpected Noise write")));
        EXPECT_THAT([&] { pair.responder.readMessage(pair.initiator.writeMessage()); },
                    ThrowsMessage<StateError>(StrEq("Noise state unavailable")));
    }
}

TEST(NoiseXXTest, TamperedStaticKeyFailsAuthentication) {
    auto pair = newPair();
    pair.responder.readMessage(pair.initiator.writeMessage());
    Bytes m1 = pair.responder.writeMessage();
    // Message 1 starts with the 32-byte ephemeral, followed by the encrypted static key. Byte 40
    // therefore lies inside the static key's ciphertext, and its tag check fails.
    m1[40] ^= 1;
    EXPECT_THAT([&] { pair.initiator.readMessage(m1); },
                ThrowsMessage<crypto::AuthenticationError>(StrEq("Authentication failed")));
    EXPECT_TRUE(pair.initiator.destroyed());
    // The tampered static key is never accepted, so no remote static key is recorded.
    EXPECT_FALSE(pair.initiator.remoteStatic().has_value());
}

// Completion is not destruction. Further steps are refused with the same error a destroyed state
// gives, yet the split ciphers keep working until destroy() is called, and destroy() then destroys
// both ciphers as well.
TEST(NoiseXXTest, StepsAfterCompletionRefusedAndCiphersKept) {
    auto pair = newPair();
    runHandshake(pair);
    EXPECT_THAT([&] { pair.initiator.writeMessage(); }, ThrowsMessage<StateError>(StrEq("Noise state unavailable")));
    EXPECT_THAT([&] { pair.responder.readMessage(Bytes(64, 0)); },
                ThrowsMessage<StateError>(StrEq("Noise state unavailable")));
    EXPECT_FALSE(pair.initiator.destroyed());
    const Bytes text = toBytes("still usable");
    EXPECT_EQ(pair.responder.receiveCipher()->decrypt(pair.initiator.sendCipher()->encrypt(text)), text);

    pair.initiator.destroy();
    EXPECT_TRUE(pair.initiator.sendCipher()->destroyed());
    EXPECT_TRUE(pair.initiator.receiveCipher()->destroyed());
}

// kMaxPlaintext plus the 16-byte tag is 65535. One byte more throws and leaves the cipher
// destroyed, so even an empty encrypt fails afterwards.
TEST(NoiseCipherTest, PlaintextLimit) {
    NoiseCipher cipher(SymmetricKey{});
    EXPECT_EQ(cipher.encrypt(Bytes(NoiseCipher::kMaxPlaintext, 1)).size(), 65535u);
    EXPECT_THAT([&] { cipher.encrypt(Bytes(NoiseCipher::kMaxPlaintext + 1, 1)); },
                ThrowsMessage<ArgumentError>(StrEq("Noise packet too large")));
    EXPECT_TRUE(cipher.destroyed());
    EXPECT_THAT([&] { cipher.encrypt({}); }, ThrowsMessage<StateError>(StrEq("Noise cipher unavailable")));
}

// The key is set up once per cipher and shared by its copies; every message still has its own nonce.
TEST(NoiseCipherTest, InPlaceAndCopiedCiphersMatchOneShotSealing) {
    // Sender and receiver start from the same key and counter 0. The texts range from empty to
    // several kilobytes.
    const auto key = SymmetricKey::fromView(Bytes(32, 7));
    NoiseCipher sender(key);
    NoiseCipher receiver(key);
    const Bytes texts[] = {{}, toBytes("x"), Bytes(100, 1), Bytes(5000, 2)};
    for (std::uint64_t counter = 0; counter < std::size(texts); ++counter) {
        const Bytes &text = texts[counter];
        Bytes nonce(12, 0);
        // The counters here stay below 256, so setting byte 4 alone writes the little-endian
        // counter after the four leading zero bytes.
        nonce[4] = static_cast<std::uint8_t>(counter);
        const Bytes expected = crypto::chachaSeal(key.view(), nonce, asBytes("aad"), text);

        // A copy starts from the sender's current counter, so its one-shot encrypt must equal the
        // sender's in-place result for the same message. The copy advancing its own counter does
        // not move the sender, whose count ends at 4.
        NoiseCipher copy = sender;
        EXPECT_EQ(copy.encrypt(text, asBytes("aad")), expected);
        // encryptInPlace seals all but the last kTagSize bytes and writes the tag into that room,
        // so the buffer is grown to plaintext plus tag first.
        Bytes message = text;
        message.resize(text.size() + NoiseCipher::kTagSize);
        sender.encryptInPlace(message, asBytes("aad"));
        EXPECT_EQ(message, expected);

        // decryptInto writes the plaintext over the front of the same buffer. Here the target span
        // is exactly the ciphertext length minus the tag; a smaller one is refused further down.
        receiver.decryptInto(message, std::span(message).first(text.size()), asBytes("aad"));
        EXPECT_TRUE(std::equal(text.begin(), text.end(), message.begin()));
    }
    EXPECT_EQ(sender.counter(), std::size(texts));
    EXPECT_EQ(receiver.counter(), std::size(texts));

    // A buffer shorter than one tag cannot hold even an empty plaintext's tag.
    Bytes tooShort(NoiseCipher::kTagSize - 1);
    EXPECT_THAT([&] { sender.encryptInPlace(tooShort); },
                ThrowsMessage<ArgumentError>(StrEq("Noise packet too small")));
    Bytes room(3);
    // A 20-byte ciphertext needs 4 bytes of room, so 3 is refused.
    EXPECT_THAT([&] { receiver.decryptInto(Bytes(20), room); },
                ThrowsMessage<ArgumentError>(StrEq("Invalid Noise plaintext room")));
}

// An explicit nonce overrides the receiver's counter, even when it is lower. The counter then
// continues from the nonce plus one, so it becomes 6 rather than 10.
TEST(NoiseCipherTest, ExplicitNonceMovesTheCounter) {
    NoiseCipher sender(SymmetricKey{}, 5);
    const Bytes sealed = sender.encrypt(toBytes("at five"));
    NoiseCipher receiver(SymmetricKey{}, 9);
    EXPECT_EQ(receiver.decrypt(sealed, {}, 5u), toBytes("at five"));
    EXPECT_EQ(receiver.counter(), 6u);
}

// A failed tag check destroys the receiver. A retry with the right associated data fails
// afterwards, and so does encrypting.
TEST(NoiseCipherTest, FailedDecryptionDestroys) {
    NoiseCipher sender(SymmetricKey{});
    NoiseCipher receiver(SymmetricKey{});
    Bytes sealed = sender.encrypt(toBytes("x"), asBytes("aad"));
    EXPECT_THROW(receiver.decrypt(sealed, asBytes("other aad")), crypto::AuthenticationError);
    EXPECT_THAT([&] { receiver.decrypt(sealed, asBytes("aad")); },
                ThrowsMessage<StateError>(StrEq("Noise cipher unavailable")));
    EXPECT_THAT([&] { receiver.encrypt({}); }, ThrowsMessage<StateError>(StrEq("Noise cipher unavailable")));
}

// 0 and 15 bytes are shorter than the 16-byte tag, and 65536 is over the 65535-byte message limit.
// Each one destroys the cipher.
TEST(NoiseCipherTest, CiphertextLengthLimits) {
    for (std::size_t length : {std::size_t{0}, std::size_t{15}, std::size_t{65536}}) {
        NoiseCipher cipher(SymmetricKey{});
        EXPECT_THAT([&] { cipher.decrypt(Bytes(length, 0)); },
                    ThrowsMessage<FormatError>(StrEq("Invalid Noise ciphertext length")))
            << length;
        EXPECT_TRUE(cipher.destroyed());
    }
}

// UINT64_MAX - 1 still encrypts and decrypts, which leaves both counters at UINT64_MAX. From there
// both directions refuse with nonce exhausted, before looking at the data.
TEST(NoiseCipherTest, LastUsableNonce) {
    NoiseCipher sender(SymmetricKey{}, UINT64_MAX - 1);
    NoiseCipher receiver(SymmetricKey{}, UINT64_MAX - 1);
    EXPECT_EQ(receiver.decrypt(sender.encrypt(toBytes("last"))), toBytes("last"));
    EXPECT_EQ(sender.counter(), UINT64_MAX);
    EXPECT_THAT([&] { sender.encrypt({}); }, ThrowsMessage<StateError>(StrEq("Noise nonce exhausted")));
    EXPECT_THAT([&] { receiver.decrypt(Bytes(16, 0)); }, ThrowsMessage<StateError>(StrEq("Noise nonce exhausted")));
}
