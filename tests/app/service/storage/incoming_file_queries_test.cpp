/*
 * Exercises the database's incoming-file storage against a temporary database whose clock the
 * tests move by hand. beginIncomingFile records an id, sender and size; persistIncomingChunk
 * stores either a chunk or the file hash; completeIncomingFile points the matching messages row at
 * the file and drops the incoming rows. outcome checks each refusal by its error kind and message,
 * and rawQuery and rawValue read the tables directly to see what was or was not written. Beginning
 * a file also purges files idle for more than 86400 seconds, chunks included.
 */
#include <gtest/gtest.h>

#include "core/crypto.h"
#include "database_fixture.h"
#include "session/file_assembler.h"
#include "await_task.h"

using namespace zorim;
using namespace zorim::app;
using zorim::test::rawQuery;
using zorim::test::rawValue;

namespace {

// Chunk offsets and the largest accepted size come from FileAssembler, so the bound cases follow
// those limits if they change.
constexpr std::int64_t kChunk = FileAssembler::kChunkSize;
constexpr std::int64_t kMax = FileAssembler::kMaxFileSize;
// A well-formed SHA-256 hex digest, used wherever a file hash is needed; an upper-cased copy of it
// is refused.
const std::string kHash = crypto::sha256Hex(std::string_view("file"));

class DatabaseServiceTest : public zorim::test::TempDatabaseTest {
protected:
    // The base reads the clock through this lambda, so advancing now moves the time the service
    // stamps on rows.
    DatabaseServiceTest() : TempDatabaseTest([this] { return now; }) {}

    TimePoint now = fromEpochMillis(1'760'000'000'000);

    /// The failure of a call as "kind: message", or "ok".
    template <typename T> static std::string outcome(QCoro::Task<T> task) {
        // awaitTask runs the task to its end here. The catches are tried in order with
        // std::exception last as the catch-all, so an exception not derived from it still escapes.
        try {
            test::awaitTask(std::move(task));
            return "ok";
        } catch (const ArgumentError &e) {
            return std::string("argument: ") + e.what();
        } catch (const FormatError &e) {
            return std::string("format: ") + e.what();
        } catch (const StateError &e) {
            return std::string("state: ") + e.what();
        } catch (const std::exception &e) {
            return std::string("other: ") + e.what();
        }
    }
    // The two forms of persistIncomingChunk: a chunk passes an offset and bytes with no hash, and
    // a hash passes neither.
    QCoro::Task<> chunk(std::string id, std::int64_t offset, Bytes bytes, std::string sender = "peer") {
        return database.persistIncomingChunk(std::move(id), std::move(sender), offset, std::move(bytes), std::nullopt);
    }
    QCoro::Task<> hash(std::string id, std::string value, std::string sender = "peer") {
        return database.persistIncomingChunk(std::move(id), std::move(sender), std::nullopt, std::nullopt,
                                             std::move(value));
    }
    // Adds the messages row that completeIncomingFile looks for, keyed by uniqueId and still
    // waiting for its file.
    void insertFileMessage(const std::string &uniqueId) {
        rawQuery(path(), "INSERT INTO messages (sent, toDeviceId, toDisplayName, fromDeviceId, fromDisplayName, "
                         "dateTime, uniqueId, createdAt, updatedAt, status, messageType, fileName) VALUES "
                         "(0, 'me', '', 'peer', '', '2025-01-01T00:00:00.000', '" +
                             uniqueId + "', '', '', 'waitingForFile', 'file', 'a.bin')");
    }
};

// Steps run in order on one clock, each advance applied before its call. Trace: a begins at t=0,
// and repeating it at t=10 keeps its updated time. b begins at t=40010, and c is refused while a
// and b are open. At t=86400 a has been idle exactly 86400 s and c is still refused; at t=86401 a
// is purged and c fits.
TEST_F(DatabaseServiceTest, IncomingSizesAndCapacity) {
    struct Step {
        const char *id;
        const char *sender;
        std::int64_t size;
        std::chrono::seconds advance; // before the call
        const char *expected;
    };
    const Step steps[] = {
        {"big", "peer", kMax + 1, {}, "argument: Invalid attachment size"},
        {"neg", "peer", -1, {}, "argument: Invalid attachment size"},
        {"a", "peer", kMax, {}, "ok"},
        {"a", "peer", kMax, std::chrono::seconds(10), "ok"}, // again, unchanged
        {"a", "other", kMax, {}, "state: Conflicting file metadata"},
        {"a", "peer", 10, {}, "state: Conflicting file metadata"},
        {"b", "peer", 0, std::chrono::seconds(40'000), "ok"},
        {"c", "peer", 5, {}, "state: Incoming file capacity reached"}, // two files, neither stale
        {"c", "peer", 5, std::chrono::seconds(46'390), "state: Incoming file capacity reached"}, // "a" silent 86400 s
        {"c", "peer", 5, std::chrono::seconds(1), "ok"}, // "a" silent > 86400 s: purged
    };
    for (const auto &s : steps) {
        now += s.advance;
        EXPECT_EQ(outcome(database.beginIncomingFile(s.id, s.sender, s.size)), s.expected) << s.id << " " << s.size;
    }
    // a was purged, b kept its zero size and no hash, and c took a's place, so two rows remain.
    EXPECT_FALSE(test::awaitTask(database.incomingFile("a")));
    const auto b = test::awaitTask(database.incomingFile("b"));
    ASSERT_TRUE(b);
    EXPECT_EQ(*b, (IncomingFile{"b", "peer", 0, std::nullopt, b->updated}));
    EXPECT_EQ(rawValue(path(), "SELECT COUNT(*) FROM incoming_files"), "2");
}

// Repeating beginIncomingFile two hours later leaves updated untouched, so repeats do not postpone
// the stale purge.
TEST_F(DatabaseServiceTest, IncomingBeginningAgainKeepsTheUpdatedTime) {
    test::awaitTask(database.beginIncomingFile("a", "peer", 10));
    const auto first = test::awaitTask(database.incomingFile("a"))->updated;
    now += std::chrono::hours(2);
    test::awaitTask(database.beginIncomingFile("a", "peer", 10));
    EXPECT_EQ(test::awaitTask(database.incomingFile("a"))->updated, first);
}

// The cases expect chunks to start on chunk-size boundaries, with all but the last full and the
// last ending exactly at the file size. The 10000-byte file takes 6144 bytes at 0 and exactly 3856
// at 6144. A repeat with equal bytes is accepted, other bytes conflict, and a file is found only
// under its own id and sender.
TEST_F(DatabaseServiceTest, IncomingChunksAtTheirBounds) {
    test::awaitTask(database.beginIncomingFile("f", "peer", 10000));
    test::awaitTask(database.beginIncomingFile("max", "peer", kMax));
    struct Case {
        const char *id;
        const char *sender;
        std::optional<std::int64_t> offset;
        std::optional<std::size_t> length;
        std::uint8_t fill;
        const char *expected;
    };
    const Case cases[] = {
        {"f", "peer", 0, 6144, 1, "ok"},
        {"f", "peer", 6144, 3856, 2, "ok"},
        {"f", "peer", 0, 6144, 1, "ok"},                            // the same chunk again
        {"f", "peer", 0, 6144, 9, "state: Conflicting file chunk"}, // other bytes there
        {"f", "peer", 6144, 3855, 2, "format: Invalid file chunk"},
        {"f", "peer", 6144, 6144, 2, "format: Invalid file chunk"},
        {"f", "peer", 3000, 6144, 2, "format: Invalid file chunk"},
        {"f", "peer", 12288, 1, 2, "format: Invalid file chunk"},
        {"f", "peer", -6144, 6144, 2, "format: Invalid file chunk"},
        {"f", "peer", std::nullopt, 6144, 2, "format: Invalid file chunk"}, // no offset
        {"f", "peer", 0, std::nullopt, 2, "format: Invalid file chunk"},    // no bytes
        {"f", "other", 0, 6144, 1, "state: Missing file metadata"},         // another sender finds no row
        {"nope", "peer", 0, 6144, 1, "state: Missing file metadata"},
        {"max", "peer", 5461 * kChunk, 2048, 3, "ok"}, // the last of 5462 chunks
        {"max", "peer", 5461 * kChunk, 6144, 3, "format: Invalid file chunk"},
        {"max", "peer", kMax, 1, 3, "format: Invalid file chunk"},
    };
    for (const auto &c : cases) {
        std::optional<Bytes> bytes;
        // A missing length passes no bytes at all, not an empty buffer.
        if (c.length) bytes = Bytes(*c.length, c.fill);
        EXPECT_EQ(outcome(database.persistIncomingChunk(c.id, c.sender, c.offset, bytes, std::nullopt)), c.expected)
            << c.id << " @" << c.offset.value_or(-1) << " +" << c.length.value_or(0);
    }
    // Only the two accepted chunks are stored, ordered by offset; the repeats and refusals added
    // nothing.
    const auto chunks = test::awaitTask(database.incomingChunks("f"));
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0], (IncomingChunk{"f", 0, Bytes(6144, 1)}));
    EXPECT_EQ(chunks[1], (IncomingChunk{"f", 6144, Bytes(3856, 2)}));
}

// Hashes are compared exactly: an upper-cased or shortened digest is refused even before any hash
// is stored. Only an accepted hash moves updated to now, and once stored a hash can be repeated
// but not replaced.
TEST_F(DatabaseServiceTest, IncomingHashesAndTheUpdatedTime) {
    test::awaitTask(database.beginIncomingFile("f", "peer", 0));
    std::string upper = kHash;
    for (auto &ch : upper)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    const auto began = test::awaitTask(database.incomingFile("f"))->updated;

    now += std::chrono::seconds(5);
    EXPECT_EQ(outcome(chunk("f", 0, Bytes{})), "format: Invalid file chunk") << "an empty file takes no chunk";
    EXPECT_EQ(outcome(hash("f", upper)), "state: Conflicting file hash");
    EXPECT_EQ(outcome(hash("f", kHash.substr(1))), "state: Conflicting file hash");
    EXPECT_EQ(test::awaitTask(database.incomingFile("f"))->updated, began) << "a refused hash refreshes nothing";

    EXPECT_EQ(outcome(hash("f", kHash)), "ok");
    EXPECT_EQ(test::awaitTask(database.incomingFile("f"))->updated, formatIsoLocal(now));
    EXPECT_EQ(outcome(hash("f", kHash)), "ok") << "the same hash twice";
    EXPECT_EQ(outcome(hash("f", crypto::sha256Hex(std::string_view("other")))), "state: Conflicting file hash");
    EXPECT_EQ(test::awaitTask(database.incomingFile("f"))->hash, kHash);
    // With a hash the chunk arguments are ignored.
    EXPECT_EQ(outcome(database.persistIncomingChunk("f", "peer", 999, Bytes(3, 1), kHash)), "ok");
}

// A completion without its messages row fails and keeps the incoming file and its chunks. With the
// row, it writes filePath, delivered status and now into it and deletes the incoming rows. Later
// completions touch only the messages row, and they fail again once that row is gone.
TEST_F(DatabaseServiceTest, IncomingCompletionIsAllOrNothing) {
    test::awaitTask(database.beginIncomingFile("m-1", "peer", 10));
    test::awaitTask(chunk("m-1", 0, Bytes(10, 4)));
    test::awaitTask(hash("m-1", kHash));
    EXPECT_EQ(outcome(database.completeIncomingFile("m-1", "/files/x")), "state: Missing file message");
    EXPECT_TRUE(test::awaitTask(database.incomingFile("m-1"))) << "the failed completion changed nothing";
    EXPECT_EQ(test::awaitTask(database.incomingChunks("m-1")).size(), 1u);

    insertFileMessage("m-1");
    now += std::chrono::seconds(3);
    EXPECT_EQ(outcome(database.completeIncomingFile("m-1", "/files/x")), "ok");
    const auto rows = rawQuery(path(), "SELECT filePath, status, isDelivered, updatedAt FROM messages");
    EXPECT_EQ(rows[0], (zorim::test::SqlRow{"/files/x", "delivered", "1", formatIsoLocal(now)}));
    EXPECT_FALSE(test::awaitTask(database.incomingFile("m-1")));
    EXPECT_TRUE(test::awaitTask(database.incomingChunks("m-1")).empty());

    EXPECT_EQ(outcome(database.completeIncomingFile("m-1", "/files/y")), "ok") << "only the message row is rewritten";
    EXPECT_EQ(rawValue(path(), "SELECT filePath FROM messages"), "/files/y");
    rawQuery(path(), "DELETE FROM messages");
    EXPECT_EQ(outcome(database.completeIncomingFile("m-1", "/files/y")), "state: Missing file message");
}

// A file idle 86401 s, one second past the limit, is purged when another file begins, and its
// chunks go with it.
TEST_F(DatabaseServiceTest, IncomingStalePurgeTakesTheChunksAlong) {
    test::awaitTask(database.beginIncomingFile("old", "peer", 10));
    test::awaitTask(chunk("old", 0, Bytes(10, 1)));
    now += std::chrono::seconds(86'401);
    test::awaitTask(database.beginIncomingFile("new", "peer", 10));
    EXPECT_FALSE(test::awaitTask(database.incomingFile("old")));
    EXPECT_EQ(rawValue(path(), "SELECT COUNT(*) FROM incoming_chunks"), "0");
}

} // namespace
