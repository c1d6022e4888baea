#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit tests and end-to-end tests with real peers).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/asan -G Ninja -DPELLAR_SANITIZE=ON -DPELLAR_TESTS=ON
cmake --build build/asan
# Most of the test time is spent waiting (idle time-outs, retry rounds, peers starting), so twice
# as many tests as cores run at once.
jobs=$(( $(nproc) * 2 )); (( jobs > 16 )) && jobs=16
ctest --test-dir build/asan --output-on-failure -j "$jobs" --timeout 600 "$@"
