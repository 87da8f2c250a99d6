#!/usr/bin/env bash
# Start-up and memory of the launcher beside a minimal web view window.
#   bench/window-bench.sh <build folder> [rounds]        (default 15 rounds; run as root)
# Each round starts, in alternating order, the launcher (<build>/gearloft), a
# minimal WebKitGTK window made like the launcher's (bench/window-minimal.c,
# 1120x760) and the same window with WebKit's defaults, on a private Xvfb
# display with openbox. bench/window-probe.cpp watches each from outside:
#   start   launch until the window first shows page content (the launcher's
#           boot screen; the minimal page's text)
#   library launch until the launcher's window has its expanded size 1120x760
#   memory  3 s after the later of those moments: distinct physical pages over
#           the whole process tree (UI, web and network processes), each page once
# and the script prints medians. The memory figure has two modes, as one or
# two 3.2 MB render buffers happen to be alive when it is sampled: each
# program's samples are split at their widest gap (when it is 2 MB or more)
# and both modes are printed with their counts. Goal: launcher memory <= 1.1 x the minimal
# window, launcher start <= minimal start + 150 ms.
# BENCH_LAUNCHER_ENV="NAME=value ..." adds environment for the launcher only,
# to try WebKit settings against the same baselines.
set -euo pipefail
if [ $# -lt 1 ] || [ $# -gt 2 ]; then
  echo "usage: $0 <build folder> [rounds]" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
BUILD=$(readlink -f "$1")
ROUNDS=${2:-15}
BIN="$BUILD/gearloft"
[ -x "$BIN" ] || { echo "window-bench: $BIN is missing (build first)" >&2; exit 1; }
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || { echo "window-bench: rounds must be a positive number" >&2; exit 2; }
[ "$(id -u)" = 0 ] || { echo "window-bench: run as root (physical page numbers need it)" >&2; exit 1; }
for tool in Xvfb openbox gcc g++ pkg-config; do
  command -v "$tool" >/dev/null || { echo "window-bench: $tool is missing" >&2; exit 1; }
done
read -r -a launcher_env <<<"${BENCH_LAUNCHER_ENV:-}"

work=$(mktemp -d /tmp/gearloft-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# The helpers are built afresh each run, from the sources beside this script.
g++ -std=c++20 -O2 -o "$work/window-probe" "$here/window-probe.cpp" -lX11
gcc -O2 -o "$work/window-minimal" "$here/window-minimal.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)

# A private display: Xvfb picks a free number and reports it.
fifo="$work/display"
mkfifo "$fifo"
Xvfb -displayfd 3 -screen 0 1600x1000x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
pids+=($!)
read -r n <"$fifo"
export DISPLAY=":$n"
openbox >/dev/null 2>&1 &
pids+=($!)
sleep 0.5
export GSETTINGS_BACKEND=memory

# The build's channel, when it points at loopback: serve the demo channel so
# boot does not wait for an absent one. A port that another program holds
# would answer the launcher with something else: the bench refuses to run.
channel_note="none configured"
url=$(sed -n 's/^GEARLOFT_CHANNEL_URL:[A-Z]*=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
key=$(sed -n 's/^GEARLOFT_CHANNEL_KEY:[A-Z]*=//p' "$BUILD/CMakeCache.txt" 2>/dev/null || true)
if [[ "$url" =~ ^http://127\.0\.0\.1:([0-9]+)$ ]]; then
  port=${BASH_REMATCH[1]}
  if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
    echo "window-bench: the channel port $port is taken by another program; stop it or configure another port" >&2
    exit 1
  elif [ -x "$BUILD/gearloft-channel" ]; then
    bash "$here/../tools/channel/demo-channel.sh" "$BUILD" "$port" "$key" >"$work/channel.log" 2>&1 &
    pids+=($!)
    for _ in $(seq 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.1; done
    channel_note="demo channel on port $port"
  else
    channel_note="$url (no gearloft-channel in the build: boot waits for it)"
  fi
fi

# run <label> <probe options...> -- <program...>: one measured start, its
# figures appended to $work/<label>.
run() {
  local label=$1
  shift
  touch "$work/$label"
  if ! "$work/window-probe" "$@" >"$work/one" 2>"$work/one.err"; then
    # One failed start is reported and left out of the medians.
    echo >&2
    echo "window-bench: a $label run failed: $(tail -n 3 "$work/one.err")" >&2
    return 0
  fi
  cat "$work/one" >>"$work/$label"
  printf '.' >&2
}

launcher() {
  local data
  data=$(mktemp -d "$work/data.XXXXXX")
  run launcher --expanded 1120x760 --idle 3 -- env GEARLOFT_DATA_DIR="$data" "${launcher_env[@]}" "$BIN"
  rm -rf "$data"
}
minimal() { run minimal --idle 3 -- "$work/window-minimal" 1120 760; }
defaults() { run defaults --idle 3 -- "$work/window-minimal" --defaults 1120 760; }

echo "window-bench: $ROUNDS rounds on display :$n; channel: $channel_note" >&2
for r in $(seq "$ROUNDS"); do
  if ((r % 2)); then launcher; minimal; defaults; else defaults; minimal; launcher; fi
done
echo >&2

# middle: the median of the numbers on stdin ("-" when there are none).
middle() {
  sort -n | awk '{v[NR]=$1} END {if (NR==0) print "-"; else if (NR%2) print v[(NR+1)/2]; else print (v[NR/2]+v[NR/2+1])/2}'
}
# median <label> <key>: the median of key=value over that label's runs.
median() { sed -n "s/^$2=//p" "$work/$1" | middle; }
# Median memory per process name, e.g. "gearloft 158 MB, WebKitWebProces 190 MB".
per_process() {
  local name sep="" out=""
  for name in $(sed -n 's/^proc=[0-9]* \([^ ]*\) .*/\1/p' "$work/$1" | sort -u); do
    out+="$sep$name $(awk -v n="$name" '$1 ~ /^proc=/ && $2 == n {print $3}' "$work/$1" | middle | awk '{printf "%.0f", $1/1024}') MB"
    sep=", "
  done
  echo "$out"
}

for label in launcher minimal defaults; do
  if ! grep -q '^mem_kb=' "$work/$label"; then
    echo "window-bench: every $label run failed; no figures" >&2
    exit 1
  fi
done
runs() { grep -c '^mem_kb=' "$work/$1"; }

l_start=$(median launcher ready_ms)
l_lib=$(median launcher expanded_ms)
l_mem=$(median launcher mem_kb)
m_start=$(median minimal ready_ms)
m_mem=$(median minimal mem_kb)
d_start=$(median defaults ready_ms)
d_mem=$(median defaults mem_kb)

awk -v ls="$l_start" -v ll="$l_lib" -v lm="$l_mem" -v ms="$m_start" -v mm="$m_mem" -v ds="$d_start" -v dm="$d_mem" \
    -v rounds="$ROUNDS" -v nl="$(runs launcher)" -v nm="$(runs minimal)" -v nd="$(runs defaults)" -v extra="${BENCH_LAUNCHER_ENV:-}" '
BEGIN {
  printf "Medians of %d alternating rounds (memory: distinct pages over the process tree, 3 s idle)\n", rounds
  if (extra != "") printf "Launcher extra environment: %s\n", extra
  printf "%-36s %5s %10s %11s %10s\n", "program", "runs", "start ms", "library ms", "memory MB"
  printf "%-36s %5d %10d %11d %10.1f\n", "launcher", nl, ls, ll, lm / 1024
  printf "%-36s %5d %10d %11s %10.1f\n", "minimal window, launcher settings", nm, ms, "-", mm / 1024
  printf "%-36s %5d %10d %11s %10.1f\n", "minimal window, WebKit defaults", nd, ds, "-", dm / 1024
  mratio = lm / mm
  sdiff = ls - ms
  printf "memory ratio launcher / minimal: %.3f (goal <= 1.100): %s\n", mratio, (mratio <= 1.1 ? "met" : "NOT met")
  printf "start difference launcher - minimal: %+d ms (goal <= +150 ms): %s\n", sdiff, (sdiff <= 150 ? "met" : "NOT met")
}'
# modes <label>: the memory samples split at their widest gap (>= 2 MB),
# "low <median> MB (<n> runs), high <median> MB (<n> runs)", or one mode.
modes() {
  sed -n 's/^mem_kb=//p' "$work/$1" | sort -n | awk '
    {v[NR] = $1}
    END {
      cut = 0; gap = 0
      for (i = 1; i < NR; i++) if (v[i + 1] - v[i] > gap) { gap = v[i + 1] - v[i]; cut = i }
      if (gap < 2048) { printf "one mode: %.1f MB (%d runs)", med(1, NR) / 1024, NR; exit }
      printf "low %.1f MB (%d runs), high %.1f MB (%d runs)", med(1, cut) / 1024, cut, med(cut + 1, NR) / 1024, NR - cut
    }
    function med(a, b,   n) { n = b - a + 1; return (n % 2) ? v[a + (n - 1) / 2] : (v[a + n / 2 - 1] + v[a + n / 2]) / 2 }'
}
for label in launcher minimal defaults; do echo "memory modes, $label: $(modes "$label")"; done
echo "per process, launcher: $(per_process launcher)"
echo "per process, minimal (launcher settings): $(per_process minimal)"
echo "per process, minimal (WebKit defaults): $(per_process defaults)"
