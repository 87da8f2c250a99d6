#!/usr/bin/env bash
# Builds the agent server's fuzz target with clang 19 (libFuzzer with
# AddressSanitizer and UndefinedBehaviorSanitizer) in its own build folder and
# runs it for a bounded time. Any crash, leak or sanitizer report fails.
#   run.sh <build folder> [seconds]
set -euo pipefail
src=$(cd "$(dirname "$0")/../../.." && pwd)
out=$1
secs=${2:-60}
if ! command -v clang++-19 >/dev/null; then
  echo "clang++-19 is missing: install Debian's clang-19 and libclang-rt-19-dev (bash dev.sh does)" >&2
  exit 1
fi
# Ninja for a new folder when it is there: the target's modules then compile
# side by side rather than one library after the other.
gen=()
[ ! -f "$out/CMakeCache.txt" ] && command -v ninja >/dev/null && gen=(-G Ninja)
cmake "${gen[@]}" -S "$src" -B "$out" -DCMAKE_C_COMPILER=clang-19 -DCMAKE_CXX_COMPILER=clang++-19 \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGEARLOFT_FUZZ=ON >/dev/null
cmake --build "$out" -j2 --target fuzz_agent
corpus=$(mktemp -d)
trap 'rm -rf "$corpus" /tmp/gearloft-fuzz-*' EXIT
cp "$src"/tests/agent/fuzz/seeds/* "$corpus"/
cd "$out"
./fuzz_agent -max_total_time="$secs" -timeout=30 -rss_limit_mb=4096 -print_final_stats=1 "$corpus"
