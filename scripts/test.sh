#!/usr/bin/env bash
# Set-up, build and every test: the normal build, the sanitizer build, and a short fuzz run.
# Usage: scripts/test.sh            (FUZZ_SECONDS=60 by default; 0 skips the fuzz run)
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh

JOBS=${JOBS:-$(nproc)}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
WERROR=OFF
if [ "${CI:-}" = "true" ]; then WERROR=ON; fi

# Window tests need an X server; start a private one when none is given. It must not reset
# when its last client leaves, or a window opened in that moment finds no display.
XVFB_PID=""
cleanup() { if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi; }
trap cleanup EXIT
if [ -z "${DISPLAY:-}" ] && command -v Xvfb >/dev/null; then
  for n in $(seq 90 120); do
    if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
      Xvfb ":$n" -screen 0 1600x1200x24 -nolisten tcp -noreset >/dev/null 2>&1 &
      XVFB_PID=$!
      export DISPLAY=":$n"
      break
    fi
  done
  for _ in $(seq 1 50); do [ -e "/tmp/.X11-unix/X${DISPLAY#:}" ] && break; sleep 0.1; done
fi

echo "== build (release, warnings as errors: $WERROR)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DLUMORA_WERROR=$WERROR >/dev/null
cmake --build build -j "$JOBS"

echo "== build (address + undefined behaviour sanitizers)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DLUMORA_SANITIZE=ON -DLUMORA_BENCH=OFF \
  -DLUMORA_WERROR=$WERROR >/dev/null
cmake --build build-asan -j "$JOBS"

if [ "$FUZZ_SECONDS" != "0" ]; then
  echo "== fuzz the decoder and reader for ${FUZZ_SECONDS}s"
  cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang \
    -DCMAKE_CXX_COMPILER=clang++ -DLUMORA_FUZZ=ON -DLUMORA_TESTS=OFF -DLUMORA_BENCH=OFF >/dev/null
  cmake --build build-fuzz -j "$JOBS" --target fuzz_reader
  mkdir -p build-fuzz/corpus
  cp -n tests/fixtures/*.amf tests/fixtures/fuzz/*.amf build-fuzz/corpus/ 2>/dev/null || true
  build-fuzz/fuzz/fuzz_reader -max_total_time="$FUZZ_SECONDS" -rss_limit_mb=2048 -max_len=65536 \
    -print_final_stats=1 build-fuzz/corpus 2>build-fuzz/fuzz.log || { tail -50 build-fuzz/fuzz.log; exit 1; }
  grep -E '^stat::number_of_executed_units' build-fuzz/fuzz.log || true
fi

echo "== tests (sanitizers)"
ctest --test-dir build-asan --output-on-failure -j "$JOBS"

echo "== tests"
ctest --test-dir build --output-on-failure -j "$JOBS"
