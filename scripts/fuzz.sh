#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for the given seconds on its seed corpus.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds="${1:-30}"

if ! command -v clang++ >/dev/null; then
  echo "clang++ not found: fuzz targets skipped"
  exit 0
fi

CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DZORIM_BUILD_FUZZ=ON -DZORIM_BUILD_TESTS=OFF -DZORIM_BUILD_BENCH=OFF -DZORIM_BUILD_APP=OFF \
  -DCMAKE_CXX_FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
cmake --build build-fuzz -j "$(nproc)"

shopt -s nullglob
targets=(build-fuzz/fuzz/*_fuzz)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
for target in "${targets[@]}"; do
  name=$(basename "$target" _fuzz)
  seeds="fuzz/corpus/$name"
  work=$(mktemp -d)
  [ -d "$seeds" ] && cp -r "$seeds"/. "$work"/
  echo "Fuzzing $name for ${seconds}s"
  ASAN_OPTIONS="detect_leaks=1" "$target" -max_total_time="$seconds" -print_final_stats=1 "$work"
  rm -rf "$work"
done
