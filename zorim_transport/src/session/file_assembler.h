#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/bytes.h"

namespace zorim {

/// Rebuilds one incoming file from chunks on the fixed grid, in any order and repeated, and hands
/// it out only when every byte is present and its SHA-256 matches the announced hash.
class FileAssembler {
public:
    static constexpr std::int64_t kChunkSize = 6144;
    static constexpr std::int64_t kMaxFileSize = 33554432; // 32 MiB: 5462 chunks

    /// The argument error "File too large" for a size below 0 or above `kMaxFileSize`.
    explicit FileAssembler(std::int64_t size);
    FileAssembler(const FileAssembler &) = delete;
    FileAssembler &operator=(const FileAssembler &) = delete;
    FileAssembler(FileAssembler &&) noexcept = default;
    FileAssembler &operator=(FileAssembler &&) noexcept = default;
    ~FileAssembler() = default;

    /// Stores one chunk; the format error "Invalid file chunk" when it is off the grid or of the
    /// wrong length. A chunk whose offset is already stored is ignored (not compared).
    void add(std::int64_t offset, ByteView bytes);

    /// The whole file, viewing the assembler's own buffer. The format error "Incomplete or
    /// corrupted file" when a byte is missing, no hash is set or the hash does not match; the
    /// assembler then stays as it was and may take more chunks or another hash.
    ByteView finish() const;

    std::int64_t size() const { return _size; }
    std::int64_t received() const { return _received; }
    /// Progress for display: received / size, 1 for an empty file.
    double progress() const { return _size == 0 ? 1.0 : double(_received) / double(_size); }
    bool hasChunk(std::int64_t offset) const;

    /// The expected lower-case hexadecimal SHA-256 of the whole file, set by the owner.
    const std::optional<std::string> &hash() const { return _hash; }
    void setHash(std::optional<std::string> hash) { _hash = std::move(hash); }

private:
    /// Zero-filled memory from fresh pages, so nothing is written twice; large files get huge pages
    /// where the system offers them, which saves most of the page faults of a 32 MiB buffer.
    class Buffer {
    public:
        explicit Buffer(std::size_t size);
        Buffer(Buffer &&other) noexcept;
        Buffer &operator=(Buffer &&other) noexcept;
        ~Buffer();
        std::uint8_t *data() const { return _data; }

    private:
        void release() noexcept;
        std::uint8_t *_data = nullptr;
        std::size_t _mapped = 0; // bytes mapped at _base, 0 when the block came from calloc
        void *_base = nullptr;
    };

    std::int64_t _size;
    Buffer _buffer;
    std::vector<bool> _stored; // one flag per chunk of the grid
    std::int64_t _received = 0;
    std::optional<std::string> _hash;
};

} // namespace zorim
