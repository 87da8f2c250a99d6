#!/usr/bin/env bash
# App tests of the real binary: a private Xvfb display with openbox, a local
# channel when the build has one, then every tests/app/*.test.mjs in turn.
#   run.sh <gearloft binary> <build folder>
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export GEARLOFT_BIN=$(readlink -f "$1")
export GEARLOFT_BUILD=$(readlink -f "$2")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
n=140
while [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ]; do n=$((n + 1)); done
Xvfb ":$n" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=":$n"
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
export GSETTINGS_BACKEND=memory
cd "$here"
node --test --test-concurrency=1 ./*.test.mjs
