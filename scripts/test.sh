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
PACKAGE_INSTALLED=""
cleanup() {
  if [ -n "$XVFB_PID" ]; then kill "$XVFB_PID" 2>/dev/null || true; fi
  # A package check that stopped half-way still takes its package off the machine.
  if [ -n "$PACKAGE_INSTALLED" ]; then dpkg -r lumora >/dev/null 2>&1 || true; fi
}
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

echo "== Debian package"
rm -rf build/package
(cd build && cpack -G DEB -B package >/dev/null)
deb=$(ls build/package/lumora_*.deb)
dpkg-deb -f "$deb" Package Version Depends
listing=$(dpkg-deb -c "$deb" | awk '{print $6}')
expected=(./usr/bin/lumoraSplash ./usr/bin/lumoraMain ./usr/bin/lumora-feed ./usr/bin/lumora-dump
  ./usr/share/applications/lumora.desktop ./usr/share/icons/hicolor/256x256/apps/lumora.png
  ./usr/share/icons/hicolor/scalable/apps/lumora.svg)
if [ -e build/tools/server/lumora-server ]; then expected+=(./usr/bin/lumora-server); fi
for f in "${expected[@]}"; do
  grep -qxF "$f" <<<"$listing" || { echo "package: $f is missing"; exit 1; }
done
# Only the programs go into bin: no test, benchmark or build helper.
extra=$(grep '^\./usr/bin/.' <<<"$listing" | grep -vxF -e ./usr/bin/lumoraSplash -e ./usr/bin/lumoraMain \
  -e ./usr/bin/lumora-feed -e ./usr/bin/lumora-dump -e ./usr/bin/lumora-server || true)
if [ -n "$extra" ]; then echo "package: unexpected programs: $extra"; exit 1; fi
desktop-file-validate packaging/lumora.desktop

if [ "$(id -u)" -ne 0 ]; then
  echo "package: built and listed; installing it needs root"
elif dpkg-query -W -f='${Status}' lumora 2>/dev/null | grep -q "ok installed"; then
  echo "package: lumora is installed on this machine already; not installing over it"
else
  PACKAGE_INSTALLED=1
  dpkg -i "$deb" >/dev/null
  version=$(/usr/bin/lumoraMain --version)
  [ "$version" = "lumoraMain 1.0.0" ] || { echo "package: lumoraMain --version says '$version'"; exit 1; }
  # The launcher finds the profiler in its own folder.
  [ -x "$(dirname "$(readlink -f /usr/bin/lumoraSplash)")/lumoraMain" ] ||
    { echo "package: lumoraMain is not beside lumoraSplash"; exit 1; }
  if ldd /usr/bin/lumoraSplash /usr/bin/lumoraMain | grep -q "not found"; then
    echo "package: a library the programs need is not installed"; exit 1
  fi
  # With no display the launcher says so and fails (it loads and runs, and starts nothing).
  rc=0
  said=$(env -u DISPLAY -u WAYLAND_DISPLAY -u SDL_VIDEODRIVER /usr/bin/lumoraSplash 2>&1 >/dev/null) || rc=$?
  [ "$rc" -eq 1 ] && grep -q "^lumoraSplash: no display: " <<<"$said" ||
    { echo "package: lumoraSplash without a display: exit $rc, '$said'"; exit 1; }
  dpkg -r lumora >/dev/null
  PACKAGE_INSTALLED=""
  if [ -e /usr/bin/lumoraSplash ] || dpkg-query -W -f='${Status}' lumora 2>/dev/null | grep -q "ok installed"; then
    echo "package: lumora is still there after dpkg -r"; exit 1
  fi
  echo "package: installed, checked and removed"
fi
