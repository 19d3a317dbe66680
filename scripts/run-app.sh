#!/usr/bin/env bash
# Installs what is missing, builds the application in Release and starts it.
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh
# Only what the program needs: tests and benchmarks have builds of their own.
cmake -S . -B build-app -G Ninja -DCMAKE_BUILD_TYPE=Release -DZORIM_BUILD_TESTS=OFF -DZORIM_BUILD_BENCH=OFF
cmake --build build-app -j "$(nproc)" --target zorimtalk
exec ./build-app/zorim_app/zorimtalk "$@"
