#include <QCoreApplication>
#include <benchmark/benchmark.h>

#include "core/allocator_tuning.h"

// Benchmarks that await coroutines need the Qt event loop, as the application does.
// The allocator is set up as the application sets it up.
int main(int argc, char **argv) {
    zorim::tuneAllocator();
    QCoreApplication app(argc, argv);
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
