#!/usr/bin/env bash
# Cross-compiles the Windows platform layer and its tests with mingw-w64 and
# runs them under wine in a fresh prefix of their own, removed afterwards.
#   bash tests/platform/windows/run.sh [build folder [test program arguments]]
# Fails when the build or any test fails.
set -euo pipefail
ROOT=$(cd "$(dirname "$(readlink -f "$0")")/../../.." && pwd)
BUILD=${1:-$ROOT/build-windows}
(($#)) && shift
WINE=/usr/lib/wine/wine64
WINESERVER=/usr/lib/wine/wineserver

cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DGEARLOFT_PLATFORM_ONLY=ON \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target test_platform

WINEPREFIX=$(mktemp -d "${TMPDIR:-/tmp}/gearloft-wine.XXXXXX")
export WINEPREFIX WINEDEBUG=-all
# No Mono or Gecko: nothing here needs them, and their installers would ask.
export WINEDLLOVERRIDES="mscoree,mshtml="
cleanup() {
  "$WINESERVER" -k >/dev/null 2>&1 || true
  rm -rf "$WINEPREFIX"
}
trap cleanup EXIT

# Windows without a display: the null graphics driver keeps windows (the
# tests' own) working headless. Writing it also sets the prefix up; the
# desktop reads it when a session starts, so that first session is let end.
"$WINE" reg add 'HKCU\Software\Wine\Drivers' /v Graphics /d null /f >/dev/null 2>&1
"$WINESERVER" -w
timeout 900 "$WINE" "$BUILD/test_platform.exe" "$@"
