/*
 * Checks how LanAdvertiser turns successive publish calls into start and stop calls on a fake
 * broadcast source, with a manual clock holding starts open. Each test publishes records or
 * nullopt and awaits or probes the returned tasks. It then compares the fake's log of every start
 * and stop, its set of live broadcasts, and the advertiser's advertisedKey. After close,
 * publications return without touching the fake.
 */
#include <gtest/gtest.h>

#include "core/clock.h"
#include "failure_of.h"
#include "fake_lan_discovery.h"
#include "task_probe.h"
#include "transport/lan/lan_advertiser.h"

namespace zorim {
namespace {

using test::FakeLanBroadcasts;
using Log = std::vector<std::string>;

// Builds a record from the given name, the service type constant and port 4567. Attributes default
// to id=a and name=Ann; callers pass their own to change or reorder them.
LanServiceRecord record(std::string name, TxtAttributes attributes = {{"id", "a"}, {"name", "Ann"}}) {
    return LanServiceRecord{std::move(name), std::string(kLanServiceType), 4567, std::move(attributes)};
}

class LanAdvertiserTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order: the clock must exist before the fake built
    // from it, and the fake before the advertiser that takes its factory.
    ManualClock clock;
    FakeLanBroadcasts broadcasts{clock};
    LanAdvertiser advertiser{broadcasts.factory()};
};

TEST_F(LanAdvertiserTest, SameRecordKeepsOneAdvertisementWhateverTheAttributeOrder) {
    test::awaitTask(advertiser.publish(record("A")));
    test::awaitTask(advertiser.publish(record("A")));
    // Same attributes in the other order. The log below still holds a single start, which shows
    // this counts as the record already live.
    test::awaitTask(advertiser.publish(record("A", {{"name", "Ann"}, {"id", "a"}})));
    EXPECT_EQ(broadcasts.log, (Log{"start A id=a name=Ann"}));
    EXPECT_EQ(advertiser.advertisedKey(), R"(["A","_zorimtalk._tcp",4567,{"id":"a","name":"Ann"}])");
}

TEST_F(LanAdvertiserTest, ChangedRecordWithdrawsTheOldOneBeforeTheNewStarts) {
    test::awaitTask(advertiser.publish(record("A")));
    test::awaitTask(advertiser.publish(record("A", {{"id", "a"}, {"name", "Bea"}})));
    // The old broadcast is stopped before the changed one starts, so two broadcasts with the same
    // name are never live together.
    EXPECT_EQ(broadcasts.log, (Log{"start A id=a name=Ann", "stop A id=a name=Ann", "start A id=a name=Bea"}));
    EXPECT_EQ(broadcasts.live, (Log{"A id=a name=Bea"}));

    // Nothing wanted withdraws it; the same record afterwards is advertised anew.
    test::awaitTask(advertiser.publish(std::nullopt));
    EXPECT_TRUE(broadcasts.live.empty());
    EXPECT_EQ(advertiser.advertisedKey(), std::nullopt);
    test::awaitTask(advertiser.publish(record("A")));
    EXPECT_EQ(broadcasts.live, (Log{"A id=a name=Ann"}));
    // Five entries: start Ann, stop Ann, start Bea, then stop Bea for nullopt and start Ann again.
    EXPECT_EQ(broadcasts.log.size(), 5u);
}

TEST_F(LanAdvertiserTest, AfterCloseNothingIsAdvertisedAgain) {
    test::awaitTask(advertiser.publish(record("A")));
    test::awaitTask(advertiser.close());
    EXPECT_TRUE(advertiser.closed());
    EXPECT_TRUE(broadcasts.live.empty());

    // A five-second start delay would keep any real start pending. The probe succeeding at once
    // therefore shows nothing was started.
    broadcasts.startDelay = std::chrono::seconds(5);
    auto late = test::probe(advertiser.publish(record("B")));
    EXPECT_TRUE(late->succeeded()); // returned at once, without waiting for any start
    EXPECT_EQ(broadcasts.log, (Log{"start A id=a name=Ann", "stop A id=a name=Ann"}));
}

TEST_F(LanAdvertiserTest, PublicationsDuringASlowStartEndWithTheLastRecordOnly) {
    // Each start takes two clock seconds, so the three publications below all arrive while the
    // first start is still running.
    broadcasts.startDelay = std::chrono::seconds(2);
    auto first = test::probe(advertiser.publish(record("A")));
    auto second = test::probe(advertiser.publish(record("B")));
    auto third = test::probe(advertiser.publish(record("C")));
    EXPECT_FALSE(first->done);
    EXPECT_EQ(broadcasts.log, (Log{"start A id=a name=Ann"})); // one start at a time

    // At two seconds A is up. The advertiser then stops it and starts C, the last record asked
    // for, which takes two more seconds; B is never started.
    clock.advance(std::chrono::seconds(2));
    EXPECT_FALSE(first->done); // the first caller waits for the record wanted last
    clock.advance(std::chrono::seconds(2));
    for (const auto &caller : {first, second, third})
        EXPECT_TRUE(caller->succeeded());
    EXPECT_EQ(broadcasts.log, (Log{"start A id=a name=Ann", "stop A id=a name=Ann", "start C id=a name=Ann"}));
    EXPECT_EQ(broadcasts.live, (Log{"C id=a name=Ann"}));
}

TEST_F(LanAdvertiserTest, FailedStartLeavesNothingAndTheNextPublicationTriesAgain) {
    broadcasts.startError = "avahi-daemon is not running";
    // failureOf yields the message of the error the task ended with.
    EXPECT_EQ(test::failureOf(advertiser.publish(record("A"))), "avahi-daemon is not running");
    // The half-made broadcast was stopped and forgotten.
    EXPECT_EQ(broadcasts.log, (Log{"start A id=a name=Ann", "stop A id=a name=Ann"}));
    EXPECT_EQ(advertiser.advertisedKey(), std::nullopt);

    broadcasts.startError.reset();
    test::awaitTask(advertiser.publish(record("A")));
    EXPECT_EQ(broadcasts.live, (Log{"A id=a name=Ann"}));
}

TEST_F(LanAdvertiserTest, FailedStopFailsThePublicationWithoutWedgingLaterOnes) {
    test::awaitTask(advertiser.publish(record("A")));
    broadcasts.stopError = "Object not found";
    // Stopping A fails, so B is never started and nothing counts as advertised.
    EXPECT_EQ(test::failureOf(advertiser.publish(record("B"))), "Object not found");
    EXPECT_EQ(advertiser.advertisedKey(), std::nullopt);

    // The broadcast whose stop failed is not stopped again: the next publication just starts.
    broadcasts.stopError.reset();
    test::awaitTask(advertiser.publish(record("B")));
    EXPECT_EQ(broadcasts.log, (Log{"start A id=a name=Ann", "stop A id=a name=Ann", "start B id=a name=Ann"}));
}

} // namespace
} // namespace zorim
