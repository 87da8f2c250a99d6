#!/usr/bin/env bash
# App tests of the real binary: a private Xvfb display with openbox, a local
# channel when the build has one, then every tests/app/*.test.mjs in turn.
#   run.sh <gearloft binary> <build folder> [<channel URL> <channel key>]
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
export GEARLOFT_BIN=$(readlink -f "$1")
export GEARLOFT_BUILD=$(readlink -f "$2")
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; }
trap cleanup EXIT
# Xvfb picks a free display and reports its number, so runs side by side never collide.
fifo=$(mktemp -u /tmp/gearloft-xvfb.XXXXXX)
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
pids+=($!)
read -r n <"$fifo"
rm -f "$fifo"
export DISPLAY=":$n"
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
export GSETTINGS_BACKEND=memory
# The build talks to a channel on loopback: serve the demo channel there.
url=${3:-}
key=${4:-}
if [[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] && [ -x "$GEARLOFT_BUILD/gearloft-channel" ] &&
   [ -x "$GEARLOFT_BUILD/gearloft-sample-tool" ]; then
  port=${BASH_REMATCH[1]}
  # The channel listens only once it has packaged and published everything;
  # the tests must not start before (they also publish into its folder).
  channel_log="$GEARLOFT_BUILD/demo-channel.log"
  up=0
  for attempt in 1 2; do
    bash "$here/../../tools/channel/demo-channel.sh" "$GEARLOFT_BUILD" "$port" "$key" >"$channel_log" 2>&1 &
    pids+=($!)
    for _ in $(seq 1200); do
      if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then up=1; break; fi
      kill -0 "${pids[-1]}" 2>/dev/null || break
      sleep 0.1
    done
    [ "$up" = 1 ] && break
    echo "the demo channel did not start on port $port (attempt $attempt):" >&2
    cat "$channel_log" >&2
    sleep 2
  done
  [ "$up" = 1 ] || exit 1
  export GEARLOFT_DEMO_CHANNEL=1
  # Tests that serve the demo folder themselves, slowed or cut, need its key.
  export GEARLOFT_TEST_CHANNEL_KEY="$key"
fi
cd "$here"
# The MCP bridge under the official MCP client library (installed by dev.sh).
if [ ! -d ../mcp_client/node_modules/@modelcontextprotocol/sdk ]; then
  echo "tests/mcp_client has no node_modules: run 'npm ci' there (dev.sh does)" >&2
  exit 1
fi
# GEARLOFT_APP_SUITE picks the launcher's app tests (app) or the MCP client
# tests (mcp), both by default; GEARLOFT_APP_TESTS picks files by hand.
case "${GEARLOFT_APP_SUITE:-all}" in
  app) suite="./*.test.mjs" ;;
  mcp) suite="../mcp_client/*.test.mjs" ;;
  *) suite="./*.test.mjs ../mcp_client/*.test.mjs" ;;
esac
# shellcheck disable=SC2086
node --test --test-concurrency=1 ${GEARLOFT_APP_TESTS:-$suite}
