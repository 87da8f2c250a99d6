# Sourced by the kill benchmarks.
# versioned_packages <work folder> <zip path prefix>: writes <prefix>-1.0.0.zip
# and <prefix>-2.0.0.zip, each holding Tool/VERSION (the version),
# Tool/bin/tool (a script printing it) and ~8 MiB of data, so that a check
# can tell which version a tool folder holds and whether it is whole.
versioned_packages() {
  local work=$1 prefix=$2 v i
  for v in 1.0.0 2.0.0; do
    mkdir -p "$work/pkg-$v/Tool/bin" "$work/pkg-$v/Tool/data"
    echo "$v" >"$work/pkg-$v/Tool/VERSION"
    printf '#!/bin/sh\necho %s\n' "$v" >"$work/pkg-$v/Tool/bin/tool"
    chmod 755 "$work/pkg-$v/Tool/bin/tool"
    for i in $(seq 1 40); do head -c 200000 /dev/urandom >"$work/pkg-$v/Tool/data/blob-$i"; done
    (cd "$work/pkg-$v" && zip -qr "$prefix-$v.zip" Tool)
  done
}
