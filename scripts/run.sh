#!/usr/bin/env bash
# Builds pellar and the development control plane, starts corvane-dev with examples/edge.json and
# runs the agent against it until Ctrl+C. The status page is at http://127.0.0.1:8080/.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build/release -G Ninja -DPELLAR_TESTS=OFF >/dev/null
cmake --build build/release --target pellar corvane-dev
token=${PELLAR_TOKEN:-dev-token-$(od -An -N8 -tx8 /dev/urandom | tr -d ' ')}
CORVANE_TOKEN=$token build/release/bin/corvane-dev -config examples/edge.json -listen 127.0.0.1:8080 -data corvane-data &
cv=$!
trap 'kill $cv 2>/dev/null' EXIT
sleep 0.5
PELLAR_TOKEN=$token build/release/bin/pellar -corvane http://127.0.0.1:8080 -data pellar-data "$@"
