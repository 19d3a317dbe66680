/*
 * Checks FileAssembler, which accepts chunks of a file of declared size only at grid offsets and
 * with exact lengths. finish returns the file only when every byte has arrived and the hash set
 * with setHash equals the SHA-256 hex digest of the file. The tests cover size bounds, the chunk
 * grid, repeated chunks, arrival order, refusals from finish, and the empty file.
 */
#include "session/file_assembler.h"

#include <algorithm>
#include <gtest/gtest.h>
#include <numeric>
#include <random>

#include "core/crypto.h"

using namespace zorim;

namespace {

// The cases below use 6144 for this size.
constexpr std::int64_t kChunk = FileAssembler::kChunkSize;

// The byte values depend on the position and the seed, so misplaced or swapped chunks change the
// output.
Bytes patterned(std::size_t size, std::uint8_t seed = 1) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 8));
    return out;
}

ByteView chunkOf(const Bytes &file, std::int64_t offset) {
    // The last chunk is shorter than the others: for 10000 bytes, offset 6144 gives 10000 - 6144 =
    // 3856.
    const auto length = std::min<std::int64_t>(kChunk, std::int64_t(file.size()) - offset);
    return ByteView(file).subspan(static_cast<std::size_t>(offset), static_cast<std::size_t>(length));
}

// Catches any ZorimError and compares its exact text; a call that does not throw is reported as a
// failure.
void expectMessage(const std::function<void()> &call, const std::string &message) {
    try {
        call();
        ADD_FAILURE() << "expected \"" << message << "\"";
    } catch (const ZorimError &error) {
        EXPECT_EQ(error.what(), message);
    }
}

TEST(FileAssemblerTest, SizeBounds) {
    EXPECT_NO_THROW(FileAssembler(0));
    EXPECT_NO_THROW(FileAssembler(FileAssembler::kMaxFileSize));
    // A negative size is refused with the same "File too large" message as an oversized one.
    for (std::int64_t size : {std::int64_t(-1), FileAssembler::kMaxFileSize + 1}) {
        try {
            FileAssembler assembler(size);
            ADD_FAILURE() << size;
        } catch (const ArgumentError &error) {
            EXPECT_STREQ(error.what(), "File too large");
        }
    }
}

TEST(FileAssemblerTest, ChunkGrid) {
    struct Case {
        std::int64_t size;
        std::int64_t offset;
        std::int64_t length;
        bool valid;
    };
    // A chunk is valid only at a multiple of 6144 below the size and with a length of exactly
    // min(6144, size - offset). The last case puts kMaxFileSize at 5461 × 6144 + 2048 = 33,554,432
    // bytes.
    const Case cases[] = {
        {6145, 0, 6144, true},
        {6145, 6144, 1, true},
        {6145, 6144, 2, false},    // longer than the rest
        {6145, 6144, 6144, false}, // a full chunk where only one byte remains
        {6145, 0, 6143, false},    // short inner chunk
        {10000, 100, 6144, false}, // off the grid
        {10000, 10000, 1, false},  // at the size
        {10000, 12288, 1, false},  // beyond the size
        {10000, -6144, 6144, false},
        {10000, 6144, 3856, true},
        {0, 0, 0, false}, // an empty file takes no chunk at all
        {0, 0, 1, false},
        {FileAssembler::kMaxFileSize, 5461 * kChunk, 2048, true}, // last of the 5462 chunks
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(testing::Message() << c.size << " @" << c.offset << " +" << c.length);
        // A fresh assembler for each case, so received counts only that case's chunk.
        FileAssembler assembler(c.size);
        const Bytes bytes(static_cast<std::size_t>(c.length), 7);
        if (c.valid) {
            assembler.add(c.offset, bytes);
            EXPECT_EQ(assembler.received(), c.length);
            EXPECT_TRUE(assembler.hasChunk(c.offset));
        } else {
            expectMessage([&] { assembler.add(c.offset, bytes); }, "Invalid file chunk");
            // A refused chunk adds nothing to received.
            EXPECT_EQ(assembler.received(), 0);
        }
    }
}

TEST(FileAssemblerTest, RepeatedChunkKeepsFirstBytes) {
    const auto file = patterned(10000);
    FileAssembler assembler(10000);
    assembler.add(0, chunkOf(file, 0));
    // A repeated chunk is counted once, so received stays at 6144.
    assembler.add(0, chunkOf(file, 0));
    EXPECT_EQ(assembler.received(), 6144);
    assembler.add(0, Bytes(6144, 0xEE)); // other bytes at a stored offset: ignored
    assembler.add(6144, chunkOf(file, 6144));
    EXPECT_EQ(assembler.received(), 10000);
    assembler.setHash(crypto::sha256Hex(file));
    const auto out = assembler.finish();
    // The output equals the original, so the 0xEE bytes were never stored.
    EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin(), file.end()));
}

TEST(FileAssemblerTest, AnyOrderGivesTheSameFile) {
    // 20 full chunks plus 77 bytes make 21 chunks, the last one 77 bytes long.
    const auto file = patterned(20 * kChunk + 77, 9);
    std::vector<std::int64_t> offsets;
    for (std::int64_t o = 0; o < std::int64_t(file.size()); o += kChunk)
        offsets.push_back(o);
    auto reversed = offsets;
    std::reverse(reversed.begin(), reversed.end());
    auto shuffled = offsets;
    // A fixed seed keeps the shuffled order the same on every run.
    std::shuffle(shuffled.begin(), shuffled.end(), std::mt19937(42));
    for (const auto &order : {offsets, reversed, shuffled}) {
        FileAssembler assembler(std::int64_t(file.size()));
        for (auto o : order)
            assembler.add(o, chunkOf(file, o));
        assembler.setHash(crypto::sha256Hex(file));
        const auto out = assembler.finish();
        EXPECT_TRUE(std::equal(out.begin(), out.end(), file.begin(), file.end()));
        EXPECT_DOUBLE_EQ(assembler.progress(), 1.0);
    }
}

TEST(FileAssemblerTest, FinishRefusesUntilCompleteAndMatching) {
    const auto file = patterned(10000);
    const auto hash = crypto::sha256Hex(file);
    std::string upper = hash;
    // An upper-case copy of the correct digest.
    std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return char(std::toupper(c)); });

    FileAssembler assembler(10000);
    assembler.add(0, chunkOf(file, 0));
    assembler.setHash(hash);
    // All four refusals share one message: a missing chunk, no hash, an upper-case hash, and the
    // hash of other bytes.
    expectMessage([&] { assembler.finish(); }, "Incomplete or corrupted file"); // a chunk missing
    assembler.add(6144, chunkOf(file, 6144));
    assembler.setHash(std::nullopt);
    expectMessage([&] { assembler.finish(); }, "Incomplete or corrupted file"); // no hash
    // The hash is compared as text, so the upper-case form of the right digest is refused.
    assembler.setHash(upper);
    expectMessage([&] { assembler.finish(); }, "Incomplete or corrupted file"); // hash compared as text
    assembler.setHash(crypto::sha256Hex(std::string_view("other")));
    expectMessage([&] { assembler.finish(); }, "Incomplete or corrupted file");
    // Failures leave the state alone: the right hash still completes it.
    assembler.setHash(hash);
    // After the failed attempts, the correct hash still completes the file.
    EXPECT_EQ(assembler.finish().size(), 10000u);
    EXPECT_EQ(assembler.received(), 10000);
}

TEST(FileAssemblerTest, EmptyFileNeedsOnlyTheHash) {
    FileAssembler assembler(0);
    // A zero-size file reports full progress before any chunk arrives.
    EXPECT_DOUBLE_EQ(assembler.progress(), 1.0);
    // Even an empty file needs a hash before finish succeeds.
    expectMessage([&] { assembler.finish(); }, "Incomplete or corrupted file");
    // With the digest of the empty string, finish returns no bytes.
    assembler.setHash(crypto::sha256Hex(std::string_view("")));
    EXPECT_TRUE(assembler.finish().empty());
}

} // namespace
