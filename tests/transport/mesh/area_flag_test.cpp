/*
 * Checks the area flag proof of work and the policy that decides when flags hide an area post. The
 * first test recomputes SHA-256 over the labelled text for 2000 nonces and compares each result
 * with validWork. The second awaits mine, checks that it returns the smallest valid nonce, and
 * checks that it throws when given no time. The policy test runs a table of rows through
 * AreaFlagPolicy::flagged with a fixed now, a set of active link ids and a verified-contact
 * predicate that accepts only the id "friend".
 */
#include <gtest/gtest.h>

#include "mesh/area_flag.h"
#include "await_task.h"
#include "core/crypto.h"

using namespace zorim;
using namespace std::chrono_literals;

// The proof is the first byte of SHA-256 over the labelled text being zero: what every peer checks.
TEST(AreaFlagTest, ValidWorkIsTheLabelledHashStartingWithAZeroByte) {
    const std::string post = "post-0001";
    const std::string flagger = std::string(64, 'a');
    int valid = 0;
    // The inputs are fixed, so the count of valid nonces is fixed too. With one nonce in 256
    // expected to pass, 2000 nonces give about eight.
    for (std::int64_t nonce = 0; nonce < 2000; ++nonce) {
        // Fields follow the versioned label, separated by ':', with the nonce in decimal. Any
        // other layout on either side makes the assertion fail wherever the first digest byte
        // differs.
        const std::string text = "zorim/area-flag/v4:" + post + ":" + flagger + ":" + std::to_string(nonce);
        // Only the first byte of the digest is tested, so a proof costs about 256 hashes on
        // average.
        const bool expected = crypto::sha256(asBytes(text)).data()[0] == 0;
        ASSERT_EQ(AreaFlag::validWork(post, flagger, nonce), expected) << nonce;
        valid += expected;
    }
    EXPECT_GT(valid, 0);
    // A nonce of -1 is refused. The loop above starts at 0 and never reaches it.
    EXPECT_FALSE(AreaFlag::validWork(post, flagger, -1));
}

TEST(AreaFlagTest, MiningFindsTheFirstValidNonceOrGivesUp) {
    const std::string post = "post-0002";
    const std::string flagger = std::string(64, 'b');
    // awaitTask runs the mining coroutine to completion and yields its nonce.
    const std::int64_t nonce = test::awaitTask(AreaFlag::mine(post, flagger));
    EXPECT_TRUE(AreaFlag::validWork(post, flagger, nonce));
    // Every smaller nonce must fail, so mine has to scan upward from 0 rather than return any
    // valid nonce.
    for (std::int64_t smaller = 0; smaller < nonce; ++smaller)
        EXPECT_FALSE(AreaFlag::validWork(post, flagger, smaller));
    // Another post or flagger needs its own proof.
    EXPECT_NE(test::awaitTask(AreaFlag::mine("post-0003", flagger)), -1);

    // With a zero time budget, mine must throw StateError carrying exactly this message.
    try {
        test::awaitTask(AreaFlag::mine(post, flagger, 0us));
        FAIL() << "mining without time succeeded";
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "Flag proof unavailable");
    }
}

namespace {

// A profile with the given id and a fixed display name. Only the id matters to the verified
// predicate below.
PeerProfile flagger(const std::string &id) {
    return PeerProfile(id, "ZorimTalk");
}

// The flag id joins flagger and link, so the flags within a row get distinct ids. The post
// defaults to "post", the id of the post under test.
AreaFlag flagOver(const std::string &flaggerId, const std::string &link, TimePoint deadline,
                  const std::string &post = "post") {
    return AreaFlag{"flag-" + flaggerId + "-" + link, post, link, flagger(flaggerId), deadline};
}

// Active link ids run from link0 to link(count-1). The ids "gone", "local" and "restored" are
// never among them.
std::set<std::string> links(int count) {
    std::set<std::string> ids;
    for (int i = 0; i < count; ++i)
        ids.insert("link" + std::to_string(i));
    return ids;
}

// One table row: the active link count, the flags present and whether the post should end up
// hidden.
struct PolicyCase {
    const char *name;
    int activeLinks;
    std::vector<AreaFlag> flags;
    bool hidden;
};

} // namespace

// Distinct flaggers over at least 3 active links and 30 % of them, or a single verified contact.
TEST(AreaFlagPolicyTest, HidesOnlyWithEnoughLinksOrAVerifiedContact) {
    // Flags with the deadline live, a minute after now, are current. A deadline equal to now
    // counts as expired.
    const TimePoint now = TimePoint(std::chrono::hours(1));
    const TimePoint live = now + 1min;
    // Worked example: ten links need at least 3 distinct flaggers on distinct links, and 30 % of
    // 10 is also 3. With eleven links 30 % is 3.3, so three flaggers fall short and four are
    // enough.
    const std::vector<PolicyCase> cases = {
        {"three flaggers over three of ten links",
         10,
         {flagOver("a", "link0", live), flagOver("b", "link1", live), flagOver("c", "link2", live)},
         true},
        {"two flaggers over three of ten links",
         10,
         {flagOver("a", "link0", live), flagOver("b", "link1", live)},
         false},
        {"two flaggers over one link count once",
         10,
         {flagOver("a", "link0", live), flagOver("b", "link0", live), flagOver("c", "link1", live)},
         false},
        {"one flagger over three links counts once",
         10,
         {flagOver("a", "link0", live), flagOver("a", "link1", live), flagOver("a", "link2", live)},
         false},
        {"three of eleven links is under 30 %",
         11,
         {flagOver("a", "link0", live), flagOver("b", "link1", live), flagOver("c", "link2", live)},
         false},
        {"four of eleven links",
         11,
         {flagOver("a", "link0", live), flagOver("b", "link1", live), flagOver("c", "link2", live),
          flagOver("d", "link3", live)},
         true},
        {"links removed since do not count",
         10,
         {flagOver("a", "link0", live), flagOver("b", "link1", live), flagOver("c", "gone", live)},
         false},
        {"an expired flag does not count",
         10,
         {flagOver("a", "link0", live), flagOver("b", "link1", live), flagOver("c", "link2", now)},
         false},
        {"flags of another post do not count",
         10,
         {flagOver("a", "link0", live), flagOver("b", "link1", live), flagOver("c", "link2", live, "other")},
         false},
        {"two active links never suffice", 2, {flagOver("a", "link0", live), flagOver("b", "link1", live)}, false},
        {"local and restored flags never count by links",
         3,
         {flagOver("a", "local", live), flagOver("b", "restored", live), flagOver("c", "link0", live)},
         false},
        {"a live flag of a verified contact", 10, {flagOver("friend", "local", live)}, true},
        {"an expired flag of a verified contact", 10, {flagOver("friend", "link0", now)}, false},
    };
    // The post id "post" matches flagOver's default. Every other field is the same for all rows.
    const AreaPost post{"post", PeerProfile("author", "Author"), "text", false, AreaReach::surroundings, now, live};
    // Only "friend" is verified. A live flag from that profile hides the post on its own,
    // whichever link it names.
    auto verified = [](const PeerProfile &profile) { return profile.id() == "friend"; };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh default policy is built for each row, so nothing carries over between rows.
        EXPECT_EQ(AreaFlagPolicy{}.flagged(post, c.flags, links(c.activeLinks), now, verified), c.hidden);
    }
}
