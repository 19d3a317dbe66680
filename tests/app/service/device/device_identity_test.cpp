/*
 * Tests device identity. DeviceIdentityService keeps a stored id or makes and saves a new
 * 12-character hex id through a fake preferences store, and refuses to start when the store cannot
 * be read or refuses the write. DeviceIdManager splits endpoint names of the form
 * name|age|gender@id and builds temp_ ids from a hash. DeviceService keeps id mappings in
 * device_mapping.db inside the database folder, follows mapping chains and stops at cycles,
 * reloads the active mappings after a restart, and only logs when the file cannot be opened.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "app/app_services.h"
#include "await_task.h"
#include "core/crypto.h"
#include "core/errors.h"
#include "fake_preferences_store.h"
#include "service/device/device_id_manager.h"
#include "service/device/device_identity_service.h"
#include "service/device/device_service.h"
#include "service/storage/database_service.h"
#include "temp_database.h"

namespace zorim::app {
namespace {

TEST(DeviceIdentityServiceTest, KeepsAStoredIdAndReplacesAMissingOrEmptyOne) {
    // Three stored states: a real id, an empty string and no entry at all.
    for (const std::optional<std::string> &stored :
         {std::optional<std::string>("abc123def456"), std::optional<std::string>(""), std::optional<std::string>()}) {
        AppServices services;
        auto prefs = services.registerService<PreferencesStore>(std::make_shared<test::FakePreferencesStore>());
        auto &fake = static_cast<test::FakePreferencesStore &>(*prefs);
        // The absent case leaves the key unset.
        if (stored) fake.values["device_id"] = *stored;
        DeviceIdentityService identity(services);
        test::awaitTask(identity.initDeviceId());
        ASSERT_TRUE(identity.deviceId());
        if (stored && !stored->empty()) {
            EXPECT_EQ(identity.deviceId(), *stored);
            // A kept id must not cause any write.
            EXPECT_TRUE(fake.writeLog.empty());
        } else {
            const std::string id = *identity.deviceId();
            EXPECT_EQ(id.size(), 12u);
            // A new id is 12 lowercase hex characters and is written back under device_id.
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
            EXPECT_EQ(fake.getString("device_id"), identity.deviceId());
        }
    }
}

TEST(DeviceIdentityServiceTest, AStoreThatCannotBeReadOrRefusesTheNewIdFailsStartUp) {
    // Either way the device must not run on an id that the next start would replace.
    const struct {
        const char *name;
        std::optional<std::string> stored;
        bool failReads;
        bool failWrites;
        const char *error;
    } cases[] = {
        {"unreadable", std::string("abc123def456"), true, false, "Device ID could not be read"},
        {"new id refused", std::nullopt, false, true, "Device ID could not be saved"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        AppServices services;
        auto fake = std::make_shared<test::FakePreferencesStore>();
        if (c.stored) fake->values["device_id"] = *c.stored;
        fake->failReads = c.failReads;
        fake->failAllWrites = c.failWrites;
        services.registerService<PreferencesStore>(fake);
        DeviceIdentityService identity(services);
        try {
            test::awaitTask(identity.initDeviceId());
            ADD_FAILURE() << "started on an id that is not stored";
        } catch (const StateError &e) {
            EXPECT_STREQ(e.what(), c.error);
        }
        // A failed read must not be followed by any write.
        if (c.failReads) {
            EXPECT_TRUE(fake->writeLog.empty());
        }
        if (c.stored) {
            // The store is left as it was: a stored id unchanged, an absent one still absent.
            EXPECT_EQ(fake->values["device_id"], test::FakePreferencesStore::Value(*c.stored));
        } else {
            EXPECT_EQ(fake->values.count("device_id"), 0u);
        }
        // After a failed start there is no id to run on.
        EXPECT_FALSE(identity.deviceId());
    }
}

TEST(DeviceIdentityServiceTest, TheFallbackIdHashesPlatformTimeAndRandom) {
    const auto at = fromEpochMillis(1'700'000'000'123);
    const auto id = DeviceIdentityService::fallbackId("linux", at, 42);
    // The input is platform, milliseconds and random number joined by underscores, hashed, and cut
    // to 12 hex characters.
    EXPECT_EQ(id, crypto::sha256Hex(std::string_view("linux_1700000000123_42")).substr(0, 12));
    // Changing only the random part changes the id.
    EXPECT_NE(id, DeviceIdentityService::fallbackId("linux", at, 43));
}

TEST(DeviceIdManagerTest, EndpointNamesAndTemporaryIds) {
    const struct {
        const char *name;
        const char *username;
        long long age;
        Gender gender;
    } cases[] = {
        {"Alice|30|F@dev1", "Alice", 30, Gender::female}, {"Bob|x|Z@dev2", "Bob", 0, Gender::unspecified},
        {"Alice@dev3", "Alice@dev3", 0, Gender::other}, // too few pieces: the whole name
        {"Carl|40|M|extra", "Carl", 40, Gender::male},    {"Olu|22|O", "Olu", 22, Gender::other},
    };
    for (const auto &c : cases) {
        const auto parsed = DeviceIdManager::parseDisplayName(c.name);
        EXPECT_EQ(parsed.username, c.username) << c.name;
        EXPECT_EQ(parsed.age, c.age) << c.name;
        EXPECT_EQ(parsed.gender, c.gender) << c.name;
    }
    // The name is split at the first '@': the id is everything after it and the display name
    // everything before it.
    EXPECT_EQ(DeviceIdManager::extractDeviceIdFromName("a|1|M@id@more"), "id@more");
    EXPECT_EQ(DeviceIdManager::extractDisplayName("a|1|M@id@more"), "a|1|M");
    EXPECT_EQ(DeviceIdManager::extractDeviceIdFromName("plain"), std::nullopt);
    const auto temp = DeviceIdManager::generateTemporaryId("endpoint-7");
    // A temporary id is "temp_" followed by the first 6 hex characters of the endpoint's hash.
    EXPECT_EQ(temp, "temp_" + crypto::sha256Hex(std::string_view("endpoint-7")).substr(0, 6));
    EXPECT_TRUE(DeviceIdManager::isTemporary(temp));
    EXPECT_FALSE(DeviceIdManager::isTemporary("abc123def456"));
}

class DeviceServiceTest : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string folder = dir.path().toStdString();
        // The database folder is the temporary dir, and resetting the container closes the
        // database.
        database = services.registerService(
            std::make_shared<DatabaseService>([folder]() { return test::fixedFolder(folder); }),
            [this]() { return database->close(); });
    }
    void TearDown() override { test::awaitTask(services.reset()); }
    std::string mappingFile() const { return dir.filePath(QStringLiteral("device_mapping.db")).toStdString(); }

    QTemporaryDir dir;
    AppServices services;
    std::shared_ptr<DatabaseService> database;
};

TEST_F(DeviceServiceTest, MappingsResolveAlongChainsStopAtCyclesAndSurviveARestart) {
    {
        auto devices = test::awaitTask(DeviceService::create(services));
        ASSERT_TRUE(devices->hasDatabase());
        EXPECT_TRUE(QFile::exists(QString::fromStdString(mappingFile())));
        test::awaitTask(devices->updateDeviceIdMapping("temp_1", "A"));
        test::awaitTask(devices->updateDeviceIdMapping("A", "B"));
        EXPECT_EQ(devices->resolveDeviceId("temp_1"), "B");
        EXPECT_EQ(devices->resolveDeviceId("B"), "B");
        test::awaitTask(devices->updateDeviceIdMapping("B", "A"));
        // A -> B -> A stops at the repeated id, so A resolves to itself.
        EXPECT_EQ(devices->resolveDeviceId("A"), "A"); // A -> B -> A stops at the repeated id

        // temp_1 -> C deactivates temp_1 -> A; temp_1 -> A again reactivates that row.
        test::awaitTask(devices->updateDeviceIdMapping("temp_1", "C"));
        EXPECT_EQ(devices->resolveDeviceId("temp_1"), "C");
        test::awaitTask(devices->updateDeviceIdMapping("temp_1", "A"));
        // With B -> A deactivated, temp_1 -> A -> B resolves to B again.
        test::awaitTask(devices->deactivateMapping("B"));
        EXPECT_EQ(devices->resolveDeviceId("temp_1"), "B");
        test::awaitTask(devices->dispose());
    }
    const auto rows = test::rawQuery(mappingFile(),
                                     "SELECT old_device_id, new_device_id, is_active FROM device_mappings ORDER BY id");
    // Four rows: reactivating temp_1 -> A reused its first row instead of adding a fifth.
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0], (test::SqlRow{"temp_1", "A", "1"}));
    EXPECT_EQ(rows[3], (test::SqlRow{"temp_1", "C", "0"}));
    EXPECT_EQ(rows[2], (test::SqlRow{"B", "A", "0"}));

    auto again = test::awaitTask(DeviceService::create(services));
    // A new service loads only the active mappings from the file.
    EXPECT_EQ(again->mappings(), (std::map<std::string, std::string>{{"A", "B"}, {"temp_1", "A"}}));
    // nearby() on a service made by create throws StateError.
    EXPECT_THROW(again->nearby(), StateError);
    test::awaitTask(again->dispose());
}

TEST_F(DeviceServiceTest, AnUnopenableMappingFileIsLoggedAndLookupsUseTheCache) {
    // A directory at the file's path means the mapping database cannot open.
    QDir().mkpath(QString::fromStdString(mappingFile())); // a folder where the file should be
    auto devices = test::awaitTask(DeviceService::create(services));
    EXPECT_FALSE(devices->hasDatabase());
    test::awaitTask(devices->updateDeviceIdMapping("temp_1", "A")); // logged, not raised
    // The failed update leaves no mapping, so the id resolves to itself.
    EXPECT_EQ(devices->resolveDeviceId("temp_1"), "temp_1");
}

} // namespace
} // namespace zorim::app
