#!/usr/bin/env bash
# Hostile local load against the agent server (see agent-load.py): peak
# memory of many large bodies at once, /health under held connections.
# Prints figures; asserts nothing.
#   bench/agent-load.sh [build folder] [bodies] [body MiB]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
cmake --build "$build" --target gearloft-agent-bench-server >/dev/null
work=$(mktemp -d)
mkfifo "$work/in"
"$build/gearloft-agent-bench-server" "$work/agent" <"$work/in" &
server=$!
exec 3>"$work/in"
trap 'exec 3>&-; wait "$server" 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do [ -f "$work/agent/gearloft.json" ] && break; sleep 0.05; done
python3 "$root/bench/agent-load.py" "$server" "$work/agent" "${2:-40}" "${3:-8}"
