#!/usr/bin/env bash
# End-to-end tests of the launcher without a window over its standard
# streams (tests/app/headless/headless.test.mjs): the Linux gearloft-headless
# of <build dir>, then, given a Windows build folder, gearloft-headless.exe
# under wine in a fresh prefix of its own, with the sample tool built for
# Windows as the package and the Linux gearloft-channel of <build dir> as the
# channel (a Windows program reaches it on loopback; wine could not start a
# Linux program for it).
#   bash tests/app/headless.sh <build dir> [<Windows build dir>]
# Either half alone: HEADLESS_ONLY=linux or HEADLESS_ONLY=windows. No display
# is needed. The Linux programs must be built; a configured Windows build
# folder has its two programs built here. Fails when a half fails or its
# programs are missing.
set -euo pipefail
here=$(cd "$(dirname "$(readlink -f "$0")")" && pwd)
ROOT=$(cd "$here/../.." && pwd)
BUILD=$(readlink -f "${1:?usage: headless.sh <build dir> [<Windows build dir>]}")
WINBUILD=${2:+$(readlink -f "$2")}
only=${HEADLESS_ONLY:-}

need() {
  for f in "$@"; do
    [ -x "$f" ] || [ -f "$f" ] || { echo "headless.sh: $f is missing (build it first)" >&2; exit 1; }
  done
}
need "$BUILD/gearloft-channel"
export HEADLESS_CHANNEL="$BUILD/gearloft-channel"
cd "$here/headless"
rc=0

if [ "$only" != windows ]; then
  need "$BUILD/gearloft-headless" "$BUILD/gearloft-sample-tool"
  echo "== gearloft-headless (Linux)"
  # No display: tools started by the tests run without their window.
  env -u DISPLAY -u WAYLAND_DISPLAY HEADLESS_BIN="$BUILD/gearloft-headless" HEADLESS_SAMPLE="$BUILD/gearloft-sample-tool" \
    node --test --test-concurrency=1 ./headless.test.mjs || rc=1
fi

if [ -n "$WINBUILD" ] && [ "$only" != linux ]; then
  # A configured Windows build folder builds what the tests run first
  # (nothing when it is up to date).
  if [ -f "$WINBUILD/CMakeCache.txt" ]; then
    cmake --build "$WINBUILD" -j"$(nproc)" --target gearloft-headless gearloft-sample-tool >/dev/null
  fi
  need "$WINBUILD/gearloft-headless.exe" "$WINBUILD/gearloft-sample-tool.exe"
  echo "== gearloft-headless.exe (Windows, under wine)"
  . "$ROOT/tests/platform/windows/wine-prefix.sh"
  start_wine_prefix
  HEADLESS_WINE="$WINE" HEADLESS_BIN="$WINBUILD/gearloft-headless.exe" HEADLESS_SAMPLE="$WINBUILD/gearloft-sample-tool.exe" \
    node --test --test-concurrency=1 ./headless.test.mjs || rc=1
fi
exit "$rc"
