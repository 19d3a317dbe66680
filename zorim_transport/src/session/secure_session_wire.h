#pragma once

// The messages of the secure session, built outside its coroutines (GCC 12 rejects braced string
// literals inside a coroutine body) and kept together with the protocol's labels.

#include <cstdint>
#include <optional>
#include <string>

#include "core/bytes.h"
#include "core/value.h"

namespace zorim::session_wire {

inline constexpr const char *kNoiseLabel = "zorim/noise/v4:";
inline constexpr const char *kIdentityLabel = "zorim/identity/v4:";

inline constexpr const char *kIncompatible = "Update required: incompatible protocol";
inline constexpr const char *kInvalidConnection = "Invalid or unavailable connection";

Map commit(ByteView hash);
Map reveal(const Bytes &hello);
Map signedHello(const Bytes &body, const std::string &proof);
Map helloBody(bool initiator, bool verificationOnly, bool requestedConversation, Map profile, const std::string &key,
              const std::string &nonce);

Map approved(bool automatic, bool verified);
/// Content with only a "kind": "declined", "ping", "pong".
Map bare(const char *kind);
Map data(Bytes packet);
Map identity(const std::string &profile, const std::string &proof, const std::string &discovery,
             std::int64_t generation, const std::string &wireProof);

/// "zorim/identity/v4:" transcript ":" profile ":" discovery ":" generation.
std::string identityStatement(const std::string &transcript, const std::string &profile, const std::string &discovery,
                              std::int64_t generation);

/// The associated data of a datagram: {"session", "sequence"}.
Map datagramBinding(const std::string &sessionId, const Bytes &sequence);
Map datagram(const std::string &sessionId, const Bytes &sequence, Bytes sealed);

/// A content frame ready to be sealed in place: room for the frame header, the encoded content, room
/// for the tag.
Bytes unsealedContent(const Map &content);
/// The same for `data(packet)`, whose canonical encoding is written here directly: application packets
/// are the bulk of a session's traffic and skip the generic encoder's copies.
Bytes unsealedData(ByteView packet);
/// The size of what precedes the packet when `encoded` is exactly the canonical encoding of
/// `data(packet)`; nothing for any other content.
std::optional<std::size_t> dataPrefixSize(ByteView encoded);

Bytes littleEndian64(std::uint64_t value);
std::uint64_t readLittleEndian64(ByteView bytes);

} // namespace zorim::session_wire
