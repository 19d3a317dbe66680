/*
 * Tests the community policy service: terms acceptance by stored version, loading lists and
 * deleting retired filter keys, per-setting errors when writes fail, the rules for reports, the
 * size limits of the muted and hidden lists, ordering of concurrent reports, and which messages
 * and profiles show. The fixture builds each service over a shared fake preferences store with a
 * null second argument, and load() awaits ready() so the reactive values hold what was read.
 */
#include <gtest/gtest.h>

#include <memory>

#include "await_task.h"
#include "failure_of.h"
#include "fake_preferences_store.h"
#include "model/message.h"
#include "service/eligibility/community_policy_service.h"

namespace zorim::app {
namespace {

// Shortens test::failureOf, which yields the failure text of a task, so error names compare as
// strings.
std::string failure(QCoro::Task<> task) {
    return test::failureOf(std::move(task));
}

class CommunityPolicyServiceTest : public ::testing::Test {
protected:
    std::shared_ptr<CommunityPolicyService> load() {
        auto service = std::make_shared<CommunityPolicyService>(prefs, nullptr);
        test::awaitTask(service->ready());
        return service;
    }
    std::vector<std::string> storedList(std::string_view key) const {
        // A missing list reads as empty, so tests need not tell absence from an empty list.
        return prefs->getStringList(key).value_or(std::vector<std::string>{});
    }

    std::shared_ptr<test::FakePreferencesStore> prefs = std::make_shared<test::FakePreferencesStore>();
};

TEST_F(CommunityPolicyServiceTest, OnlyTheCurrentTermsVersionCountsAsAccepted) {
    const struct {
        std::optional<test::FakePreferencesStore::Value> stored;
        bool accepted;
    } cases[] = {{std::nullopt, false}, {1LL, false}, {3LL, false}, {2LL, true}, {std::string("2"), false}};
    for (const auto &c : cases) {
        prefs->values.clear();
        if (c.stored) prefs->values["community_terms_version"] = *c.stored;
        EXPECT_EQ(load()->termsAccepted.value(), c.accepted);
    }
}

TEST_F(CommunityPolicyServiceTest, LoadingReadsTheListsAndRemovesTheRetiredFilterKeys) {
    prefs->values["community_muted"] = std::vector<std::string>{"a", "b"};
    // This key feeds publicNoticeAcknowledged; with no hidden-content key stored, hiddenContent
    // loads empty.
    prefs->values["area_public_notice_v1"] = true;
    prefs->values["community_filter"] = std::string("x");
    prefs->values["community_filter_words"] = std::vector<std::string>{"y"};
    auto service = load();
    EXPECT_EQ(service->mutedAuthors.value(), (QStringList{"a", "b"}));
    EXPECT_TRUE(service->hiddenContent.value().isEmpty());
    EXPECT_TRUE(service->publicNoticeAcknowledged.value());
    // The retired filter keys are deleted from the store during load, not merely ignored.
    EXPECT_FALSE(prefs->contains("community_filter"));
    EXPECT_FALSE(prefs->contains("community_filter_words"));
}

TEST_F(CommunityPolicyServiceTest, RefusedWritesFailWithTheirErrorsAndChangeNothing) {
    auto service = load();
    prefs->failAllWrites = true;
    // Each operation fails with its own message and leaves both its reactive value and its stored
    // key untouched.
    EXPECT_EQ(failure(service->agree()), "Terms could not be saved");
    EXPECT_FALSE(service->termsAccepted.value());
    EXPECT_EQ(failure(service->acknowledgePublicNotice()), "Public notice could not be saved");
    EXPECT_FALSE(service->publicNoticeAcknowledged.value());
    EXPECT_EQ(failure(service->mute("author", true)), "Community setting could not be saved");
    EXPECT_TRUE(service->mutedAuthors.value().isEmpty());
    EXPECT_FALSE(prefs->contains("community_terms_version"));
    EXPECT_FALSE(prefs->contains("community_muted"));

    prefs->failAllWrites = false;
    test::awaitTask(service->agree());
    // A report without an author hides the content only; nothing is muted.
    test::awaitTask(service->report({"post-1", "text"}, "area", std::nullopt));
    // Only the muted list refuses writes, so the hidden list written first by report keeps its
    // change while the mute is lost.
    prefs->failWritesTo.insert("community_muted");
    // The hidden list was saved before the author's mute was refused; each list stays as stored.
    EXPECT_EQ(failure(service->report({"post-2", "text"}, "area", std::string("spammer"))),
              "Community setting could not be saved");
    EXPECT_EQ(service->hiddenContent.value(), (QStringList{"post-1", "post-2"}));
    EXPECT_TRUE(service->mutedAuthors.value().isEmpty());
    EXPECT_EQ(storedList("community_hidden"), (std::vector<std::string>{"post-1", "post-2"}));
}

TEST_F(CommunityPolicyServiceTest, ReportsNeedAcceptedTermsAndAKnownKind) {
    auto service = load();
    // Reports are refused before terms are accepted and, afterwards, for a kind the service does
    // not know; neither refusal hides anything.
    EXPECT_EQ(failure(service->report({"m1", "t"}, "private", std::nullopt)), "Invalid report");
    test::awaitTask(service->agree());
    EXPECT_EQ(failure(service->report({"m1", "t"}, "email", std::nullopt)), "Invalid report");
    EXPECT_TRUE(service->hiddenContent.value().isEmpty());

    // A profile's content id is "profile:" followed by the peer id.
    const QString profile = CommunityPolicyService::profileContentId(QStringLiteral("peer"));
    EXPECT_EQ(profile, "profile:peer");
    // A profile report both hides the profile id and mutes the peer; unmuting alone leaves the
    // profile hidden, and only unhiding its content id shows it again.
    test::awaitTask(service->report({profile.toStdString(), "nick"}, "profile", std::string("peer")));
    EXPECT_FALSE(service->showsProfile(QStringLiteral("peer")));
    test::awaitTask(service->mute("peer", false));
    EXPECT_FALSE(service->showsProfile(QStringLiteral("peer"))); // still hidden
    test::awaitTask(service->unhide(profile.toStdString()));
    EXPECT_TRUE(service->showsProfile(QStringLiteral("peer")));
}

TEST_F(CommunityPolicyServiceTest, ListsKeepTheNewestWithinTheirLimits) {
    auto service = load();
    test::awaitTask(service->agree());
    for (int i = 0; i < 257; ++i)
        test::awaitTask(service->mute("a" + std::to_string(i), true));
    EXPECT_EQ(service->mutedAuthors.value().size(), 256);
    EXPECT_EQ(service->mutedAuthors.value().front(), "a1");
    // Muting again moves to the newest place.
    test::awaitTask(service->mute("a1", true));
    EXPECT_EQ(service->mutedAuthors.value().back(), "a1");
    EXPECT_EQ(service->mutedAuthors.value().front(), "a2");
    // Unmuting someone not muted rewrites the same list.
    const auto writes = prefs->writeLog.size();
    test::awaitTask(service->mute("nobody", false));
    EXPECT_EQ(prefs->writeLog.size(), writes + 1);
    EXPECT_EQ(storedList("community_muted").size(), 256u);

    for (int i = 0; i < 513; ++i)
        test::awaitTask(service->report({"c" + std::to_string(i), ""}, "group", std::nullopt));
    EXPECT_EQ(service->hiddenContent.value().size(), 512);
    EXPECT_EQ(service->hiddenContent.value().front(), "c1");
}

TEST_F(CommunityPolicyServiceTest, ConcurrentReportsAreAppliedOneAfterTheOther) {
    // Not awaited ready, and terms are put in the store directly; both reports start before either
    // is awaited, and the stored lists end with both entries in call order.
    auto service = std::make_shared<CommunityPolicyService>(prefs, nullptr);
    prefs->values["community_terms_version"] = 2LL;
    auto first = service->report({"x", ""}, "area", std::string("p"));
    auto second = service->report({"y", ""}, "area", std::string("q"));
    test::awaitTask(std::move(first));
    test::awaitTask(std::move(second));
    EXPECT_EQ(storedList("community_hidden"), (std::vector<std::string>{"x", "y"}));
    EXPECT_EQ(storedList("community_muted"), (std::vector<std::string>{"p", "q"}));
    test::awaitTask(service->onClose());
}

TEST_F(CommunityPolicyServiceTest, OwnMessagesShowEvenWhenHidden) {
    auto service = load();
    test::awaitTask(service->agree());
    test::awaitTask(service->report({"own-1", ""}, "private", std::string("me")));
    // Sent by us, from a muted device id, with a hidden unique id, and still shown.
    const Message own(MessageFields{.sent = true, .fromDeviceId = "me", .uniqueId = "own-1"});
    const Message theirs(MessageFields{.sent = false, .fromDeviceId = "me", .uniqueId = "other"});
    EXPECT_TRUE(service->showsPrivateMessage(own));
    EXPECT_FALSE(service->showsPrivateMessage(theirs)); // muted sender
    // A group message is hidden when its author is muted or its id is hidden.
    EXPECT_FALSE(service->showsGroupMessage(QStringLiteral("g"), QStringLiteral("me")));
    EXPECT_FALSE(service->showsGroupMessage(QStringLiteral("own-1"), QStringLiteral("x")));
    EXPECT_TRUE(service->showsGroupMessage(QStringLiteral("g"), QStringLiteral("x")));
}

} // namespace
} // namespace zorim::app
