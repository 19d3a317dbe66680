/*
 * Assembles the maps exchanged over a secure session: commit and reveal with the signed hello for
 * the handshake, kind-tagged control and data messages, the identity message and the text its
 * proof covers, and datagram envelopes. Each builder only places its arguments into a Map and
 * neither validates nor encodes them. Two helpers convert a 64-bit counter to and from eight
 * little-endian bytes.
 */
#include "secure_session_wire.h"

namespace zorim::session_wire {

Map commit(ByteView hash) {
    return Map{{"type", "commit"}, {"version", 4}, {"hash", Bytes(hash.begin(), hash.end())}};
}

Map reveal(const Bytes &hello) {
    return Map{{"type", "reveal"}, {"hello", hello}};
}

Map signedHello(const Bytes &body, const std::string &proof) {
    return Map{{"body", body}, {"proof", proof}};
}

Map helloBody(bool initiator, bool verificationOnly, bool requestedConversation, Map profile, const std::string &key,
              const std::string &nonce) {
    // Both version and wireVersion are fixed at 4, and every capability flag is always true; only
    // initiator, verificationOnly, requestedConversation and the profile, key and nonce vary.
    return Map{
        {"version", 4},
        {"initiator", initiator},
        {"verificationOnly", verificationOnly},
        {"supportsConsent", true},
        {"supportsGroups", true},
        {"supportsBinary", true},
        {"supportsNoiseXX", true},
        {"wireVersion", 4},
        {"requestedConversation", requestedConversation},
        {"profile", std::move(profile)},
        {"key", key},
        {"nonce", nonce},
    };
}

Map approved(bool automatic, bool verified) {
    return Map{{"kind", "approved"}, {"automatic", automatic}, {"verified", verified}};
}

Map bare(const char *kind) {
    return Map{{"kind", kind}};
}

Map data(Bytes packet) {
    return Map{{"kind", "data"}, {"data", std::move(packet)}};
}

Map identity(const std::string &profile, const std::string &proof, const std::string &discovery,
             std::int64_t generation, const std::string &wireProof) {
    return Map{{"kind", "identity"},     {"profile", profile},       {"proof", proof},
               {"discovery", discovery}, {"generation", generation}, {"wireProof", wireProof}};
}

// Builds kIdentityLabel followed directly by the transcript, then profile, discovery and
// generation separated by ':'. For example, generation 7 makes the text end in ":7".
std::string identityStatement(const std::string &transcript, const std::string &profile, const std::string &discovery,
                              std::int64_t generation) {
    return std::string(kIdentityLabel) + transcript + ":" + profile + ":" + discovery + ":" +
           std::to_string(generation);
}

// The same session and sequence entries as datagram, without the data entry.
Map datagramBinding(const std::string &sessionId, const Bytes &sequence) {
    return Map{{"session", sessionId}, {"sequence", sequence}};
}

Map datagram(const std::string &sessionId, const Bytes &sequence, Bytes sealed) {
    return Map{{"session", sessionId}, {"sequence", sequence}, {"data", std::move(sealed)}};
}

// Least significant byte first: 0x0102 becomes 02 01 00 00 00 00 00 00.
Bytes littleEndian64(std::uint64_t value) {
    Bytes out(8);
    for (int i = 0; i < 8; ++i)
        out[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(value >> (8 * i));
    return out;
}

// Reads exactly the first eight bytes, starting from the last so each shift moves the later bytes
// up. This is the inverse of littleEndian64. The caller must pass at least eight bytes, since the
// length is not checked here.
std::uint64_t readLittleEndian64(ByteView bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i)
        value = (value << 8) | bytes[static_cast<std::size_t>(i)];
    return value;
}

} // namespace zorim::session_wire
