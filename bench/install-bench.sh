#!/usr/bin/env bash
# Install pipeline benchmark: prints figures, asserts nothing.
#
#   bench/install-bench.sh BUILD_DIR [RUNS]
#
# Builds gearloft-install-bench and gearloft-channel in BUILD_DIR (a configured
# build folder), writes a ~300 MiB zip package (~650 MiB unpacked) into a temp
# folder under /tmp, serves it with gearloft-channel on loopback and times,
# alternating, RUNS rounds (default 9) of:
#   (L) the launcher's pipeline (run_install: download + SHA-256 while
#       receiving, unpack into a staging folder, swap, registry);
#   (a) curl to a file, sha256sum, bsdtar into a staging folder, rename;
#   (b) the same with "openssl dgst -sha256" in place of sha256sum.
# Prints the medians, L/(a), L/(b) and the launcher's peak memory growth,
# with the 1-minute load average beside every ratio: on a busy machine the
# ratios move (the same code measured 0.81/1.01 at load 2.5, 0.74/0.97 at 1).
# BENCH_READERS=N makes the launcher unpack with N readers (default: one per
# core), to compare against the same baselines.
# Needs curl, sha256sum, openssl, bsdtar (libarchive-tools), zip, python3.
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 BUILD_DIR [RUNS]" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
RUNS=${2:-9}
HERE=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

for tool in curl sha256sum openssl bsdtar zip python3; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

echo "1-minute load before the bench: $(cut -d' ' -f1 /proc/loadavg) (the bench's own processes count in the load while it runs)"
echo "building gearloft-install-bench and gearloft-channel in $BUILD"
cmake --build "$BUILD" -j2 --target gearloft-install-bench gearloft-channel >/dev/null
DRIVER=$BUILD/gearloft-install-bench
CHANNEL_BIN=$BUILD/gearloft-channel

WORK=$(mktemp -d /tmp/gl-install-bench.XXXXXX)
CHANNEL_PID=""
cleanup() {
    if [[ -n $CHANNEL_PID ]]; then
        kill "$CHANNEL_PID" 2>/dev/null || true
        wait "$CHANNEL_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# ---- the package ----------------------------------------------------------
echo "writing the package tree"
python3 "$HERE/make_bench_tree.py" "$WORK/tree"
mkdir -p "$WORK/channel"
echo "zipping"
(cd "$WORK/tree" && zip -q -r -6 "$WORK/channel/bench.zip" BenchTool)
UNPACKED=$(du -sb "$WORK/tree" | cut -f1)
FILES=$(find "$WORK/tree" -type f | wc -l)
rm -rf "$WORK/tree"
ZIP_BYTES=$(stat -c %s "$WORK/channel/bench.zip")
SHA=$(sha256sum "$WORK/channel/bench.zip" | cut -d' ' -f1)
printf 'package: %d MiB zip, %d MiB unpacked, %d files\n' \
    $((ZIP_BYTES / 1048576)) $((UNPACKED / 1048576)) "$FILES"

# ---- the channel ----------------------------------------------------------
KEY=bench$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
GEARLOFT_CHANNEL_KEY=$KEY "$CHANNEL_BIN" serve --dir "$WORK/channel" --port 0 >"$WORK/channel.log" 2>&1 &
CHANNEL_PID=$!
URL=""
for _ in $(seq 200); do
    URL=$(head -n1 "$WORK/channel.log" | grep -o 'http://127\.0\.0\.1:[0-9]*' || true)
    [[ -n $URL ]] && break
    sleep 0.05
done
[[ -n $URL ]] || { echo "gearloft-channel did not start" >&2; cat "$WORK/channel.log" >&2; exit 1; }
echo "channel: $URL"
# curl reads the key header from a file, so it stays off the command line.
printf 'x-gl-key: %s\n' "$KEY" >"$WORK/key-header"
chmod 600 "$WORK/key-header"

load1() { cut -d' ' -f1 /proc/loadavg; }

now_ms() { echo $(( $(date +%s%N) / 1000000 )); }

# Each run starts from an empty folder; leftovers are removed and written
# back to disk outside the timed part, so one run's writeback does not land
# in the next.
settle() {
    rm -rf "$1"
    sync
}

run_launcher() {
    local dir=$WORK/run-l t0 t1 out
    settle "$dir"
    t0=$(now_ms)
    out=$(GEARLOFT_CHANNEL_KEY=$KEY "$DRIVER" --url "$URL" --file bench.zip --sha256 "$SHA" \
        --exe bin/benchtool --data "$dir" ${BENCH_READERS:+--readers "$BENCH_READERS"})
    t1=$(now_ms)
    [[ -f $dir/tools/benchtool/bin/benchtool ]] || { echo "launcher install left no tool" >&2; exit 1; }
    L_TIMES+=($((t1 - t0)))
    L_INNER+=("$(sed -n 's/.*elapsed_ms=\([0-9]*\).*/\1/p' <<<"$out")")
    L_PEAK+=("$(sed -n 's/.*peak_growth_kib=\(-\?[0-9]*\).*/\1/p' <<<"$out")")
    settle "$dir"
}

# $1: "sha256sum" or "openssl"
run_shell() {
    local how=$1 dir=$WORK/run-$1 t0 t1 got
    settle "$dir"
    mkdir -p "$dir/downloads" "$dir/tools"
    t0=$(now_ms)
    curl -sfS -H @"$WORK/key-header" -o "$dir/downloads/bench.part" "$URL/download/bench.zip"
    if [[ $how == sha256sum ]]; then
        got=$(sha256sum "$dir/downloads/bench.part" | cut -d' ' -f1)
    else
        got=$(openssl dgst -sha256 -r "$dir/downloads/bench.part" | cut -d' ' -f1)
    fi
    [[ $got == "$SHA" ]] || { echo "checksum mismatch in the $how run" >&2; exit 1; }
    mkdir "$dir/tools/benchtool.staging"
    bsdtar -xf "$dir/downloads/bench.part" -C "$dir/tools/benchtool.staging"
    mv "$dir/tools/benchtool.staging/BenchTool" "$dir/tools/benchtool"
    rmdir "$dir/tools/benchtool.staging"
    rm "$dir/downloads/bench.part"
    t1=$(now_ms)
    [[ -f $dir/tools/benchtool/bin/benchtool ]] || { echo "$how install left no tool" >&2; exit 1; }
    if [[ $how == sha256sum ]]; then A_TIMES+=($((t1 - t0))); else B_TIMES+=($((t1 - t0))); fi
    settle "$dir"
}

median() { printf '%s\n' "$@" | sort -n | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : int((v[NR/2]+v[NR/2+1])/2)}'; }
max() { printf '%s\n' "$@" | sort -n | tail -n1; }

L_TIMES=(); L_INNER=(); L_PEAK=(); A_TIMES=(); B_TIMES=()
# One warm-up of each, not counted: the package is then in the page cache
# for every timed run alike.
run_launcher; run_shell sha256sum; run_shell openssl
L_TIMES=(); L_INNER=(); L_PEAK=(); A_TIMES=(); B_TIMES=()

for round in $(seq "$RUNS"); do
    # Rotate the order so no method always runs first.
    case $((round % 3)) in
        1) run_launcher; run_shell sha256sum; run_shell openssl ;;
        2) run_shell sha256sum; run_shell openssl; run_launcher ;;
        0) run_shell openssl; run_launcher; run_shell sha256sum ;;
    esac
    printf 'round %d/%d: L %d ms (in-process %d ms, peak +%d KiB), a %d ms, b %d ms, L/a %.2f, L/b %.2f at load %s\n' \
        "$round" "$RUNS" "${L_TIMES[-1]}" "${L_INNER[-1]}" "${L_PEAK[-1]}" "${A_TIMES[-1]}" "${B_TIMES[-1]}" \
        "$(awk -v l="${L_TIMES[-1]}" -v a="${A_TIMES[-1]}" 'BEGIN {print l / a}')" \
        "$(awk -v l="${L_TIMES[-1]}" -v b="${B_TIMES[-1]}" 'BEGIN {print l / b}')" "$(load1)"
done

ML=$(median "${L_TIMES[@]}")
MLI=$(median "${L_INNER[@]}")
MA=$(median "${A_TIMES[@]}")
MB=$(median "${B_TIMES[@]}")
PEAK_MED=$(median "${L_PEAK[@]}")
PEAK_MAX=$(max "${L_PEAK[@]}")
echo
echo "medians of $RUNS runs:"
printf '  (L) launcher pipeline          %6d ms  (in-process %d ms)\n' "$ML" "$MLI"
printf '  (a) curl + sha256sum + bsdtar  %6d ms\n' "$MA"
printf '  (b) curl + openssl + bsdtar    %6d ms\n' "$MB"
awk -v l="$ML" -v a="$MA" -v b="$MB" -v load="$(load1)" 'BEGIN {
    printf "  L/(a) = %.2f at load %s   (goal <= 0.50 at load <= 1)\n", l / a, load
    printf "  L/(b) = %.2f at load %s   (goal <= 0.60 at load <= 1)\n", l / b, load
}'
awk -v m="$PEAK_MED" -v x="$PEAK_MAX" 'BEGIN {
    printf "  launcher peak memory growth during the install: median %.1f MiB, max %.1f MiB   (goal < 16 MiB)\n", m / 1024, x / 1024
}'
