#!/usr/bin/env bash
# Cross-compiles the agent half for Windows with mingw-w64 (the agent server,
# the one-launcher-per-data-folder module, the coding clients' files,
# gearloft-mcp.exe, the sample tool and the benchmark's agent server, all
# that CMakeLists.txt builds for Windows without a shell) and runs their
# tests under wine in a fresh prefix of their own, removed afterwards:
#   test_agent.exe       the agent server: request checks, calls, events, the
#                        discovery file in its user-only folder
#   test_instance.exe    one launcher per data folder: probe processes that
#                        contend for a folder, hand over, refuse, are killed
#   test_mcp.exe         both clients' files, also in the Windows profile
#   test_mcp_bridge.exe  the real gearloft-mcp.exe over its standard streams in
#                        front of the real servers
#   bash tests/platform/windows/agent.sh [build folder [test program arguments]]
# Every program runs even when one before it failed; fails when the build or
# any test fails.
set -euo pipefail
ROOT=$(cd "$(dirname "$(readlink -f "$0")")/../../.." && pwd)
BUILD=${1:-$ROOT/build-windows}
(($#)) && shift
PROGRAMS=(test_agent test_instance test_mcp test_mcp_bridge)

# -O1 without debug information: these builds exist to run the tests once,
# and the heavy templates of the agent half compile in about half the time.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DGEARLOFT_PLATFORM=windows -DGEARLOFT_SHELL=none \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1 >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target "${PROGRAMS[@]}"

# GEARLOFT_WINDOWS_BUILD_ONLY=1 stops here: dev.sh builds ahead, beside other
# stages, and runs the tests later on a machine that is not busy.
[ "${GEARLOFT_WINDOWS_BUILD_ONLY:-}" = 1 ] && exit 0

. "$ROOT/tests/platform/windows/wine-prefix.sh"
start_wine_prefix
failed=()
for p in "${PROGRAMS[@]}"; do
  echo "== $p.exe"
  timeout 900 "$WINE" "$BUILD/$p.exe" "$@" || failed+=("$p")
done
if ((${#failed[@]})); then
  echo "failed under wine: ${failed[*]}" >&2
  exit 1
fi
