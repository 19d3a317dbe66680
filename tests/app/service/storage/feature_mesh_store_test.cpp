/*
 * Tests the stores that keep mesh frames by id. Two FeatureMeshStores sit over feature records in
 * separate namespaces, and a DatabaseMeshStore sits over the database's own queue. A put replaces
 * the frame under an existing id, load returns the frames that remain, and removing an unknown id
 * is accepted.
 */
#include <gtest/gtest.h>

#include "await_task.h"
#include "database_fixture.h"
#include "service/storage/database_mesh_store.h"
#include "service/storage/database_service.h"
#include "service/storage/feature_mesh_store.h"

using namespace zorim;
using namespace zorim::app;
using namespace zorim::test;
using zorim::test::awaitTask;
using namespace std::chrono_literals;

namespace {

class FeatureMeshStoreTest : public TempDatabaseTest {
protected:
    TimePoint now = fromEpochMillis(1'700'000'000'000);
    // The clock advances now by a millisecond on every call, so each write gets a later time than
    // the one before.
    std::shared_ptr<FeatureStore> features = std::make_shared<FeatureStore>(database, [this]() { return now += 1ms; });
};

} // namespace

TEST_F(FeatureMeshStoreTest, RewrittenRecordMovesToTheEnd) {
    PublicMeshStore posts("area_mesh", features);
    // A second FeatureStore over the same database, sharing the same now, serves the flag
    // namespace.
    FeatureMeshStore flags("area_flags", std::make_shared<FeatureStore>(database, [this]() { return now += 1ms; }));
    for (const char *id : {"a", "b", "c"})
        awaitTask(posts.put(id, std::string("post ") + id));
    awaitTask(posts.put("a", "post a2"));
    awaitTask(flags.put("a", "flag a"));
    // Rewriting 'a' placed it after 'b' and 'c'. The flag written under the same id in the other
    // namespace did not touch the posts.
    EXPECT_EQ(awaitTask(posts.load()), (std::vector<std::string>{"post b", "post c", "post a2"}));
    awaitTask(flags.remove("a"));
    EXPECT_TRUE(awaitTask(flags.load()).empty());
    // Removing the flag 'a' leaves the post 'a' in place.
    EXPECT_EQ(awaitTask(posts.load()).size(), 3u);
}

TEST_F(FeatureMeshStoreTest, DatabaseStoreKeepsOneFramePerId) {
    DatabaseMeshStore queue(database);
    EXPECT_TRUE(awaitTask(queue.load()).empty());
    awaitTask(queue.put("f1", "{\"v\":1}"));
    awaitTask(queue.put("f1", "{\"v\":2}"));
    awaitTask(queue.put("f2", "{}"));
    auto frames = awaitTask(queue.load());
    // Sorted first, so the check does not depend on the order this store's load returns.
    std::sort(frames.begin(), frames.end());
    EXPECT_EQ(frames, (std::vector<std::string>{"{\"v\":2}", "{}"}));
    awaitTask(queue.remove("f1"));
    awaitTask(queue.remove("missing"));
    EXPECT_EQ(awaitTask(queue.load()), (std::vector<std::string>{"{}"}));
}
