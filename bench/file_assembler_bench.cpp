/*
 * Measures how fast a FileAssembler rebuilds the largest permitted file from chunks fed in
 * shuffled order, sets the expected SHA-256 hex digest and finishes it, set against hashing the
 * same bytes alone. One static fixture holds the random file, its chunk offsets and its digest,
 * and both benchmarks share it. Each timed run creates an assembler of the full size, adds every
 * chunk, sets the hash, then calls finish. Memory is read from /proc/self/statm and getrusage and
 * reported as counters.
 */
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <numeric>
#include <random>

#include "core/crypto.h"
#include "session/file_assembler.h"

namespace {

using zorim::FileAssembler;

constexpr std::int64_t kFileSize = FileAssembler::kMaxFileSize;

struct Fixture {
    zorim::Bytes file;
    std::vector<std::int64_t> offsets;
    std::string hash;

    Fixture() : file(static_cast<std::size_t>(kFileSize)) {
        // The fixed seed gives the same bytes and the same shuffled chunk order on every run.
        std::mt19937_64 random(7);
        for (auto &b : file)
            b = static_cast<std::uint8_t>(random());
        // Offsets step by the chunk size, so the last chunk may be shorter; with a chunk size of 6
        // and a file of 20 they would be 0, 6, 12, 18.
        for (std::int64_t o = 0; o < kFileSize; o += FileAssembler::kChunkSize)
            offsets.push_back(o);
        std::shuffle(offsets.begin(), offsets.end(), random);
        hash = zorim::crypto::sha256Hex(file);
    }
};

const Fixture &fixture() {
    static const Fixture f;
    return f;
}

double peakRssMiB() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    // ru_maxrss is in kilobytes on Linux, so dividing by 1024 gives MiB.
    return double(usage.ru_maxrss) / 1024.0; // kilobytes on Linux
}

double residentMiB() {
    long pages = 0, resident = 0;
    if (FILE *f = std::fopen("/proc/self/statm", "r")) {
        // A failed read, like a failed open, leaves the resident count at 0.
        if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
        std::fclose(f);
    }
    // statm reports pages, so the count is multiplied by the page size.
    return double(resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
}

void fill(FileAssembler &assembler, const Fixture &f) {
    for (auto offset : f.offsets) {
        // Clamps the last chunk: in the example above, offset 18 gets 20 − 18 = 2 bytes.
        const auto length = std::min(FileAssembler::kChunkSize, kFileSize - offset);
        assembler.add(offset, zorim::ByteView(f.file).subspan(static_cast<std::size_t>(offset),
                                                              static_cast<std::size_t>(length)));
    }
}

// Reassembles the largest file from its 5462 chunks in random order and finishes it, hash included.
void BM_Assemble32MiB(benchmark::State &state) {
    const auto &f = fixture();
    // Memory, measured once outside the timing: what one finished assembler keeps resident
    // (the source file of the benchmark is a second copy, already resident before).
    double assemblerMiB = 0;
    {
        const double before = residentMiB();
        FileAssembler assembler(kFileSize);
        fill(assembler, f);
        assembler.setHash(f.hash);
        benchmark::DoNotOptimize(assembler.finish().data());
        // Only pages that became resident inside this block count, since the fixture was built
        // before the first reading.
        assemblerMiB = residentMiB() - before;
    }
    for (auto _ : state) {
        FileAssembler assembler(kFileSize);
        fill(assembler, f);
        assembler.setHash(f.hash);
        benchmark::DoNotOptimize(assembler.finish().data());
    }
    // Each iteration handles the whole file once.
    state.SetBytesProcessed(state.iterations() * kFileSize);
    state.counters["chunks"] = double(f.offsets.size());
    state.counters["assembler_resident_MiB"] = assemblerMiB;
    state.counters["process_peak_rss_MiB"] = peakRssMiB();
}
BENCHMARK(BM_Assemble32MiB)->Unit(benchmark::kMillisecond);

void BM_RawSha256_32MiB(benchmark::State &state) {
    const auto &f = fixture();
    for (auto _ : state)
        benchmark::DoNotOptimize(zorim::crypto::sha256Hex(f.file));
    state.SetBytesProcessed(state.iterations() * kFileSize);
}
BENCHMARK(BM_RawSha256_32MiB)->Unit(benchmark::kMillisecond);

} // namespace
