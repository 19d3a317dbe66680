/*
 * Tests FeatureStore on its own. Records are keyed by namespace and id, and put replaces a record
 * only within its namespace, stamping the clock's time in whole milliseconds. read looks only in
 * the private_outbox namespace, and database errors reach the caller who awaits the call.
 */
#include <gtest/gtest.h>

#include "await_task.h"
#include "database_fixture.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_store.h"

using namespace zorim;
using namespace zorim::app;
using namespace zorim::test;
using zorim::test::awaitTask;
using namespace std::chrono_literals;

namespace {

class FeatureStoreTest : public TempDatabaseTest {
protected:
    // The extra 999 microseconds show that stored times are cut to whole milliseconds, not
    // rounded: the put at +5 ms stores 1'700'000'000'005, not ...006.
    TimePoint now = fromEpochMillis(1'700'000'000'000) + 999us;
    FeatureStore store{database, [this]() { return now; }};
};

} // namespace

TEST_F(FeatureStoreTest, PutReplacesWithinItsNamespaceOnly) {
    awaitTask(store.put("area_mesh", "x", "first"));
    now += 5ms;
    awaitTask(store.put("area_mesh", "x", "second"));
    awaitTask(store.put("area_flags", "x", "flag"));
    EXPECT_EQ(awaitTask(store.list("area_mesh")),
              (std::vector<FeatureRecord>{{"area_mesh", "x", "second", 1'700'000'000'005}}));
    awaitTask(store.remove("area_mesh", "x"));
    // Removing an id that was never written is not an error.
    awaitTask(store.remove("area_mesh", "never"));
    EXPECT_TRUE(awaitTask(store.list("area_mesh")).empty());
    EXPECT_EQ(awaitTask(store.list("area_flags")).size(), 1u);
}

TEST_F(FeatureStoreTest, ReadSeesTheOutboxOnly) {
    awaitTask(store.put("area_mesh", "m", "{}"));
    awaitTask(store.put("private_outbox", "o", "{\"a\":1}"));
    // 'm' lives in area_mesh, outside the outbox namespace, so read finds nothing for it.
    EXPECT_EQ(awaitTask(store.read("m")), std::nullopt);
    EXPECT_EQ(awaitTask(store.read("o")), "{\"a\":1}");
}

TEST_F(FeatureStoreTest, FailuresReachTheCaller) {
    auto db = awaitTask(database.database());
    // Dropping the table under the store makes its next statement fail.
    awaitTask(db->run([](SqliteConnection &c) { c.execute("DROP TABLE feature_records"); }));
    try {
        awaitTask(store.list("area_mesh"));
        FAIL();
    } catch (const DatabaseException &e) {
        EXPECT_STREQ(e.what(), "no such table: feature_records");
    }
}
