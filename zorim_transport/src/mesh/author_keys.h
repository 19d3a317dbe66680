#pragma once

#include <memory>
#include <string_view>

#include "core/bytes.h"
#include "core/ed25519_verifier.h"
#include "core/value.h"
#include "mesh/insertion_ordered_map.h"

namespace zorim::mesh {

/// The signing keys of authors met lately, each prepared once: a neighbour relays frame after frame
/// of the same authors, and preparing the key anew for each check cost a good share of relaying.
class AuthorKeys {
public:
    /// Keys kept; the oldest leave first.
    static constexpr std::size_t kCapacity = 256;

    /// Whether `signature` (canonical base64) is the author's over `bytes`, the author's keys being
    /// `publicKeys` ({"signing": base64, ...}); false for any malformed key or signature.
    bool verify(const Map &publicKeys, ByteView bytes, std::string_view signature);
    std::size_t size() const { return _verifiers.size(); }

private:
    InsertionOrderedMap<std::shared_ptr<const crypto::Ed25519Verifier>> _verifiers; // by signing key text
};

} // namespace zorim::mesh
