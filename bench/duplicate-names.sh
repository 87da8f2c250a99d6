#!/usr/bin/env bash
# Names twice, from outside: installs packages that hold one name twice, or
# one name as a file and as a folder, through the launcher's install
# pipeline (gearloft-install-bench against gearloft-channel on loopback),
# RUNS times each (default 10) from an empty data folder, and prints how
# often each outcome happened. Asserts nothing.
#
#   bench/duplicate-names.sh BUILD_DIR [RUNS]
#
# BASELINE_BUILD=DIR runs the same packages through a second build folder
# (another checkout's) and prints its counts beside. BENCH_READERS=N unpacks
# with N readers (default: one per core, at most 4).
#
# The packages (bin/tool is the exe; readme.txt beside bin/ keeps the top
# folders where they are), written with Python's zipfile, which lets a name
# repeat:
#   small twice          bin/tool twice, both a few bytes
#   large exe earlier    bin/tool of 30 MiB, then a small bin/tool
#   large file earlier   data/blob of 30 MiB, then a small data/blob
#   large file later     a small data/blob, then one of 30 MiB
#   file then folder     x, then x/y.txt
#   folder then file     x/y.txt, then x
# An outcome is "refused: <the install's message>" or what the tool folder
# holds afterwards: "installed the earlier copy", "installed the later
# copy", "installed x as a file", "installed x as a folder".
# Needs python3 and sha256sum.
set -euo pipefail

if [[ $# -lt 1 ]]; then
    echo "usage: $0 BUILD_DIR [RUNS]" >&2
    exit 2
fi
BUILD=$(cd "$1" && pwd)
RUNS=${2:-10}
BASE=${BASELINE_BUILD:+$(cd "$BASELINE_BUILD" && pwd)}

for tool in python3 sha256sum; do
    command -v "$tool" >/dev/null || { echo "missing: $tool" >&2; exit 2; }
done

for dir in "$BUILD" ${BASE:+"$BASE"}; do
    echo "building gearloft-install-bench and gearloft-channel in $dir"
    cmake --build "$dir" -j4 --target gearloft-install-bench gearloft-channel >/dev/null
done

WORK=$(mktemp -d /tmp/gl-duplicate-names.XXXXXX)
CHANNEL_PID=""
cleanup() {
    if [[ -n $CHANNEL_PID ]]; then
        kill "$CHANNEL_PID" 2>/dev/null || true
        wait "$CHANNEL_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

# ---- the packages -----------------------------------------------------------
mkdir -p "$WORK/channel" "$WORK/copies"
python3 - "$WORK/channel" "$WORK/copies" <<'EOF'
import os, random, sys, warnings, zipfile
warnings.simplefilter("ignore")  # zipfile warns of each name it writes twice
out, copies = sys.argv[1], sys.argv[2]
big = random.Random(30).randbytes(30 * 1024 * 1024)
tool = b"#!/bin/sh\necho tool\n"
packages = {
    "small-twice": [("bin/tool", b"#!/bin/sh\necho earlier\n"), ("readme.txt", b"r"), ("bin/tool", b"#!/bin/sh\necho later\n")],
    "large-exe-earlier": [("bin/tool", big), ("readme.txt", b"r"), ("bin/tool", tool)],
    "large-file-earlier": [("bin/tool", tool), ("data/blob", big), ("readme.txt", b"r"), ("data/blob", b"small")],
    "large-file-later": [("bin/tool", tool), ("data/blob", b"small"), ("readme.txt", b"r"), ("data/blob", big)],
    "file-then-folder": [("bin/tool", tool), ("x", b"a file"), ("x/y.txt", b"inside")],
    "folder-then-file": [("bin/tool", tool), ("x/y.txt", b"inside"), ("x", b"a file")],
}
for name, entries in packages.items():
    with zipfile.ZipFile(os.path.join(out, name + ".zip"), "w", zipfile.ZIP_DEFLATED) as z:
        for entry, data in entries:
            info = zipfile.ZipInfo(entry, (2026, 1, 1, 0, 0, 0))
            info.external_attr = 0o100755 << 16
            info.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(info, data)
    # The two copies of the repeated name, to tell afterwards which one landed.
    seen = {}
    for entry, data in entries:
        seen.setdefault(entry, []).append(data)
    for entry, datas in seen.items():
        if len(datas) == 2:
            with open(os.path.join(copies, name + ".name"), "w") as f:
                f.write(entry)
            for which, data in zip(("earlier", "later"), datas):
                with open(os.path.join(copies, name + "." + which), "wb") as f:
                    f.write(data)
EOF
PACKAGES=(small-twice large-exe-earlier large-file-earlier large-file-later file-then-folder folder-then-file)

# ---- the channel ------------------------------------------------------------
KEY=bench$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
GEARLOFT_CHANNEL_KEY=$KEY "$BUILD/gearloft-channel" serve --dir "$WORK/channel" --port 0 >"$WORK/channel.log" 2>&1 &
CHANNEL_PID=$!
URL=""
for _ in $(seq 200); do
    URL=$(head -n1 "$WORK/channel.log" | grep -o 'http://127\.0\.0\.1:[0-9]*' || true)
    [[ -n $URL ]] && break
    sleep 0.05
done
[[ -n $URL ]] || { echo "gearloft-channel did not start" >&2; cat "$WORK/channel.log" >&2; exit 1; }

# What one install of package $2 with the driver of build $1 ended with.
outcome() {
    local build=$1 pkg=$2 dir=$WORK/data out name folder
    rm -rf "$dir"
    if ! out=$(GEARLOFT_CHANNEL_KEY=$KEY "$build/gearloft-install-bench" --url "$URL" --file "$pkg.zip" \
        --sha256 "$(sha256sum "$WORK/channel/$pkg.zip" | cut -d' ' -f1)" --exe bin/tool --data "$dir" \
        ${BENCH_READERS:+--readers "$BENCH_READERS"} 2>&1); then
        echo "refused: $(sed -n 's/^gearloft-install-bench: install failed: //p' <<<"$out" | head -n1)"
        return
    fi
    folder=$dir/tools/benchtool
    if [[ -f $WORK/copies/$pkg.name ]]; then
        name=$(cat "$WORK/copies/$pkg.name")
        if cmp -s "$folder/$name" "$WORK/copies/$pkg.earlier"; then echo "installed the earlier copy"
        elif cmp -s "$folder/$name" "$WORK/copies/$pkg.later"; then echo "installed the later copy"
        else echo "installed neither copy of $name"; fi
    elif [[ -d $folder/x ]]; then echo "installed x as a folder"
    elif [[ -f $folder/x ]]; then echo "installed x as a file"
    else echo "installed no x"; fi
}

# "<count>x <outcome>" lines of $RUNS installs of package $2 with build $1.
tally() {
    local i
    for i in $(seq "$RUNS"); do outcome "$1" "$2"; done | sort | uniq -c | sed 's/^ *\([0-9]*\) /\1x /'
}

echo "1-minute load: $(cut -d' ' -f1 /proc/loadavg); $RUNS installs of each package${BENCH_READERS:+, $BENCH_READERS reader(s)}"
for pkg in "${PACKAGES[@]}"; do
    echo "== $pkg ($(stat -c %s "$WORK/channel/$pkg.zip") bytes)"
    tally "$BUILD" "$pkg" | sed 's/^/  this build: /'
    if [[ -n $BASE ]]; then tally "$BASE" "$pkg" | sed 's/^/  baseline:   /'; fi
done
