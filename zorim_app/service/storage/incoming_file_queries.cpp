// The incoming file store of DatabaseService: files being received and their accepted chunks.
#include <algorithm>
#include <chrono>
#include <cstring>

#include "session/file_assembler.h"
#include "core/iso_time.h"
#include "service/storage/database_service.h"

namespace zorim::app {

namespace {

// Accepts only strings of exactly 64 characters, each a digit or a lowercase a to f, so a digest
// written in uppercase hex is rejected even when its value matches.
bool isLowerHexDigest(const std::string &text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

} // namespace

// Registers a file being received under `id`, and does nothing more when the same id arrives again
// with the same sender and size. A size below zero or above `FileAssembler::kMaxFileSize` is
// rejected before the database is touched.
QCoro::Task<> DatabaseService::beginIncomingFile(std::string id, std::string sender, std::int64_t size) {
    if (size < 0 || size > FileAssembler::kMaxFileSize) throw ArgumentError("Invalid attachment size");
    const std::string now = localNow();
    // Files whose `updated` time is older than this cutoff are purged inside the transaction
    // below, before the limit is checked.
    const std::string staleBefore = formatIsoLocal(_now() - std::chrono::seconds(kIncomingStaleSeconds));
    auto db = co_await database();
    // The limit and the purge are decided in the transaction that inserts, so two files beginning
    // at once cannot both pass the count.
    co_await db->transaction([&](SqliteConnection &c) {
        {
            // A repeated begin with matching sender and size returns here, before the purge and
            // the count, so re-announcing a known file never counts against the limit. Any
            // mismatch throws, and the stored row stays as it was.
            auto existing = c.query("SELECT sender, size FROM incoming_files WHERE id = ?", {id});
            if (existing->step()) {
                if (existing->text(0) == sender && existing->integer(1) == size) return;
                throw StateError("Conflicting file metadata");
            }
        }
        // The stale ids are gathered and the query is closed before any delete runs. Chunks go
        // before their file row.
        std::vector<std::string> stale;
        {
            auto rows = c.query("SELECT id FROM incoming_files WHERE updated < ?", {staleBefore});
            while (rows->step())
                stale.push_back(rows->text(0));
        }
        for (const auto &staleId : stale) {
            c.run("DELETE FROM incoming_chunks WHERE id = ?", {staleId});
            c.run("DELETE FROM incoming_files WHERE id = ?", {staleId});
        }
        // The count is taken after the purge, so stale files free their slots. With a limit of L,
        // the insert runs only while at most L minus one rows remain, which leaves at most L rows
        // after it.
        std::int64_t count = 0;
        {
            auto rows = c.query("SELECT COUNT(*) FROM incoming_files", {});
            if (rows->step()) count = rows->integer(0);
        }
        if (count >= kIncomingFileLimit) throw StateError("Incoming file capacity reached");
        // The hash starts as NULL and is filled in later by `persistIncomingChunk`.
        c.run("INSERT INTO incoming_files (id, sender, size, hash, updated) VALUES (?, ?, ?, NULL, ?)",
              {id, sender, size, now});
    });
}

// Stores one chunk when `hash` is absent, or records the file's hash when it is present. Both need
// the file row for this id and sender, and both refresh `updated`, which keeps an active file out
// of the stale purge.
QCoro::Task<> DatabaseService::persistIncomingChunk(std::string id, std::string sender,
                                                    std::optional<std::int64_t> offset, std::optional<Bytes> bytes,
                                                    std::optional<std::string> hash) {
    const std::string now = localNow();
    auto db = co_await database();
    co_await db->transaction([&](SqliteConnection &c) {
        std::int64_t size = 0;
        std::optional<std::string> storedHash;
        {
            auto row = c.query("SELECT size, hash FROM incoming_files WHERE id = ? AND sender = ?", {id, sender});
            if (!row->step()) throw StateError("Missing file metadata");
            size = row->integer(0);
            storedHash = row->optionalText(1);
        }
        if (!hash) {
            // The offset must be inside the file and aligned to `kChunkSize`, and the length must
            // be a full chunk except at the tail. With chunk size C and a file of 2.5C, offset 2C
            // needs exactly 0.5C bytes. For a file of size 0, no offset passes.
            const bool valid = offset && bytes && *offset >= 0 && *offset < size &&
                               *offset % FileAssembler::kChunkSize == 0 &&
                               std::int64_t(bytes->size()) == std::min(FileAssembler::kChunkSize, size - *offset);
            if (!valid) throw FormatError("Invalid file chunk");
            bool stored = false;
            {
                // The same chunk sent again is accepted without a second insert, while different
                // bytes at a stored offset throw.
                auto row = c.query("SELECT bytes FROM incoming_chunks WHERE id = ? AND \"offset\" = ?", {id, *offset});
                if (row->step()) {
                    if (row->blob(0) != *bytes) throw StateError("Conflicting file chunk");
                    stored = true;
                }
            }
            if (!stored)
                c.run("INSERT INTO incoming_chunks (id, \"offset\", bytes) VALUES (?, ?, ?)", {id, *offset, *bytes});
        } else if (!isLowerHexDigest(*hash) || (storedHash && *storedHash != *hash)) {
            throw StateError("Conflicting file hash");
        }
        // COALESCE keeps the stored hash when a chunk call passes none.
        c.run("UPDATE incoming_files SET updated = ?, hash = COALESCE(?, hash) WHERE id = ?",
              {now, sqlOptional(hash), id});
    });
}

// The incoming file's id is the message's unique id. The message row becomes delivered with its
// path. Any count of changed rows other than one throws, which rolls back the transaction and
// keeps the chunks.
QCoro::Task<> DatabaseService::completeIncomingFile(std::string uniqueId, std::string filePath) {
    const std::string now = localNow();
    auto db = co_await database();
    co_await db->transaction([&](SqliteConnection &c) {
        const auto changed = c.run("UPDATE messages SET filePath = ?, status = ?, isDelivered = 1, updatedAt = ? "
                                   "WHERE uniqueId = ?",
                                   {filePath, std::string("delivered"), now, uniqueId});
        if (changed != 1) throw StateError("Missing file message");
        c.run("DELETE FROM incoming_chunks WHERE id = ?", {uniqueId});
        c.run("DELETE FROM incoming_files WHERE id = ?", {uniqueId});
    });
}

// Gives nothing for an unknown id. The hash stays empty until `persistIncomingChunk` records one.
QCoro::Task<std::optional<IncomingFile>> DatabaseService::incomingFile(std::string id) {
    auto db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) -> std::optional<IncomingFile> {
        auto row = c.query("SELECT id, sender, size, hash, updated FROM incoming_files WHERE id = ?", {id});
        if (!row->step()) return std::nullopt;
        return IncomingFile{row->text(0), row->text(1), row->integer(2), row->optionalText(3), row->text(4)};
    });
}

// Chunks come back in offset order for assembly, and the result is empty when none are stored.
QCoro::Task<std::vector<IncomingChunk>> DatabaseService::incomingChunks(std::string id) {
    auto db = co_await database();
    co_return co_await db->run([&](SqliteConnection &c) {
        std::vector<IncomingChunk> chunks;
        auto rows = c.query("SELECT id, \"offset\", bytes FROM incoming_chunks WHERE id = ? ORDER BY \"offset\"", {id});
        while (rows->step())
            chunks.push_back(IncomingChunk{rows->text(0), rows->integer(1), rows->blob(2)});
        return chunks;
    });
}

} // namespace zorim::app
