/*
 * Checks PrivateGroup and the static manifest check of PrivateGroupEngine on their own, with no
 * network. A fixture builds signed manifests from fresh identities, one owner plus up to sixteen
 * others. verifyError turns any thrown exception into its message, so table-driven cases can
 * compare error text, with an empty string meaning the manifest passed. Further tests round-trip
 * the stored form through toJson and restore, check the 500-message cap and check trimText.
 */
#include <gtest/gtest.h>

#include "core/encoding.h"
#include "groups/private_group_engine.h"
#include "core/value_json.h"

using namespace zorim;

namespace {

// Each Member gets its own fresh identity; profile wraps that identity's public keys under any id,
// with a name derived from the id.
struct Member {
    std::shared_ptr<MeshIdentity> identity = MeshIdentity::create();
    PeerProfile profile(const std::string &id) const {
        return PeerProfile(id, "Name " + id, 0, "unspecified", identity->publicKeys());
    }
};

class PrivateGroupTest : public ::testing::Test {
protected:
    Member owner;
    // Sixteen entries; manifestMap never reads index 0, because slot 0 is the owner, so m1 through
    // m15 come from others[1] to others[15].
    std::vector<Member> others = std::vector<Member>(16);

    /// A manifest map owned by "m0" with `count` members.
    Map manifestMap(std::size_t count) const {
        List members;
        for (std::size_t i = 0; i < count; ++i) {
            const Member &m = i == 0 ? owner : others[i];
            members.emplace_back(m.profile("m" + std::to_string(i)).toJson());
        }
        return Map{{"id", "group-1"}, {"name", "Hikers"}, {"owner", "m0"}, {"epoch", 1}, {"members", members}};
    }

    // Returns the empty string when verification succeeds and the exception message otherwise.
    std::string verifyError(const std::string &text, const std::string &signature) const {
        try {
            PrivateGroupEngine::verifyManifest(text, signature);
            return "";
        } catch (const std::exception &error) {
            return error.what();
        }
    }
    std::string verifyError(const Map &manifest) const {
        const std::string text = encodeJson(manifest);
        // This form always signs with the owner's key, so only content rules can make it fail.
        return verifyError(text, owner.identity->sign(text));
    }
};

TEST_F(PrivateGroupTest, ManifestValidity) {
    auto with = [&](std::size_t count, const std::string &key, Value value) {
        Map m = manifestMap(count);
        m.set(key, std::move(value));
        return m;
    };
    // The pad key is first set empty to measure the encoded size without content; each 'p' then
    // adds one byte, so total minus base gives exactly total bytes, and 8193 lands one byte over
    // the accepted 8192.
    auto padded = [&](std::size_t total) {
        // An extra key pads the text to an exact size; readers ignore it.
        Map m = manifestMap(2);
        m.set("pad", "");
        const std::size_t base = encodeJson(m).size();
        m.set("pad", std::string(total - base, 'p'));
        return m;
    };
    Map duplicate = manifestMap(2);
    {
        List members = duplicate.at("members").asList();
        // Appending a copy of m1's entry makes m1 appear twice.
        members.push_back(members[1]);
        duplicate.set("members", members);
    }
    Map shortKey = manifestMap(2);
    {
        List members = shortKey.at("members").asList();
        Map member = members[1].asMap();
        // Replaces m1's signing key with 31 bytes while keeping its recipient key, so only the key
        // length is wrong.
        member.set("identity", Map{{"signing", base64Encode(Bytes(31, 1))},
                                   {"recipient", member.at("identity").asMap().at("recipient")}});
        members[1] = member;
        shortKey.set("members", members);
    }
    struct Case {
        std::string name;
        Map manifest;
        std::string error;
    };
    // Limits traced from the cases: a name of at most 80 characters and not blank, an id of at
    // most 64 without '|', a positive integer epoch, at least one member, no repeats, the owner
    // among members, text of at most 8192 bytes.
    const std::vector<Case> cases = {
        {"one member", manifestMap(1), ""},
        {"16 members", manifestMap(16), ""},
        {"8192 bytes", padded(8192), ""},
        {"8193 bytes", padded(8193), "Group too large"},
        {"name of 80", with(2, "name", std::string(80, 'n')), ""},
        {"name of 81", with(2, "name", std::string(81, 'n')), "Invalid group manifest"},
        {"name of spaces", with(2, "name", "   "), "Invalid group manifest"},
        {"id of 64", with(2, "id", std::string(64, 'i')), ""},
        {"id of 65", with(2, "id", std::string(65, 'i')), "Invalid group manifest"},
        {"id with a bar", with(2, "id", "a|b"), "Invalid group manifest"},
        {"epoch 0", with(2, "epoch", 0), "Invalid group manifest"},
        {"epoch as text", with(2, "epoch", "1"), "Invalid group manifest"},
        {"no members", with(1, "members", List{}), "Invalid group manifest"},
        {"repeated member", duplicate, "Invalid group manifest"},
        {"owner not a member", with(2, "owner", "m9"), "Invalid group manifest"},
        {"31-byte key", shortKey, "Invalid member keys"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(verifyError(c.manifest), c.error) << c.name;
    }
    // A seventeenth member with its own identity goes one past the sixteen the accepted case
    // allows.
    Map seventeen = manifestMap(16);
    List members = seventeen.at("members").asList();
    members.push_back(Member().profile("m16").toJson());
    seventeen.set("members", members);
    EXPECT_EQ(verifyError(seventeen), "Invalid group manifest");

    const std::string text = encodeJson(manifestMap(2));
    // A signature by a non-owner, text changed by one trailing space after signing, and a
    // signature that is not base64 all give the same message.
    EXPECT_EQ(verifyError(text, others[1].identity->sign(text)), "Invalid group signature");
    EXPECT_EQ(verifyError(text + " ", owner.identity->sign(text)), "Invalid group signature");
    EXPECT_EQ(verifyError(text, "not base64"), "Invalid group signature");
}

TEST_F(PrivateGroupTest, AccessorsReadTheManifestText) {
    const std::string text = encodeJson(manifestMap(3));
    const PrivateGroup group = PrivateGroupEngine::verifyManifest(text, owner.identity->sign(text));
    EXPECT_EQ(group.manifest, text); // kept as the exact text
    EXPECT_EQ(group.id(), "group-1");
    EXPECT_EQ(group.name(), "Hikers");
    EXPECT_EQ(group.owner(), "m0");
    EXPECT_EQ(group.epoch(), 1);
    ASSERT_EQ(group.members().size(), 3u);
    EXPECT_EQ(group.members()[2].id(), "m2");
    EXPECT_EQ(group.member("m1")->name(), "Name m1");
    EXPECT_FALSE(group.member("m7").has_value());
    // A freshly verified group starts neither accepted nor declined.
    EXPECT_FALSE(group.accepted || group.declined);
}

TEST_F(PrivateGroupTest, RestoreReadsTheStoredForm) {
    // The manifest text is not checked by restore or toJson; only the shape of the stored record
    // matters here.
    PrivateGroup group("{\"id\":\"g\"}", "sig");
    group.accepted = true;
    group.nextSequence = 4;
    group.replayWindows.set("a", Map{{"maximum", 5}, {"bits", "1f"}});
    group.invitationNames = {"Ann", "Bo"};
    group.invited = {owner.profile("m0")};
    group.addJoined("m0");
    group.addJoined("m1");
    // m0 is added twice; the round trip compares encoded JSON, so whatever addJoined keeps for the
    // repeat must survive restore unchanged.
    group.addJoined("m0");
    group.appendMessage(std::make_shared<const Map>(Map{{"id", "x"}, {"time", 1}}));
    const Map json = group.toJson();
    EXPECT_EQ(encodeJson(PrivateGroup::restore(json).toJson()), encodeJson(json));
    EXPECT_FALSE(group.toJson(false).contains("messages"));

    auto restored = [](const std::string &text) { return PrivateGroup::restore(parseJsonObject(text)); };
    // accepted given as text is not taken as true; absent fields fall back to false, zero and
    // empty.
    const PrivateGroup minimal =
        restored(R"({"manifest":"m","signature":"s","accepted":"true","joined":["a"],"messages":[{"id":"x"}]})");
    EXPECT_FALSE(minimal.accepted);
    EXPECT_FALSE(minimal.declined);
    EXPECT_EQ(minimal.nextSequence, 0);
    EXPECT_TRUE(minimal.replayWindows.empty());
    EXPECT_TRUE(minimal.invitationNames.empty());
    EXPECT_TRUE(minimal.invited.empty());
    EXPECT_EQ(minimal.joined, std::vector<std::string>{"a"});
    EXPECT_EQ(minimal.messages.size(), 1u);

    struct Case {
        std::string text;
        std::string error;
    };
    // A missing manifest, joined or messages gives a record error, a field of the wrong type a
    // type error, and an invited profile with an empty id its own error.
    const std::vector<Case> cases = {
        {R"({"manifest":"m","signature":"s","messages":[]})", "Invalid group record"},
        {R"({"manifest":"m","signature":"s","joined":[]})", "Invalid group record"},
        {R"({"signature":"s","joined":[],"messages":[]})", "Invalid group record"},
        {R"({"manifest":1,"signature":"s","joined":[],"messages":[]})", "Unexpected value type"},
        {R"({"manifest":"m","signature":"s","joined":[1],"messages":[]})", "Unexpected value type"},
        {R"({"manifest":"m","signature":"s","joined":[],"messages":[],"nextSequence":"2"})", "Unexpected value type"},
        {R"({"manifest":"m","signature":"s","joined":[],"messages":[],"invited":[{"id":""}]})", "Invalid peer profile"},
    };
    for (const auto &c : cases) {
        try {
            restored(c.text);
            // Reached only when restore fails to throw.
            ADD_FAILURE() << c.text;
        } catch (const std::exception &error) {
            EXPECT_EQ(std::string(error.what()), c.error) << c.text;
        }
    }
}

TEST_F(PrivateGroupTest, MessagesKeepTheNewest500) {
    // 501 appends drop the oldest, so message 1 is gone and message 2 comes first.
    PrivateGroup group("{}", "");
    for (int i = 1; i <= 501; ++i)
        group.appendMessage(std::make_shared<const Map>(Map{{"id", std::to_string(i)}}));
    ASSERT_EQ(group.messages.size(), 500u);
    EXPECT_EQ(group.messages.front()->at("id").asText(), "2");
    EXPECT_EQ(group.findMessage("501")->at("id").asText(), "501");
    EXPECT_EQ(group.findMessage("1"), nullptr);
}

TEST_F(PrivateGroupTest, TrimRemovesAsciiAndUnicodeSpaces) {
    // Strips ASCII whitespace and Unicode spaces such as no-break, ideographic and em space, as
    // well as the byte order mark and line separator, while a non-space multibyte letter survives.
    EXPECT_EQ(trimText("  a b \t\n"), "a b");
    EXPECT_EQ(trimText("\u00a0\u3000x\u2003"), "x");
    EXPECT_EQ(trimText("\ufeff \u2028"), "");
    EXPECT_EQ(trimText("é"), "é");
}

} // namespace
