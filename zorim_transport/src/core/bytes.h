#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/errors.h"

namespace zorim {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

inline ByteView asBytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}
inline Bytes toBytes(std::string_view text) {
    auto view = asBytes(text);
    return {view.begin(), view.end()};
}
inline std::string toText(ByteView bytes) {
    return {reinterpret_cast<const char *>(bytes.data()), bytes.size()};
}
inline Bytes concat(std::initializer_list<ByteView> parts) {
    Bytes out;
    std::size_t total = 0;
    for (auto p : parts) total += p.size();
    out.reserve(total);
    for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

/// Overwrites a buffer so that the compiler cannot drop the write.
void secureWipe(void *data, std::size_t size) noexcept;
inline void secureWipe(std::span<std::uint8_t> data) noexcept { secureWipe(data.data(), data.size()); }
inline void secureWipe(std::string &text) noexcept { secureWipe(text.data(), text.size()); }

/// Compares in time that depends only on the lengths; for MACs, tags and secrets.
bool constantTimeEqual(ByteView a, ByteView b) noexcept;

/// A byte array of fixed size; the tag keeps, say, a public key from standing where a signature goes.
template <std::size_t N, typename Tag>
class FixedBytes {
public:
    static constexpr std::size_t size() { return N; }

    FixedBytes() = default;
    explicit FixedBytes(const std::array<std::uint8_t, N> &data) : _data(data) {}

    /// Copies exactly N bytes; any other length is the argument error "Invalid key length".
    static FixedBytes fromView(ByteView view) {
        if (view.size() != N) throw ArgumentError("Invalid key length");
        FixedBytes out;
        std::copy(view.begin(), view.end(), out._data.begin());
        return out;
    }

    std::uint8_t *data() { return _data.data(); }
    const std::uint8_t *data() const { return _data.data(); }
    ByteView view() const { return {_data.data(), N}; }
    std::span<std::uint8_t> span() { return {_data.data(), N}; }
    Bytes toBytes() const { return {_data.begin(), _data.end()}; }
    const std::array<std::uint8_t, N> &array() const { return _data; }

    friend bool operator==(const FixedBytes &a, const FixedBytes &b) {
        return constantTimeEqual(a.view(), b.view());
    }

protected:
    std::array<std::uint8_t, N> _data{};
};

/// A fixed-size secret that is wiped when it goes out of scope.
template <std::size_t N, typename Tag>
class SecretBytes : public FixedBytes<N, Tag> {
public:
    using FixedBytes<N, Tag>::FixedBytes;
    SecretBytes() = default;
    SecretBytes(const FixedBytes<N, Tag> &other) : FixedBytes<N, Tag>(other) {}
    SecretBytes(const SecretBytes &) = default;
    SecretBytes &operator=(const SecretBytes &) = default;
    ~SecretBytes() { secureWipe(this->_data.data(), N); }

    static SecretBytes fromView(ByteView view) { return SecretBytes(FixedBytes<N, Tag>::fromView(view)); }
};

/// A variable-size secret buffer that is wiped when it goes out of scope.
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(Bytes bytes) : _bytes(std::move(bytes)) {}
    SecretBuffer(const SecretBuffer &) = delete;
    SecretBuffer &operator=(const SecretBuffer &) = delete;
    SecretBuffer(SecretBuffer &&other) noexcept : _bytes(std::move(other._bytes)) { other._bytes.clear(); }
    SecretBuffer &operator=(SecretBuffer &&other) noexcept {
        if (this != &other) {
            secureWipe(_bytes);
            _bytes = std::move(other._bytes);
            other._bytes.clear();
        }
        return *this;
    }
    ~SecretBuffer() { secureWipe(_bytes); }

    Bytes &bytes() { return _bytes; }
    const Bytes &bytes() const { return _bytes; }
    ByteView view() const { return _bytes; }

private:
    Bytes _bytes;
};

struct Ed25519PublicTag;
struct Ed25519SeedTag;
struct Ed25519SignatureTag;
struct X25519PublicTag;
struct X25519PrivateTag;
struct SymmetricKeyTag;
struct Sha256Tag;

using Ed25519PublicKey = FixedBytes<32, Ed25519PublicTag>;
using Ed25519Seed = SecretBytes<32, Ed25519SeedTag>;
using Ed25519Signature = FixedBytes<64, Ed25519SignatureTag>;
using X25519PublicKey = FixedBytes<32, X25519PublicTag>;
using X25519PrivateKey = SecretBytes<32, X25519PrivateTag>;
using SymmetricKey = SecretBytes<32, SymmetricKeyTag>;
using Sha256Digest = FixedBytes<32, Sha256Tag>;

} // namespace zorim
