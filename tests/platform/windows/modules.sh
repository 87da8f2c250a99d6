#!/usr/bin/env bash
# Cross-compiles the launcher's modules for Windows with mingw-w64 (libarchive
# and OpenSSL from tools/windows/deps.sh) and runs their suites under wine in
# a fresh prefix of their own, removed afterwards:
#   test_catalog.exe  catalog rules, charsets, the channel (gearloft-channel.exe)
#                     over HTTP and HTTPS through the system's trust store
#   test_detect.exe   detection from uninstall records the test writes to the
#                     registry (HKCU, and HKLM where wine lets it)
#   test_launch.exe   launching the sample tool, quitting it through taskkill,
#                     removing tools, an uninstall racing an update
#   test_update.exe   minisign verification with keys and signatures that the
#                     Linux run of the same tests recorded (minisign is a Linux
#                     program, which a Windows program cannot start under wine)
#   bash tests/platform/windows/modules.sh [Windows build folder [Linux build folder]]
# GEARLOFT_WINDOWS_DEPS names a prefix of the libraries to use instead of
# building them. Every program runs even when one before it failed; fails
# when a build or any test fails.
set -euo pipefail
ROOT=$(cd "$(dirname "$(readlink -f "$0")")/../../.." && pwd)
BUILD=${1:-$ROOT/build-windows}
LINUX_BUILD=${2:-$ROOT/build}
PROGRAMS=(test_catalog test_detect test_launch test_update)

DEPS=${GEARLOFT_WINDOWS_DEPS:-}
[ -n "$DEPS" ] || DEPS=$(bash "$ROOT/tools/windows/deps.sh" "$BUILD" | tail -n 1)
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DGEARLOFT_PLATFORM=windows -DGEARLOFT_SHELL=none \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1 -DGEARLOFT_WINDOWS_DEPS="$DEPS" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target "${PROGRAMS[@]}"

# The signatures, made on the Linux side by the Linux build of the same
# tests, in the order the Windows run asks for them.
signatures=$(mktemp -d)
trap 'rm -rf "$signatures"' EXIT
cmake --build "$LINUX_BUILD" -j"$(nproc)" --target test_update
GEARLOFT_TEST_SIGNATURES_RECORD="$signatures" "$LINUX_BUILD/test_update" --gtest_filter='MinisignTest.*' >/dev/null

[ "${GEARLOFT_WINDOWS_BUILD_ONLY:-}" = 1 ] && exit 0

. "$ROOT/tests/platform/windows/wine-prefix.sh"
start_wine_prefix
trap 'rm -rf "$signatures"; stop_wine_prefix' EXIT
export GEARLOFT_TEST_SIGNATURES="Z:$signatures"
failed=()
for p in "${PROGRAMS[@]}"; do
  echo "== $p.exe"
  timeout 900 "$WINE" "$BUILD/$p.exe" || failed+=("$p")
done
if ((${#failed[@]})); then
  echo "failed under wine: ${failed[*]}" >&2
  exit 1
fi
