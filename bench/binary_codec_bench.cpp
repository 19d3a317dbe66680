/*
 * Compares the project's BinaryCodec against Qt's general-purpose CBOR classes on one
 * representative signed envelope. BinaryCodec is timed for encoding alone and for decoding alone.
 * The same tree, converted by toQt, is timed through a Qt encode followed by a decode. The bytes
 * counters report the encoded size in each format so the two can be compared.
 */
#include <QCborArray>
#include <QCborMap>
#include <QCborValue>
#include <benchmark/benchmark.h>

#include "core/binary_codec.h"
#include "core/encoding.h"

using namespace zorim;

namespace {

// Fills bytes that are deterministic but not constant: the byte at i is (seed + 31·i) mod 256. For
// example, seed 3 gives 3, 34, 65, 96 and so on. The seed keeps the content of each field
// distinct.
Bytes filled(std::size_t size, std::uint8_t seed) {
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<std::uint8_t>(seed + i * 31);
    return out;
}

/// A typical signed mesh envelope: a nested body, a 64-byte signature and a 600-byte data field.
Map envelope() {
    Map profile = {{"name", "Ada Lovelace"},
                   {"age", 36},
                   {"gender", "female"},
                   {"visible", true},
                   {"identity", Map{{"signing", base64Encode(filled(32, 1))}, {"recipient", base64Encode(filled(32, 2))}}}};
    Map body = {{"version", 4},
                {"kind", "data"},
                {"id", hexEncode(filled(32, 3))},
                {"profile", std::move(profile)},
                {"lifetimeMs", 600000}};
    return {{"body", std::move(body)},
            {"signature", base64Encode(filled(64, 4))},
            {"data", base64Encode(filled(600, 5))}};
}

// Converts recursively, one case per alternative of the Value variant. Integers pass through
// qint64, byte vectors become CBOR byte strings, and the final branch builds a CBOR map from the
// remaining map alternative.
QCborValue toQt(const Value &value) {
    return std::visit(
        [](const auto &v) -> QCborValue {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return QCborValue(nullptr);
            } else if constexpr (std::is_same_v<T, std::int64_t>) {
                return QCborValue(static_cast<qint64>(v));
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, double>) {
                return QCborValue(v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                return QCborValue(QString::fromStdString(v));
            } else if constexpr (std::is_same_v<T, Bytes>) {
                return QCborValue(QByteArray(reinterpret_cast<const char *>(v.data()), static_cast<qsizetype>(v.size())));
            } else if constexpr (std::is_same_v<T, List>) {
                QCborArray array;
                for (const auto &item : v) array.append(toQt(item));
                return QCborValue(array);
            } else {
                QCborMap map;
                for (const auto &[key, item] : v) map.insert(QString::fromStdString(key), toQt(item));
                return QCborValue(map);
            }
        },
        value.storage());
}

// The map is built once outside the loop, so only encodeMap is timed. bytes reports the size of
// the last encoding.
void BM_EncodeMapEnvelope(benchmark::State &state) {
    const Map map = envelope();
    std::size_t size = 0;
    for (auto _ : state) {
        Bytes encoded = BinaryCodec::encodeMap(map);
        size = encoded.size();
        benchmark::DoNotOptimize(encoded.data());
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_EncodeMapEnvelope);

void BM_DecodeMapEnvelope(benchmark::State &state) {
    // Encoded once before timing starts, so the loop measures decodeMap alone.
    const Bytes encoded = BinaryCodec::encodeMap(envelope());
    for (auto _ : state) {
        Map decoded = BinaryCodec::decodeMap(encoded);
        benchmark::DoNotOptimize(decoded.size());
    }
}
BENCHMARK(BM_DecodeMapEnvelope);

// The reference: the same tree through Qt's general-purpose CBOR, encoded and then decoded.
void BM_QCborEnvelope(benchmark::State &state) {
    // The conversion to Qt's tree happens once, outside the timed loop.
    const QCborValue tree = toQt(Value(envelope()));
    std::size_t size = 0;
    for (auto _ : state) {
        const QByteArray encoded = tree.toCbor();
        const QCborValue decoded = QCborValue::fromCbor(encoded);
        size = static_cast<std::size_t>(encoded.size());
        benchmark::DoNotOptimize(decoded.isMap());
    }
    state.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_QCborEnvelope);

} // namespace
