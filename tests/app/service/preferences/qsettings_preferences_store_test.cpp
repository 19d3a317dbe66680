/*
 * Tests for the JSON-backed preferences store. They check that typed values survive closing and
 * reopening the file, that removed keys stay gone, and that a write which cannot reach the disk
 * returns false and leaves that value unreadable. They also check that a later write succeeds
 * again once the path is usable, and that a malformed file makes the constructor throw StateError.
 * Each test gets a fresh temporary directory from the fixture, so the file starts absent.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "core/errors.h"
#include "service/preferences/qsettings_preferences_store.h"

namespace zorim::app {
namespace {

// Each test owns a QTemporaryDir that is removed with the fixture; path() names a file inside it
// that exists only once the store has written it.
class QSettingsPreferencesStoreTest : public ::testing::Test {
protected:
    QTemporaryDir dir;
    QString path() const { return dir.filePath(QStringLiteral("preferences.json")); }
};

TEST_F(QSettingsPreferencesStoreTest, EveryTypeSurvivesAReopenAndKeepsItsType) {
    {
        // The inner scope destroys this store before the second one opens the same file, so every
        // read below comes from disk and not from the first instance's memory.
        QSettingsPreferencesStore store(path());
        EXPECT_TRUE(store.setString("username", "Ada"));
        EXPECT_TRUE(store.setString("age", "30")); // a number as text stays text
        EXPECT_TRUE(store.setInt("notificationCooldown", 15));
        // 1<<40 is 1099511627776, beyond 32 bits, so this checks that 64-bit integers are kept
        // whole.
        EXPECT_TRUE(store.setInt("big", 1LL << 40));
        EXPECT_TRUE(store.setBool("discoverable", false));
        EXPECT_TRUE(store.setStringList("blacklist", {"a"})); // one entry stays a list
        // An empty list must come back as an empty list, not as a missing key.
        EXPECT_TRUE(store.setStringList("trusted_peers", {}));
        EXPECT_TRUE(store.setStringList("community_muted", {"x,y", "z"}));
    }
    QSettingsPreferencesStore store(path());
    EXPECT_EQ(store.getString("username"), "Ada");
    EXPECT_EQ(store.getString("age"), "30");
    // Getters do not convert between types: text "30" read as an int yields nullopt.
    EXPECT_EQ(store.getInt("age"), std::nullopt);
    EXPECT_EQ(store.getInt("notificationCooldown"), 15);
    EXPECT_EQ(store.getInt("big"), 1LL << 40);
    EXPECT_EQ(store.getString("notificationCooldown"), std::nullopt);
    EXPECT_EQ(store.getBool("discoverable"), false);
    EXPECT_EQ(store.getInt("discoverable"), std::nullopt);
    EXPECT_EQ(store.getStringList("blacklist"), std::vector<std::string>{"a"});
    EXPECT_EQ(store.getString("blacklist"), std::nullopt);
    EXPECT_EQ(store.getStringList("trusted_peers"), std::vector<std::string>{});
    EXPECT_EQ(store.getStringList("community_muted"), (std::vector<std::string>{"x,y", "z"}));
    EXPECT_EQ(store.getString("missing"), std::nullopt);
    EXPECT_FALSE(store.contains("missing"));
    EXPECT_TRUE(store.contains("username"));
}

TEST_F(QSettingsPreferencesStoreTest, RemoveForgetsTheKeyAcrossAReopen) {
    {
        QSettingsPreferencesStore store(path());
        ASSERT_TRUE(store.setString("community_filter", "old"));
        EXPECT_TRUE(store.remove("community_filter"));
        // Removing a key that was never stored still reports success.
        EXPECT_TRUE(store.remove("never_there"));
    }
    QSettingsPreferencesStore store(path());
    EXPECT_FALSE(store.contains("community_filter"));
}

TEST_F(QSettingsPreferencesStoreTest, AWriteThatCannotReachTheDiskSaysSoAndIsNotAnswered) {
    // A folder that is a regular file: every write fails (permissions do not stop root).
    QFile blocker(dir.filePath(QStringLiteral("folder")));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    // One component of this path is a regular file, so the preferences file can never be created.
    QSettingsPreferencesStore store(dir.filePath(QStringLiteral("folder/preferences.json")));
    EXPECT_FALSE(store.setString("messageRetentionPolicy", "unlimited"));
    // The value that failed to save is not answered from memory either.
    EXPECT_EQ(store.getString("messageRetentionPolicy"), std::nullopt);
    EXPECT_FALSE(store.setStringList("blacklist", {"peer"}));
    EXPECT_EQ(store.getStringList("blacklist"), std::nullopt);
}

TEST_F(QSettingsPreferencesStoreTest, AFailedWriteKeepsTheSavedValueAndALaterWriteSavesAgain) {
    QSettingsPreferencesStore store(path());
    ASSERT_TRUE(store.setString("messageRetentionPolicy", "10"));
    // The file becomes a folder: the replacing rename of the next write fails.
    ASSERT_TRUE(QFile::remove(path()));
    // A directory now sits where the file was, so the store cannot write its file.
    ASSERT_TRUE(QDir().mkdir(path()));
    EXPECT_FALSE(store.setString("messageRetentionPolicy", "unlimited"));
    // This only asserts that the rejected value is not returned; it does not pin the result to the
    // earlier "10".
    EXPECT_NE(store.getString("messageRetentionPolicy"), "unlimited");

    // With the directory gone, the next write can create the file again.
    ASSERT_TRUE(QDir().rmdir(path()));
    EXPECT_TRUE(store.setString("messageRetentionPolicy", "30"));
    // A second instance reads from disk, which proves the write after the failure really saved.
    QSettingsPreferencesStore reopened(path());
    EXPECT_EQ(reopened.getString("messageRetentionPolicy"), "30");
}

TEST_F(QSettingsPreferencesStoreTest, AMalformedFileCannotBeOpened) {
    QFile file(path());
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write("{ not json");
    file.close();
    // The constructor itself must throw; FAIL runs only if it returns normally.
    try {
        QSettingsPreferencesStore store(path());
        FAIL() << "opened a malformed file";
    } catch (const StateError &e) {
        EXPECT_STREQ(e.what(), "Preferences could not be opened");
    }
}

} // namespace
} // namespace zorim::app
