/*
 * Tests PlatformAttachmentStore, which keeps attachment bytes in a folder under a documents
 * directory, one file per attachment identity. The stored name is a hash of the identity followed
 * by a cleaned original name. Writes go to a .part file that is flushed and then renamed into
 * place, and the folder is flushed after the rename. Reads and deletes are limited to files whose
 * real location lies inside the folder. Each test gets a fresh temporary documents directory.
 */
#include "platform/attachment_store.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <csignal>
#include <sys/resource.h>
#include <unistd.h>

#include "core/crypto.h"
#include "await_task.h"

using namespace zorim;
using namespace zorim::app;

namespace {

Bytes bytesOf(std::string_view text) {
    return toBytes(text);
}

// ASSERT_TRUE returns only from this helper, so a failed open records a failure but the calling
// test keeps running.
void writeFile(const QString &path, std::string_view text) {
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    file.write(text.data(), qint64(text.size()));
}

// Returns a sentinel instead of failing, so a test can compare against it when a file should be
// absent.
std::string readFile(const QString &path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return "<missing>";
    return file.readAll().toStdString();
}

// store is declared after documents so that documents.path() already exists when the store is
// built.
class PlatformAttachmentStoreTest : public testing::Test {
protected:
    QTemporaryDir documents;
    PlatformAttachmentStore store{documents.path()};

    QString folder() const { return store.folder(); }
    QString inFolder(const QString &name) const { return folder() + "/" + name; }
    QString outside(const QString &name) const { return documents.path() + "/" + name; }
    // Runs a task to completion and returns its ZorimError text, or a sentinel if the task
    // finished normally.
    std::string expectFailure(QCoro::Task<> task) {
        try {
            test::awaitTask(std::move(task));
        } catch (const ZorimError &error) {
            return error.what();
        }
        return "<no failure>";
    }
};

// Cleaning keeps only the part after the last slash or backslash and replaces reserved and control
// characters with an underscore. An empty result becomes file. Long names are cut without
// splitting a UTF-8 character: 61 three-byte characters make 183 bytes, and 46 four-byte
// characters make 184.
TEST_F(PlatformAttachmentStoreTest, CleansFileNames) {
    const std::string cjk100 = [] {
        std::string s;
        for (int i = 0; i < 100; ++i)
            s += "\xe6\x96\x87"; // 文, 3 bytes
        return s;
    }();
    const std::string emoji60 = [] {
        std::string s;
        for (int i = 0; i < 60; ++i)
            s += "\xf0\x9f\x98\x80"; // 😀, 4 bytes
        return s;
    }();
    struct Case {
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"C:\\Users\\a\\Report: Q1?.pdf", "Report_ Q1_.pdf"},
        {"/home/a/photo.PNG", "photo.PNG"},
        {"a/b\\c.txt", "c.txt"},
        {"", "file"},
        {"dir/", "file"},
        {"<>:\"|?*", "_______"},
        {std::string("x\x01y\x1fz", 5), "x_y_z"},
        {std::string(150, 'a') + ".txt", std::string(100, 'a')}, // extension lost with the end
        {cjk100, cjk100.substr(0, 61 * 3)},                      // 300 bytes cut to 183
        {emoji60, emoji60.substr(0, 46 * 4)},                    // never inside a character
    };
    for (const auto &c : cases) {
        EXPECT_EQ(PlatformAttachmentStore::cleanFileName(c.input), c.expected) << c.input;
        const auto stored = PlatformAttachmentStore::storedFileName("id", c.input);
        // The added 5 is the length of the .part suffix used for the temporary file.
        EXPECT_LE(stored.size() + 5, PlatformAttachmentStore::kMaxNameBytes) << "the .part name must fit too";
    }
    // Stored name format: the SHA-256 hex of the identity, an underscore, then the cleaned name.
    EXPECT_EQ(PlatformAttachmentStore::storedFileName("m-1", "x.txt"),
              crypto::sha256Hex(std::string_view("m-1")) + "_x.txt");
}

// Storing the same identity and bytes again returns the existing path. Different bytes under that
// identity raise a StateError and leave the first file untouched. Here the two given names differ
// only in the directory part, so both clean to the same name.
TEST_F(PlatformAttachmentStoreTest, StoresOnceAndRefusesOtherContentUnderTheSameIdentity) {
    const auto path = test::awaitTask(store.storeAttachment("m-1", "C:\\x\\Report: Q1?.pdf", bytesOf("first")));
    EXPECT_EQ(QString::fromStdString(path),
              inFolder(QString::fromStdString(crypto::sha256Hex(std::string_view("m-1")) + "_Report_ Q1_.pdf")));
    EXPECT_EQ(test::awaitTask(store.readAttachment(path)), bytesOf("first"));

    EXPECT_EQ(test::awaitTask(store.storeAttachment("m-1", "C:\\x\\Report: Q1?.pdf", bytesOf("first"))), path);
    try {
        test::awaitTask(store.storeAttachment("m-1", "Report: Q1?.pdf", bytesOf("other")));
        ADD_FAILURE();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "Attachment identity collision");
    }
    EXPECT_EQ(readFile(QString::fromStdString(path)), "first");

    const auto second = test::awaitTask(store.storeAttachment("m-2", "Report: Q1?.pdf", bytesOf("other")));
    EXPECT_NE(second, path);
    // Two files means the rejected store left no temporary file behind.
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 2) << "no .part file is left behind";

    // An empty name with empty content is accepted; the name part becomes file.
    const auto empty = test::awaitTask(store.storeAttachment("m-3", "", Bytes{}));
    EXPECT_TRUE(QString::fromStdString(empty).endsWith("_file"));
    EXPECT_TRUE(test::awaitTask(store.readAttachment(empty)).empty());
}

// Both tasks are started before either is awaited, so the two 2 MiB writes can overlap. Both must
// return the same path with the full content, and four rounds must leave exactly four files.
TEST_F(PlatformAttachmentStoreTest, TwoStoresOfOneAttachmentAtOnceBothSucceed) {
    const Bytes content(2 * 1024 * 1024, 0x33);
    for (int round = 0; round < 4; ++round) {
        const std::string id = "same-" + std::to_string(round);
        auto first = store.storeAttachment(id, "x.bin", content);
        auto second = store.storeAttachment(id, "x.bin", content);
        const auto a = test::awaitTask(std::move(first));
        const auto b = test::awaitTask(std::move(second));
        EXPECT_EQ(a, b);
        EXPECT_EQ(test::awaitTask(store.readAttachment(a)), content);
    }
    EXPECT_EQ(QDir(folder()).entryList(QDir::Files).size(), 4) << "no .part file is left behind";
}

TEST_F(PlatformAttachmentStoreTest, InterruptedWriteLeavesNoPartialFile) {
    // A file size limit makes the write fail half-way, as a full disk would.
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit previous{};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &previous), 0);
    rlimit limited = previous;
    limited.rlim_cur = 16384;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    std::string message;
    try {
        test::awaitTask(store.storeAttachment("m-big", "big.bin", Bytes(256 * 1024, 0x5a)));
    } catch (const StateError &error) {
        message = error.what();
    }
    // The limit and the handler are restored before any check, so a failed expectation cannot
    // leave them in place for later tests.
    setrlimit(RLIMIT_FSIZE, &previous);
    std::signal(SIGXFSZ, previousHandler);

    EXPECT_EQ(message, "Attachment write failed");
    // Hidden and system entries are listed too, so a leftover temporary file would show up
    // whatever its name.
    EXPECT_TRUE(QDir(folder()).entryList(QDir::Files | QDir::System | QDir::Hidden).isEmpty())
        << QDir(folder()).entryList().join(",").toStdString();
    // The same attachment can be stored once the fault is gone.
    const auto path = test::awaitTask(store.storeAttachment("m-big", "big.bin", Bytes(256 * 1024, 0x5a)));
    EXPECT_EQ(test::awaitTask(store.readAttachment(path)).size(), 256u * 1024u);
}

TEST_F(PlatformAttachmentStoreTest, TheFolderIsSyncedAfterTheRename) {
    // What was flushed, in order, and whether the final name existed at that moment.
    std::vector<std::pair<QString, bool>> synced;
    // When set, the folder flush reports failure. Otherwise the callback runs a real fsync on the
    // descriptor.
    bool failFolder = true;
    QString finalPath;
    PlatformAttachmentStore observed(documents.path(), [&](int descriptor, const QString &path) {
        synced.emplace_back(path, QFileInfo::exists(finalPath));
        if (path == folder() && failFolder) return false;
        return ::fsync(descriptor) == 0;
    });
    finalPath = inFolder(QString::fromStdString(PlatformAttachmentStore::storedFileName("m-sync", "a.txt")));

    // A folder that cannot be flushed fails the store; the complete file stays under its name.
    try {
        test::awaitTask(observed.storeAttachment("m-sync", "a.txt", bytesOf("content")));
        ADD_FAILURE();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "Attachment write failed");
    }
    // Exactly two flushes happen: the data under its .part name before the rename, then the folder
    // once the final name exists.
    const std::vector<std::pair<QString, bool>> expected = {{finalPath + ".part", false}, {folder(), true}};
    EXPECT_EQ(synced, expected);
    EXPECT_EQ(readFile(finalPath), "content");

    // Storing again finds the complete file and succeeds.
    failFolder = false;
    // The complete file from the failed attempt matches the bytes, so this store reuses it and
    // returns its path.
    EXPECT_EQ(test::awaitTask(observed.storeAttachment("m-sync", "a.txt", bytesOf("content"))), finalPath.toStdString());
}

// Each case must be refused for reading, reported as not owned, and skipped by delete without an
// error, with its target still present. Links are resolved before the containment check, which
// refuses link-out and dir-out/inner.txt even though their paths look inside the folder.
TEST_F(PlatformAttachmentStoreTest, OnlyFilesReallyInsideTheFolderAreReadOrDeleted) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    ASSERT_TRUE(QDir().mkpath(outside("elsewhere")));
    writeFile(outside("secret.txt"), "secret");
    writeFile(outside("elsewhere/inner.txt"), "inner");
    ASSERT_TRUE(QFile::link(outside("secret.txt"), inFolder("link-out")));
    ASSERT_TRUE(QFile::link(outside("elsewhere"), inFolder("dir-out")));

    struct Case {
        QString path;
        QString target; // what must survive
    };
    const Case cases[] = {
        {outside("secret.txt"), outside("secret.txt")},                  // beside the folder
        {inFolder("../secret.txt"), outside("secret.txt")},              // climbing out
        {inFolder("link-out"), outside("secret.txt")},                   // a link pointing out
        {inFolder("dir-out/inner.txt"), outside("elsewhere/inner.txt")}, // through a linked folder
        {folder(), folder()},                                            // the folder itself
        {inFolder("missing.txt"), QString()},                            // gone already
        {QString(), QString()},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.toStdString());
        try {
            test::awaitTask(store.readAttachment(c.path.toStdString()));
            ADD_FAILURE() << "read was allowed";
        } catch (const StateError &error) {
            EXPECT_STREQ(error.what(), "Attachment unavailable");
        }
        EXPECT_FALSE(store.ownedFile(c.path.toStdString()));
        test::awaitTask(store.deleteOwnedAttachment(c.path.toStdString()));
        if (!c.target.isEmpty()) {
            EXPECT_TRUE(QFileInfo::exists(c.target));
        }
    }
    EXPECT_EQ(readFile(outside("secret.txt")), "secret");

    // A file the store wrote itself is owned and can be deleted.
    const auto path = test::awaitTask(store.storeAttachment("m-1", "a.txt", bytesOf("mine")));
    EXPECT_TRUE(store.ownedFile(path));
    test::awaitTask(store.deleteOwnedAttachment(path));
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path)));
    test::awaitTask(store.deleteOwnedAttachment(path)); // already gone: nothing
}

TEST_F(PlatformAttachmentStoreTest, PlantedLinksAreNeverWrittenThrough) {
    ASSERT_TRUE(QDir().mkpath(folder()));
    writeFile(outside("victim.txt"), "victim");
    const QString name = QString::fromStdString(PlatformAttachmentStore::storedFileName("m-1", "a.txt"));
    // A link under the final name: refused, since its real location is outside.
    ASSERT_TRUE(QFile::link(outside("victim.txt"), inFolder(name)));
    // The victim file already holds the bytes being stored, so the refusal does not depend on the
    // content differing.
    try {
        test::awaitTask(store.storeAttachment("m-1", "a.txt", bytesOf("victim")));
        ADD_FAILURE();
    } catch (const StateError &error) {
        EXPECT_STREQ(error.what(), "Attachment unavailable");
    }
    // A link under the temporary name: replaced, not followed.
    const QString other = QString::fromStdString(PlatformAttachmentStore::storedFileName("m-2", "b.txt"));
    ASSERT_TRUE(QFile::link(outside("victim.txt"), inFolder(other + ".part")));
    const auto path = test::awaitTask(store.storeAttachment("m-2", "b.txt", bytesOf("payload")));
    EXPECT_EQ(readFile(QString::fromStdString(path)), "payload");
    // The outside file keeps its text, which shows the write did not follow the planted link.
    EXPECT_EQ(readFile(outside("victim.txt")), "victim");
}

} // namespace
