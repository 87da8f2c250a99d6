#!/usr/bin/env bash
# Cross-compiles the Windows platform layer and its tests with mingw-w64 and
# runs them under wine in a fresh prefix of their own, removed afterwards.
#   bash tests/platform/windows/run.sh [build folder [test program arguments]]
# Fails when the build or any test fails.
set -euo pipefail
ROOT=$(cd "$(dirname "$(readlink -f "$0")")/../../.." && pwd)
BUILD=${1:-$ROOT/build-windows}
(($#)) && shift

# -O1 without debug information: these builds exist to run the tests once,
# and the heavy templates of the agent half compile in about half the time.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DGEARLOFT_PLATFORM=windows -DGEARLOFT_SHELL=none \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1 >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target test_platform

# GEARLOFT_WINDOWS_BUILD_ONLY=1 stops here: dev.sh builds ahead, beside other
# stages, and runs the tests later on a machine that is not busy.
[ "${GEARLOFT_WINDOWS_BUILD_ONLY:-}" = 1 ] && exit 0

. "$ROOT/tests/platform/windows/wine-prefix.sh"
start_wine_prefix
run_under_wine "$BUILD/test_platform.exe" "$@"
