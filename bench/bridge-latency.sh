#!/usr/bin/env bash
# What gearloft-mcp adds to a call: the median time of catalog.list posted
# straight to an agent server (a new connection each time, as the bridge
# makes), and through the bridge over stdio, without and with a progress
# token. Prints figures; asserts nothing.
#   bench/bridge-latency.sh [build folder] [calls]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
calls=${2:-50}
cmake --build "$build" --target gearloft-agent-bench-server gearloft-mcp >/dev/null
exec node "$root/bench/bridge-latency.mjs" "$build" "$calls"
