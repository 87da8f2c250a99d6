#!/usr/bin/env bash
# GET /health with the token against the agent server and against nginx
# serving the same JSON body on loopback, with wrk: keep-alive (16
# connections) and one connection per request, each run for SECONDS,
# alternating between the two servers. Prints figures; asserts nothing.
#   bench/agent-bench.sh [build folder] [seconds] [rounds]
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build}
secs=${2:-10}
rounds=${3:-1}
for tool in wrk nginx curl; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool (Debian wrk, nginx-light, curl)" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
cmake --build "$build" --target gearloft-agent-bench-server >/dev/null

work=$(mktemp -d)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; wait 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT

# The agent server; its discovery file gives port and token.
mkfifo "$work/in"
"$build/gearloft-agent-bench-server" "$work/agent" <"$work/in" &
pids+=($!)
exec 3>"$work/in"
for _ in $(seq 100); do [ -f "$work/agent/gearloft.json" ] && break; sleep 0.05; done
read -r port token < <(python3 -c 'import json,sys; d=json.load(open(sys.argv[1])); print(d["port"], d["token"])' "$work/agent/gearloft.json")
agent_url="http://127.0.0.1:$port/health"
body=$(curl -sf -H "Authorization: Bearer $token" "$agent_url")

# nginx with the same body, as one process group on a free port.
nport=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
cat >"$work/nginx/nginx.conf" <<CONF
worker_processes auto;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    location = /health { default_type application/json; return 200 '$body'; }
  }
}
CONF
"$NGINX" -p "$work/nginx" -c "$work/nginx/nginx.conf" &
pids+=($!)
for _ in $(seq 100); do curl -sf "http://127.0.0.1:$nport/health" >/dev/null && break; sleep 0.05; done
got=$(curl -s "http://127.0.0.1:$nport/health" || true)
[ "$got" = "$body" ] || { echo "nginx does not serve the same body: $got" >&2; cat "$work/nginx/logs/error.log" >&2; exit 1; }

# One wrk run: prints "<requests per second> <p99 in ms>".
measure() {
  local url=$1 mode=$2 out
  local args=(-t2 -c16 -d"${secs}s" --latency -H "Authorization: Bearer $token")
  [ "$mode" = close ] && args+=(-H "Connection: close")
  out=$(wrk "${args[@]}" "$url")
  local rps p99
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {v=$2; if (v ~ /us$/) {sub(/us$/,"",v); v=v/1000} else if (v ~ /ms$/) {sub(/ms$/,"",v)} else if (v ~ /s$/) {sub(/s$/,"",v); v=v*1000}; print v}' <<<"$out")
  local errors
  errors=$(awk '/Non-2xx|Socket errors/ {print}' <<<"$out" | tr '\n' ' ')
  [ -n "$errors" ] && echo "  ($url $mode: $errors)" >&2
  echo "$rps $p99"
}

printf '%-10s %-7s %14s %10s\n' mode server "requests/s" "p99 ms"
for mode in keepalive close; do
  a_rps=0; a_p99=0; n_rps=0; n_p99=0
  for round in $(seq "$rounds"); do
    read -r r p < <(measure "$agent_url" "$mode"); printf '%-10s %-7s %14s %10s\n' "$mode" agent "$r" "$p"
    a_rps=$(python3 -c "print($a_rps + $r)"); a_p99=$(python3 -c "print(max($a_p99, $p))")
    read -r r p < <(measure "http://127.0.0.1:$nport/health" "$mode"); printf '%-10s %-7s %14s %10s\n' "$mode" nginx "$r" "$p"
    n_rps=$(python3 -c "print($n_rps + $r)"); n_p99=$(python3 -c "print(max($n_p99, $p))")
  done
  python3 -c "print('%-10s ratio   agent/nginx requests/s %.2f (goal >= 0.5), p99 %.2f (goal <= 2)' % ('$mode', $a_rps / $n_rps, $a_p99 / $n_p99))"
done
