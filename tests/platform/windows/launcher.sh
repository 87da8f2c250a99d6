#!/usr/bin/env bash
# Cross-compiles the launcher's modules for Windows with mingw-w64, with
# libarchive and OpenSSL built from Debian's source packages first
# (tools/windows/deps.sh, cached: GEARLOFT_WINDOWS_DEPS_CACHE, else the build
# folder's windows-deps/), and runs their tests under wine in a fresh prefix
# of their own, removed afterwards:
#   test_channel.exe     gearloft-channel.exe itself, served and driven through
#                        the test support the other programs use
# then the module suites written for both systems, each when the build has
# it (a module whose libraries are missing is left out, and so are its tests):
#   test_http.exe        the client on WinHTTP: time-outs, cancel, redirects,
#                        ranges, HTTPS through the user's root store
#   test_catalog.exe     the catalog from the channel, its cache and charsets
#   test_install.exe     installs against gearloft-channel.exe: the package
#                        table, a crash at each step, a kill at each step of an
#                        update while another launcher writes, resumed
#                        downloads, cancels, installs over a running tool
#   test_detect.exe      copies found through the registry's uninstall entries
#   test_launch.exe      launching the sample tool, quitting it, removing tools
#   test_agent_tools.exe the launcher's agent tools against the real agent
#                        server: installs from gearloft-channel.exe, launches
#                        and quits of the sample tool, cancels through /cancel
#   test_update.exe      minisign checks with keys and signatures the Linux run
#                        of the same tests recorded (minisign is a Linux
#                        program, which a Windows program cannot start under
#                        wine; LINUX_BUILD below)
# and then end to end through gearloft-headless.exe (tests/app/headless.sh).
#   bash tests/platform/windows/launcher.sh [build folder [test program arguments]]
# Every program runs even when one before it failed; fails when the build or
# any test fails.
set -euo pipefail
ROOT=$(cd "$(dirname "$(readlink -f "$0")")/../../.." && pwd)
BUILD=${1:-$ROOT/build-windows}
(($#)) && shift
# The Linux build beside this one: it records the update tests' signatures
# and serves the headless run's channel. GEARLOFT_LINUX_BUILD names it;
# else <build> for <build>-windows (as dev.sh lays them out), else build/.
LINUX_BUILD=${GEARLOFT_LINUX_BUILD:-}
if [ -z "$LINUX_BUILD" ]; then
  if [ "${BUILD%-windows}" != "$BUILD" ]; then LINUX_BUILD=${BUILD%-windows}; else LINUX_BUILD=$ROOT/build; fi
fi
CANDIDATES=(test_channel test_http test_catalog test_install test_detect test_launch test_agent_tools test_update)

# The configuration finds the libraries through the build folder's
# windows-deps/current, which the script points at what it built.
bash "$ROOT/tools/windows/deps.sh" "$BUILD" >/dev/null
# -O1 without debug information: these builds exist to run the tests once.
cmake -S "$ROOT" -B "$BUILD" -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" -DGEARLOFT_PLATFORM=windows -DGEARLOFT_SHELL=none \
  -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE=-O1 -DCMAKE_C_FLAGS_RELEASE=-O1 >/dev/null
targets=$(cmake --build "$BUILD" --target help)
PROGRAMS=()
for p in "${CANDIDATES[@]}"; do
  if grep -Eq "^(\.\.\. )?$p(:|$)" <<<"$targets"; then PROGRAMS+=("$p"); else echo "$p: not in this build (its module is left out)"; fi
done
# gearloft-headless.exe, the sample tool it installs and the MCP bridge that
# goes beside it: the run end to end below, and what a Windows user copies.
HEADLESS=()
grep -Eq "^(\.\.\. )?gearloft-headless(:|$)" <<<"$targets" && HEADLESS=(gearloft-headless gearloft-sample-tool gearloft-mcp)
cmake --build "$BUILD" -j"$(nproc)" --target "${PROGRAMS[@]}" "${HEADLESS[@]}"

# GEARLOFT_WINDOWS_BUILD_ONLY=1 stops here: dev.sh builds ahead, beside other
# stages, and runs the tests later on a machine that is not busy.
[ "${GEARLOFT_WINDOWS_BUILD_ONLY:-}" = 1 ] && exit 0

# test_update's minisign keys and signatures are made on the Linux side: the
# Linux build of the same tests records them (minisign is a Linux program, which
# a Windows program cannot start under wine) and the Windows run reads them
# back.
signatures=$(mktemp -d)
if [[ " ${PROGRAMS[*]} " == *" test_update "* ]]; then
  cmake --build "$LINUX_BUILD" -j"$(nproc)" --target test_update >/dev/null
  GEARLOFT_TEST_SIGNATURES_RECORD="$signatures" "$LINUX_BUILD/test_update" --gtest_filter='MinisignTest.*' >/dev/null
  export GEARLOFT_TEST_SIGNATURES="Z:$signatures"
fi

. "$ROOT/tests/platform/windows/wine-prefix.sh"
start_wine_prefix
trap 'rm -rf "$signatures"; stop_wine_prefix' EXIT
failed=()
for p in "${PROGRAMS[@]}"; do
  echo "== $p.exe"
  rc=0
  run_under_wine "$BUILD/$p.exe" "$@" || rc=$?
  [ "$rc" = 0 ] || failed+=("$p")
done
# End to end through gearloft-headless.exe over its standard streams, in a
# prefix of its own, against the Linux gearloft-channel of the Linux build
# beside this one (dev.sh's <build> for <build>-windows).
if ((${#HEADLESS[@]})); then
  echo "== gearloft-headless.exe"
  if [ ! -x "$LINUX_BUILD/gearloft-channel" ]; then
    echo "no Linux gearloft-channel in $LINUX_BUILD (GEARLOFT_LINUX_BUILD names the Linux build)" >&2
    failed+=(gearloft-headless)
  elif ! HEADLESS_ONLY=windows bash "$ROOT/tests/app/headless.sh" "$LINUX_BUILD" "$BUILD"; then
    failed+=(gearloft-headless)
  fi
fi
if ((${#failed[@]})); then
  echo "failed under wine: ${failed[*]}" >&2
  exit 1
fi
