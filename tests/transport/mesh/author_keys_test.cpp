/*
 * Checks that mesh::AuthorKeys gives the same answer as MeshIdentity::verifyBytes for a good
 * signature and for each kind of tampered message, signature or key map. The same AuthorKeys is
 * used for two rounds, so the second round meets keys it has already seen. A second test fills it
 * past kCapacity and checks that its size stays at the cap and that an author it let go still
 * verifies correctly.
 */
#include <gtest/gtest.h>

#include <functional>

#include "core/encoding.h"
#include "identity/mesh_identity.h"
#include "mesh/author_keys.h"

using namespace zorim;

namespace {

// The fixed message that every author signs.
const Bytes kSigned = toBytes("signed bytes");

} // namespace

// A prepared key answers exactly as a fresh check would, the first time and every later time.
TEST(AuthorKeysTest, AnswersAsAFreshCheckWhetherTheKeyIsKnownOrNot) {
    const auto author = MeshIdentity::create();
    const auto other = MeshIdentity::create();
    // Signed once. Each row edits a copy of this signature.
    const std::string signature = author->signBytes(kSigned);
    // change edits copies of the public keys, the message and the signature before both checks
    // run.
    struct Case {
        const char *name;
        std::function<void(Map &keys, Bytes &bytes, std::string &signature)> change;
        bool valid;
    };
    const std::vector<Case> cases{
        {"as signed", [](Map &, Bytes &, std::string &) {}, true},
        {"other bytes", [](Map &, Bytes &bytes, std::string &) { bytes.push_back(0); }, false},
        {"another author's signature", [&](Map &, Bytes &, std::string &s) { s = other->signBytes(kSigned); }, false},
        {"signature not base64", [](Map &, Bytes &, std::string &s) { s = "not base64!"; }, false},
        {"signature too short", [](Map &, Bytes &, std::string &s) { s = base64Encode(Bytes(63, 1)); }, false},
        {"key missing", [](Map &keys, Bytes &, std::string &) { keys.erase("signing"); }, false},
        {"key not text", [](Map &keys, Bytes &, std::string &) { keys.set("signing", 7); }, false},
        {"key too short", [](Map &keys, Bytes &, std::string &) { keys.set("signing", base64Encode(Bytes(31, 1))); },
         false},
        {"key of another author", [&](Map &keys, Bytes &, std::string &) { keys = other->publicKeys(); }, false},
    };
    // One instance shared by every row of both rounds.
    mesh::AuthorKeys keys;
    for (int round = 0; round < 2; ++round) { // the second round finds the keys prepared
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(c.name) + (round ? " (known)" : ""));
            Map publicKeys = author->publicKeys();
            Bytes bytes = kSigned;
            std::string s = signature;
            c.change(publicKeys, bytes, s);
            // The fresh check is the reference, and the instance must agree with it on every row.
            EXPECT_EQ(MeshIdentity::verifyBytes(bytes, s, publicKeys), c.valid);
            EXPECT_EQ(keys.verify(publicKeys, bytes, s), c.valid);
        }
    }
}

TEST(AuthorKeysTest, KeepsABoundedNumberOfKeysAndStillChecksThoseItLetGo) {
    mesh::AuthorKeys keys;
    const auto first = MeshIdentity::create();
    EXPECT_TRUE(keys.verify(first->publicKeys(), kSigned, first->signBytes(kSigned)));
    // kCapacity + 10 further authors push the first author out of a table capped at kCapacity.
    for (std::size_t i = 0; i < mesh::AuthorKeys::kCapacity + 10; ++i) {
        const auto author = MeshIdentity::create();
        ASSERT_TRUE(keys.verify(author->publicKeys(), kSigned, author->signBytes(kSigned)));
    }
    EXPECT_EQ(keys.size(), mesh::AuthorKeys::kCapacity);
    // The first author is no longer held, yet it still verifies and a wrong message still fails:
    // letting a key go changes only the size.
    EXPECT_TRUE(keys.verify(first->publicKeys(), kSigned, first->signBytes(kSigned)));
    EXPECT_FALSE(keys.verify(first->publicKeys(), toBytes("other"), first->signBytes(kSigned)));
}
