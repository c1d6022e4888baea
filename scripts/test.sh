#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything under AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test (unit tests and end-to-end tests with real peers).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/asan -G Ninja -DPELLAR_SANITIZE=ON -DPELLAR_TESTS=ON
cmake --build build/asan
ctest --test-dir build/asan --output-on-failure -j "$(nproc)" --timeout 600 "$@"
