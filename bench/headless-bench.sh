#!/usr/bin/env bash
# The launcher without a window beside the launcher with its window: the
# time from a start of gearloft-headless to its first answer, and the memory
# of each once it is up (the window's three processes, UI, web and network,
# under a private Xvfb, after 6 s). Prints figures; asserts nothing.
#   bench/headless-bench.sh [build folder] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
rounds=${2:-20}
cmake --build "$build" --target gearloft-headless >/dev/null
node "$root/bench/headless-start.mjs" "$build/gearloft-headless" "$rounds"

[ -x "$build/gearloft" ] || { echo "no $build/gearloft: the window's figures are left out"; exit 0; }
work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mkfifo "$work/display"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
read -r display <"$work/display"
DISPLAY=":$display" GSETTINGS_BACKEND=memory GEARLOFT_DATA_DIR="$work/data" GEARLOFT_AGENT_DIR="$work/agent" \
  "$build/gearloft" 2>/dev/null &
launcher=$!
pids=("$launcher" "${pids[@]}")
sleep 6
rss=0 pss=0
for p in "$launcher" $(pgrep -P "$launcher") $(for c in $(pgrep -P "$launcher"); do pgrep -P "$c"; done); do
  read -r r s < <(awk '/^Rss:/{r=$2} /^Pss:/{s=$2} END{print r+0, s+0}' "/proc/$p/smaps_rollup" 2>/dev/null || echo 0 0)
  rss=$((rss + r)) pss=$((pss + s))
done
echo "gearloft with its window, 6 s after the start: rss $((rss / 1024)) MiB, pss $((pss / 1024)) MiB (every process)"
