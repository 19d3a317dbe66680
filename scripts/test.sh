#!/usr/bin/env bash
# Installs what is missing, builds every test with AddressSanitizer and UBSan, runs them, then
# runs each fuzz target briefly on its seed corpus. What CI runs.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

export QT_QPA_PLATFORM=offscreen
jobs=$(nproc)

# Benchmarks are built where they are run (a Release build), not here.
cmake -S . -B build-ci -G Ninja -DCMAKE_BUILD_TYPE=Sanitize -DZORIM_BUILD_BENCH=OFF
cmake --build build-ci -j "$jobs"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
ctest --test-dir build-ci -j "$jobs" --output-on-failure --timeout 600

./scripts/fuzz.sh "${ZORIM_FUZZ_SECONDS:-30}"
