/*
 * Implements FileAssembler. It keeps a zero-filled buffer of the file's size, one flag per
 * 6144-byte chunk and a running count of bytes received. add copies each chunk on the grid into
 * place once, and finish checks the count and the SHA-256 of the whole buffer before returning a
 * view of it. On Linux, Buffer uses an aligned anonymous mapping for sizes of 2 MiB and above;
 * otherwise, or when mapping fails, it uses calloc, and release frees whichever was used.
 */
#include "session/file_assembler.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#ifdef __linux__
#include <sys/mman.h>
#endif

#include "core/crypto.h"

namespace zorim {

namespace {
// 2 << 20 = 2 MiB.
constexpr std::size_t kHugePage = std::size_t(2) << 20;

std::int64_t checkedSize(std::int64_t size) {
    if (size < 0 || size > FileAssembler::kMaxFileSize) throw ArgumentError("File too large");
    return size;
}
} // namespace

FileAssembler::Buffer::Buffer(std::size_t size) {
#ifdef __linux__
    if (size >= kHugePage) {
        // Map a huge page more than needed and keep an aligned window, so every 2 MiB of the
        // file can sit on one huge page; anonymous pages are zero by definition.
        const std::size_t span = size + kHugePage;
        void *base = mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (base != MAP_FAILED) {
            // The start is rounded up to the next 2 MiB boundary. With base 4096 bytes past a
            // boundary, start = base + 2 MiB − 4096, and start + size stays inside the span of
            // size + 2 MiB.
            const auto start = (reinterpret_cast<std::uintptr_t>(base) + kHugePage - 1) & ~(kHugePage - 1);
            _base = base;
            _mapped = span;
            _data = reinterpret_cast<std::uint8_t *>(start);
            madvise(_data, size, MADV_HUGEPAGE); // advice only: its failure changes nothing
            return;
        }
    }
#endif
    // One byte at least, so that an empty file still has a valid (empty) view.
    _data = static_cast<std::uint8_t *>(std::calloc(size > 0 ? size : 1, 1));
    if (_data == nullptr) throw std::bad_alloc();
}

FileAssembler::Buffer::Buffer(Buffer &&other) noexcept
    : _data(std::exchange(other._data, nullptr)), _mapped(std::exchange(other._mapped, 0)),
      _base(std::exchange(other._base, nullptr)) {}

FileAssembler::Buffer &FileAssembler::Buffer::operator=(Buffer &&other) noexcept {
    if (this != &other) {
        release();
        _data = std::exchange(other._data, nullptr);
        _mapped = std::exchange(other._mapped, 0);
        _base = std::exchange(other._base, nullptr);
    }
    return *this;
}

FileAssembler::Buffer::~Buffer() {
    release();
}

void FileAssembler::Buffer::release() noexcept {
#ifdef __linux__
    // A non-zero _mapped marks a mapping, which is unmapped from _base over the full span rather
    // than from _data.
    if (_mapped != 0) {
        munmap(_base, _mapped);
        _data = nullptr;
        _mapped = 0;
        _base = nullptr;
        return;
    }
#endif
    std::free(_data);
    _data = nullptr;
}

FileAssembler::FileAssembler(std::int64_t size) : _size(checkedSize(size)), _buffer(static_cast<std::size_t>(_size)) {
    // The chunk count rounds up: 13000 bytes give (13000 + 6143) / 6144 = 3 chunks, and size 0
    // gives none.
    _stored.assign(static_cast<std::size_t>((size + kChunkSize - 1) / kChunkSize), false);
}

bool FileAssembler::hasChunk(std::int64_t offset) const {
    if (offset < 0 || offset >= _size || offset % kChunkSize != 0) return false;
    return _stored[static_cast<std::size_t>(offset / kChunkSize)];
}

void FileAssembler::add(std::int64_t offset, ByteView bytes) {
    if (offset < 0 || offset >= _size || offset % kChunkSize != 0) throw FormatError("Invalid file chunk");
    // Only the last chunk may be shorter. With size 13000, offset 12288 must carry exactly 712
    // bytes.
    const auto expected = std::min(kChunkSize, _size - offset);
    if (static_cast<std::int64_t>(bytes.size()) != expected) throw FormatError("Invalid file chunk");
    const auto index = static_cast<std::size_t>(offset / kChunkSize);
    // A repeated chunk is neither copied nor counted, so _received reaches _size only when every
    // chunk has been stored once.
    if (_stored[index]) return;
    std::memcpy(_buffer.data() + offset, bytes.data(), bytes.size());
    _stored[index] = true;
    _received += expected;
}

ByteView FileAssembler::finish() const {
    // For an empty file the count check passes at 0, so only the hash decides.
    if (_received != _size || !_hash) throw FormatError("Incomplete or corrupted file");
    const ByteView file(_buffer.data(), static_cast<std::size_t>(_size));
    // Compared as texts, so an upper-case announcement never matches.
    if (crypto::sha256Hex(file) != *_hash) throw FormatError("Incomplete or corrupted file");
    return file;
}

} // namespace zorim
