#!/usr/bin/env bash
# Random-kill run through the real launcher: prints a count, asserts nothing.
#
#   bench/kill-launcher.sh BUILD_DIR [RUNS]
#
# Serves two versions of a small tool (a VERSION file and ~8 MiB of data
# each) on the channel the build points at (its loopback port and key), then
# RUNS times (default 40): starts the launcher with its agent server under a
# private Xvfb, asks it over HTTP to install the other version (or to
# uninstall, every fourth run), kills it with SIGKILL after a random delay,
# starts it again so that its own start-up recovers the data folder, checks
# that it answers tool.status, quits it, and checks the data folder
# (gearloft-install-bench --check: one whole tool or none, nothing left over).
# Prints how many runs ended consistent.
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [RUNS]" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
RUNS=${2:-40}
for tool in Xvfb curl python3 zip; do
  command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done
cmake --build "$BUILD" -j2 --target gearloft gearloft-channel gearloft-install-bench >/dev/null
URL=$(sed -n 's/^GEARLOFT_CHANNEL_URL:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
KEY=$(sed -n 's/^GEARLOFT_CHANNEL_KEY:[A-Z]*=//p' "$BUILD/CMakeCache.txt")
[[ $URL =~ ^http://127\.0\.0\.1:([0-9]+)$ ]] || { echo "the build has no loopback channel (URL '$URL')" >&2; exit 2; }
PORT=${BASH_REMATCH[1]}
(exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && { echo "port $PORT is taken: stop the demo channel first" >&2; exit 2; }

WORK=$(mktemp -d /tmp/gearloft-kill-launcher-XXXXXX)
PIDS=()
LAUNCHER=
cleanup() {
  [[ -n $LAUNCHER ]] && kill -9 "$LAUNCHER" 2>/dev/null
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

# The channel: both versions published, the catalog naming the one to install next.
mkdir -p "$WORK/served"
. "$(dirname "${BASH_SOURCE[0]}")/versioned-packages.sh"
versioned_packages "$WORK" "$WORK/killtool"
offer() {  # version: the catalog offers it
  local v=$1
  rm -f "$WORK/served/"*.zip
  cp "$WORK/killtool-$v.zip" "$WORK/served/"
  cat >"$WORK/describe.json" <<JSON
{"tools":[{"package":"killtool-$v.zip","id":"killtool","name":"Killtool","version":"$v","category":"Test",
 "icon":"map","exe":"bin/tool","tagline":"A tool for the kill run."}]}
JSON
  "$BUILD/gearloft-channel" publish --dir "$WORK/served" --describe "$WORK/describe.json" >/dev/null 2>&1
}
offer 1.0.0
GEARLOFT_CHANNEL_KEY="$KEY" "$BUILD/gearloft-channel" serve --dir "$WORK/served" --port "$PORT" >"$WORK/channel.log" 2>&1 &
PIDS+=($!)
for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$PORT") 2>/dev/null && break; sleep 0.05; done

# A private display with a window manager.
fifo="$WORK/display"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
PIDS+=($!)
read -r n <"$fifo"
export DISPLAY=":$n" GSETTINGS_BACKEND=memory
command -v openbox >/dev/null && { openbox >/dev/null 2>&1 & PIDS+=($!); }

export GEARLOFT_DATA_DIR="$WORK/data" GEARLOFT_AGENT_DIR="$WORK/agent"
DISCOVERY="$WORK/agent/gearloft.json"
start_launcher() {  # waits for the agent server; sets LAUNCHER, AGENT_PORT, TOKEN
  rm -f "$DISCOVERY"
  "$BUILD/gearloft" --agent >>"$WORK/launcher.log" 2>&1 &
  LAUNCHER=$!
  for _ in $(seq 300); do [[ -s $DISCOVERY ]] && break; sleep 0.05; done
  [[ -s $DISCOVERY ]] || { echo "the launcher did not start its agent server" >&2; tail "$WORK/launcher.log" >&2; exit 1; }
  read -r AGENT_PORT TOKEN < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["port"], d["token"])' "$DISCOVERY")
}
call() {  # tool, args JSON: prints the answer
  curl -s --max-time 120 -H "Authorization: Bearer $TOKEN" -H 'Content-Type: application/json' \
    -d "{\"id\":\"k$RANDOM\",\"tool\":\"$1\",\"args\":$2}" "http://127.0.0.1:$AGENT_PORT/call"
}
stop_launcher() {
  kill "$LAUNCHER" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$LAUNCHER" 2>/dev/null || break; sleep 0.05; done
  kill -9 "$LAUNCHER" 2>/dev/null || true
  wait "$LAUNCHER" 2>/dev/null || true
  LAUNCHER=
}

# One uninterrupted install gives the length of a run.
start_launcher
t0=$(date +%s%N)
call tool.install '{"id":"killtool"}' | grep -q '"ok":true' || { echo "the first install failed" >&2; exit 1; }
span=$(( ($(date +%s%N) - t0) / 1000000 + 50 ))
stop_launcher
current=1.0.0 installed=1
echo "one install through the launcher: ${span} ms"

consistent=0 killed=0
for run in $(seq 1 "$RUNS"); do
  start_launcher
  if ((installed)) && ((run % 4 == 0)); then
    op=tool.uninstall args='{"id":"killtool","confirm":true}'
  else
    next=$([[ $current == 1.0.0 ]] && echo 2.0.0 || echo 1.0.0)
    offer "$next"
    call catalog.refresh '{}' >/dev/null
    op=$( ((installed)) && echo tool.update || echo tool.install ) args='{"id":"killtool"}'
  fi
  call "$op" "$args" >/dev/null 2>&1 &
  caller=$!
  sleep "$(awk -v r="$RANDOM" -v s="$span" 'BEGIN { printf "%.3f", (r % s) / 1000 }')"
  kill -9 "$LAUNCHER" 2>/dev/null && killed=$((killed + 1))
  wait "$LAUNCHER" 2>/dev/null || true
  wait "$caller" 2>/dev/null || true
  LAUNCHER=
  # The launcher's own start-up recovers; then it must answer.
  start_launcher
  if ! call tool.status '{}' | grep -q '"ok":true'; then echo "run $run: tool.status failed after the restart"; fi
  stop_launcher
  if out=$("$BUILD/gearloft-install-bench" --check --data "$WORK/data" --id killtool --served "$WORK"); then
    consistent=$((consistent + 1))
  else
    echo "run $run ($op): $out"
  fi
  case $out in
    *"(nothing installed)"*) installed=0 ;;
    *1.0.0*) installed=1 current=1.0.0 ;;
    *2.0.0*) installed=1 current=2.0.0 ;;
  esac
done
echo "runs=$RUNS killed_mid_way=$killed consistent=$consistent"
