#include <benchmark/benchmark.h>

#include <QCoro/QCoroTask>
#include <algorithm>
#include <chrono>
#include <vector>

#include "mesh/area_flag.h"
#include "core/crypto.h"
#include "core/encoding.h"

using namespace zorim;

// Mining one flag proof for a fresh post each time, as a reader pays when flagging; the yields to the
// event loop every 1024 tries are part of the cost. Reports the mean and 99th percentile in
// microseconds and the share of minings that finished within their two-second bound.
static void BM_FlagProofOfWork(benchmark::State &state) {
    const std::string flagger = crypto::sha256Hex(std::string_view("flagger"));
    std::vector<double> micros;
    std::size_t within = 0;
    std::size_t index = 0;
    for (auto _ : state) {
        const std::string post = base64UrlEncode(crypto::systemRandom().bytes(18));
        const auto start = std::chrono::steady_clock::now();
        const std::int64_t nonce = QCoro::waitFor(AreaFlag::mine(post, flagger));
        const auto elapsed = std::chrono::steady_clock::now() - start;
        benchmark::DoNotOptimize(nonce);
        micros.push_back(std::chrono::duration<double, std::micro>(elapsed).count());
        within += elapsed <= AreaFlag::kMiningBound;
        ++index;
    }
    if (micros.empty()) return;
    std::sort(micros.begin(), micros.end());
    double total = 0;
    for (double m : micros)
        total += m;
    const std::size_t p99 = std::min(micros.size() - 1, (micros.size() * 99) / 100);
    state.counters["mean_us"] = total / static_cast<double>(micros.size());
    state.counters["p99_us"] = micros[p99];
    state.counters["within_bound"] = static_cast<double>(within) / static_cast<double>(index);
}
BENCHMARK(BM_FlagProofOfWork)->Unit(benchmark::kMicrosecond)->Iterations(2000);
