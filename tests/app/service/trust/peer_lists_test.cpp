/*
 * Tests the trusted-peer and blocked-peer lists, each kept in memory and saved as a string list in
 * a fake preferences store under "trusted_peers" and "blacklist". The fixture registers the
 * preferences store, then initializes and registers the trusted service before the blacklist,
 * because blocking a peer also drops its trust. The tests cover duplicate blocks, refused writes
 * that leave list and storage unchanged, a block that stands when the trust removal after it
 * fails, discovery refreshes on unblock, and reading both lists back at the next start.
 */
#include <gtest/gtest.h>

#include <memory>

#include "app/app_services.h"
#include "await_task.h"
#include "failure_of.h"
#include "fake_preferences_store.h"
#include "service/trust/blacklist_service.h"
#include "service/trust/trusted_peers_service.h"

namespace zorim::app {
namespace {

// Awaits a task that is expected to fail and returns the failure text that test::failureOf gives,
// for comparison with the service's error messages.
std::string failure(QCoro::Task<> task) {
    return test::failureOf(std::move(task));
}

// An already finished task, returned by the refresh callback.
QCoro::Task<> done() {
    co_return;
}

class PeerListsTest : public ::testing::Test {
protected:
    void SetUp() override {
        services.registerService<PreferencesStore>(prefs);
        trusted = std::make_shared<TrustedPeersService>(services);
        test::awaitTask(trusted->init());
        services.registerService(trusted);
        blocked = std::make_shared<BlacklistService>(services);
        test::awaitTask(blocked->init());
        services.registerService(blocked);
    }
    // Resets the registry after each test, so no service outlives its fixture.
    void TearDown() override { test::awaitTask(services.reset()); }
    std::vector<std::string> stored(std::string_view key) const {
        // "(absent)" marks a key that was never written, so a saved empty list can be told apart
        // from no entry.
        return prefs->getStringList(key).value_or(std::vector<std::string>{"(absent)"});
    }

    std::shared_ptr<test::FakePreferencesStore> prefs = std::make_shared<test::FakePreferencesStore>();
    AppServices services;
    std::shared_ptr<TrustedPeersService> trusted;
    std::shared_ptr<BlacklistService> blocked;
};

TEST_F(PeerListsTest, AFirstStartHasTwoEmptyLists) {
    EXPECT_TRUE(trusted->trustedIds.value().isEmpty());
    EXPECT_TRUE(blocked->blockedIds.value().isEmpty());
}

// Blocking "peer" removes its trust but leaves "other" trusted; blocking it twice still leaves one
// entry, both in memory and in storage.
TEST_F(PeerListsTest, BlockingATrustedPeerEndsItsTrustAndBlockingTwiceKeepsOneEntry) {
    test::awaitTask(trusted->add("peer"));
    test::awaitTask(trusted->add("other"));
    test::awaitTask(blocked->add("peer"));
    test::awaitTask(blocked->add("peer"));
    EXPECT_EQ(blocked->blockedIds.value(), QStringList{"peer"});
    EXPECT_TRUE(blocked->isBlocked(QStringLiteral("peer")));
    EXPECT_EQ(trusted->trustedIds.value(), QStringList{"other"});
    EXPECT_EQ(stored("blacklist"), std::vector<std::string>{"peer"});
    EXPECT_EQ(stored("trusted_peers"), std::vector<std::string>{"other"});
}

TEST_F(PeerListsTest, RefusedWritesFailAndLeaveListAndStorageAsTheyWere) {
    test::awaitTask(trusted->add("peer"));
    // Every write is refused from here on; each call must fail and change nothing in memory.
    prefs->failAllWrites = true;
    EXPECT_EQ(failure(blocked->add("peer")), "Block could not be saved");
    EXPECT_TRUE(blocked->blockedIds.value().isEmpty());
    EXPECT_EQ(trusted->trustedIds.value(), QStringList{"peer"});
    EXPECT_EQ(failure(trusted->add("second")), "Trust could not be saved");
    EXPECT_EQ(failure(trusted->remove("peer")), "Trust could not be saved");
    EXPECT_EQ(trusted->trustedIds.value(), QStringList{"peer"});
    EXPECT_EQ(stored("trusted_peers"), std::vector<std::string>{"peer"});

    // Writes are allowed again only long enough to block "x", so the unblock below is the write
    // that fails.
    prefs->failAllWrites = false;
    test::awaitTask(blocked->add("x"));
    prefs->failAllWrites = true;
    EXPECT_EQ(failure(blocked->remove("x")), "Unblock could not be saved");
    EXPECT_EQ(blocked->blockedIds.value(), QStringList{"x"});
}

TEST_F(PeerListsTest, ABlockHoldsWhenTheTrustRemovalAfterItIsRefused) {
    test::awaitTask(trusted->add("peer"));
    // Only writes to the trust list fail, so the block itself is saved.
    prefs->failWritesTo.insert("trusted_peers");
    test::awaitTask(blocked->add("peer")); // no failure: the block itself was saved
    EXPECT_EQ(stored("blacklist"), std::vector<std::string>{"peer"});
    EXPECT_EQ(trusted->trustedIds.value(), QStringList{"peer"});
    EXPECT_EQ(stored("trusted_peers"), std::vector<std::string>{"peer"});
}

TEST_F(PeerListsTest, UnblockingRefreshesDiscoveryOnlyWhenSomethingChanged) {
    int refreshes = 0;
    blocked->setRefreshDiscovery([&refreshes]() {
        ++refreshes;
        return done();
    });
    // Removing an id that was never blocked changes nothing and triggers no refresh.
    test::awaitTask(blocked->remove("never-blocked"));
    EXPECT_EQ(refreshes, 0);
    test::awaitTask(blocked->add("peer"));
    test::awaitTask(blocked->remove("peer"));
    EXPECT_EQ(refreshes, 1);
    EXPECT_TRUE(blocked->blockedIds.value().isEmpty());
    // Storage now holds an empty list, not an absent key.
    EXPECT_EQ(stored("blacklist"), std::vector<std::string>{});
}

TEST_F(PeerListsTest, ListsAreReadBackAtTheNextStart) {
    test::awaitTask(trusted->add("t1"));
    test::awaitTask(blocked->add("b1"));
    // A second registry on the same preferences store stands in for the next start.
    AppServices next;
    next.registerService<PreferencesStore>(prefs);
    auto trustedAgain = std::make_shared<TrustedPeersService>(next);
    auto blockedAgain = std::make_shared<BlacklistService>(next);
    test::awaitTask(trustedAgain->init());
    test::awaitTask(blockedAgain->init());
    EXPECT_EQ(trustedAgain->trustedIds.value(), QStringList{"t1"});
    EXPECT_EQ(blockedAgain->blockedIds.value(), QStringList{"b1"});
}

} // namespace
} // namespace zorim::app
