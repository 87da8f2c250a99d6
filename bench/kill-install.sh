#!/usr/bin/env bash
# Random-kill run of the install pipeline: prints a count, asserts nothing.
#
#   bench/kill-install.sh BUILD_DIR [UPDATES]
#
# Serves two versions of a small tool (each with a VERSION file and ~8 MiB of
# data) with gearloft-channel on loopback, installs one, then UPDATES times
# (default 300) starts an update to the other version through the library's
# install driver, sends it SIGKILL after a random delay, and runs the
# start-up sweep with the consistency check (gearloft-install-bench --check).
# Prints how many runs ended consistent and how many were killed mid-way.
set -euo pipefail
[[ $# -ge 1 ]] || { echo "usage: $0 BUILD_DIR [UPDATES]" >&2; exit 2; }
BUILD=$(cd "$1" && pwd)
UPDATES=${2:-300}
cmake --build "$BUILD" -j2 --target gearloft-install-bench gearloft-channel >/dev/null
DRIVER=$BUILD/gearloft-install-bench
WORK=$(mktemp -d /tmp/gearloft-kill-XXXXXX)
CHANNEL_PID=
trap '[[ -n $CHANNEL_PID ]] && kill "$CHANNEL_PID" 2>/dev/null; rm -rf "$WORK"' EXIT

export GEARLOFT_CHANNEL_KEY=$(printf 'k%.0s' {1..40})
mkdir -p "$WORK/served"
. "$(dirname "${BASH_SOURCE[0]}")/versioned-packages.sh"
versioned_packages "$WORK" "$WORK/served/tool"
"$BUILD/gearloft-channel" serve --dir "$WORK/served" --port 0 --key "$GEARLOFT_CHANNEL_KEY" >"$WORK/channel.log" 2>&1 &
CHANNEL_PID=$!
for _ in $(seq 100); do grep -q 'listening on ' "$WORK/channel.log" && break; sleep 0.05; done
URL=$(sed -n 's/.*listening on \(.*\)/\1/p' "$WORK/channel.log" | head -1)

DATA=$WORK/data
install_version() {  # version, then the driver runs in the background
    local v=$1
    "$DRIVER" --url "$URL" --file "tool-$v.zip" --sha256 "$(sha256sum "$WORK/served/tool-$v.zip" | cut -d' ' -f1)" \
        --exe bin/tool --data "$DATA" --id killtool --version "$v" >/dev/null 2>&1 &
    DRIVER_PID=$!
}
install_version 1.0.0
wait "$DRIVER_PID"

# A first uninterrupted update gives the length of one run in milliseconds.
start=$(date +%s%N)
install_version 2.0.0
wait "$DRIVER_PID"
span=$(( ($(date +%s%N) - start) / 1000000 + 20 ))

consistent=0 killed=0 current=2.0.0
for n in $(seq 1 "$UPDATES"); do
    next=$([[ $current == 1.0.0 ]] && echo 2.0.0 || echo 1.0.0)
    install_version "$next"
    sleep "$(awk -v r="$RANDOM" -v s="$span" 'BEGIN { printf "%.3f", (r % s) / 1000 }')"
    if kill -9 "$DRIVER_PID" 2>/dev/null; then killed=$((killed + 1)); fi
    wait "$DRIVER_PID" 2>/dev/null || true
    if out=$("$DRIVER" --check --data "$DATA" --id killtool --served "$WORK/served"); then
        consistent=$((consistent + 1))
    else
        echo "run $n: $out"
    fi
    [[ $out == *"(1.0.0)"* ]] && current=1.0.0 || current=2.0.0
done
echo "updates=$UPDATES killed_mid_way=$killed consistent=$consistent"
