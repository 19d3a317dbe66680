/*
 * Checks an author's Ed25519 signature over some bytes, keeping one prepared verifier per
 * signing-key text in an insertion-ordered cache. Authors met again skip decoding and preparing
 * the key, and any decode or preparation failure gives false rather than an error.
 */
#include "mesh/author_keys.h"

#include "core/encoding.h"

namespace zorim::mesh {

bool AuthorKeys::verify(const Map &publicKeys, ByteView bytes, std::string_view signature) {
    try {
        const Value *signing = publicKeys.find("signing");
        if (signing == nullptr || !signing->isText()) return false;
        const std::string &keyText = signing->asText();
        std::shared_ptr<const crypto::Ed25519Verifier> verifier;
        // A cache hit reuses the verifier as is; `set` on an existing key would not move it, so
        // order follows first preparation.
        if (const auto *known = _verifiers.find(keyText)) {
            verifier = *known;
        } else {
            const auto key = decodeCanonicalBase64(keyText);
            if (!key) return false;
            verifier = crypto::Ed25519Verifier::create(*key);
            if (!verifier) return false;
            _verifiers.set(keyText, verifier);
            // Each new key is trimmed straight after insertion: the 257th distinct key drops the
            // earliest prepared one.
            while (_verifiers.size() > kCapacity)
                _verifiers.dropOldest();
        }
        // Only the key is cached; the signature is decoded anew on every call.
        const auto signatureBytes = decodeCanonicalBase64(signature);
        if (!signatureBytes) return false;
        return verifier->verify(bytes, *signatureBytes);
    } catch (...) {
        // Allocation failure is the only thing left that can throw; still an answer, not an error.
        return false;
    }
}

} // namespace zorim::mesh
