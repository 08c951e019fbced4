#!/usr/bin/env bash
# Installs what is missing, builds every program (the profiler, its launcher and the tools), and
# starts the profiler (listening for players on port 7934).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target lumoraMain lumoraSplash lumora-feed lumora-dump lumora-server
exec build/app/lumoraMain
