#!/usr/bin/env bash
# HTTP load: the service's 401 path and an identity route with a trivial handler, next to
# nginx answering a fixed JSON body. Everything on 127.0.0.1.
#   bench/http.sh [build-dir]   (a Release build holding bench/http_bench_server)
# Env: DURATION (10s), CONNECTIONS (64), THREADS (2), ROUNDS (3), IO_THREADS (2).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-$root/build-web-release}
server_bin=$build/bench/http_bench_server
DURATION=${DURATION:-10s}
CONNECTIONS=${CONNECTIONS:-64}
THREADS=${THREADS:-2}
ROUNDS=${ROUNDS:-3}
IO_THREADS=${IO_THREADS:-2}

for tool in wrk nginx python3; do
  command -v "$tool" >/dev/null || [ -x "/usr/sbin/$tool" ] || { echo "missing $tool" >&2; exit 1; }
done
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x "$server_bin" ] || { echo "missing $server_bin: build target http_bench_server" >&2; exit 1; }

tmp=$(mktemp -d /tmp/procurat-http-bench.XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT

free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# nginx with a configuration and prefix of its own.
nginx_port=$(free_port)
mkdir -p "$tmp/nginx/logs"
cat >"$tmp/nginx/nginx.conf" <<CONF
worker_processes 2;
daemon off;
pid $tmp/nginx/nginx.pid;
error_log $tmp/nginx/logs/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  keepalive_requests 100000000;
  client_body_temp_path $tmp/nginx/body;
  proxy_temp_path $tmp/nginx/proxy;
  fastcgi_temp_path $tmp/nginx/fastcgi;
  uwsgi_temp_path $tmp/nginx/uwsgi;
  scgi_temp_path $tmp/nginx/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    location / {
      default_type "application/json; charset=utf-8";
      return 200 '{"status":0,"msg":"done"}';
    }
  }
}
CONF
"$NGINX" -p "$tmp/nginx" -c "$tmp/nginx/nginx.conf" &
pids+=($!)

"$server_bin" "$IO_THREADS" >"$tmp/server.out" 2>&1 &
pids+=($!)
for _ in $(seq 100); do
  grep -q '^port=' "$tmp/server.out" 2>/dev/null && break
  sleep 0.1
done
server_port=$(sed -n 's/^port=//p' "$tmp/server.out")
[ -n "$server_port" ] || { echo "bench server did not start" >&2; cat "$tmp/server.out" >&2; exit 1; }
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/127.0.0.1/$nginx_port") 2>/dev/null && break
  sleep 0.1
done

post_script() {  # body -> wrk script path
  local f="$tmp/post-$RANDOM.lua"
  cat >"$f" <<LUA
wrk.method = "POST"
wrk.body = "$1"
wrk.headers["Content-Type"] = "application/x-www-form-urlencoded"
LUA
  echo "$f"
}
denied=$(post_script "token=t&hallID=1")
allowed=$(post_script "userid=15&token=t&hallID=1")
route=/new_procuration/getsync/7/3/1.0.2/210000

declare -A url script
url[nginx]="http://127.0.0.1:$nginx_port$route"; script[nginx]=$allowed
url[401]="http://127.0.0.1:$server_port$route"; script[401]=$denied
url[identity]="http://127.0.0.1:$server_port$route"; script[identity]=$allowed

# Sanity: each target answers as expected before it is measured.
curl -s -o /dev/null -w '%{http_code}' -X POST -d "userid=15" "${url[nginx]}" | grep -q 200
curl -s -o /dev/null -w '%{http_code}' -X POST -d "token=t" "${url[401]}" | grep -q 401
curl -s -o /dev/null -w '%{http_code}' -X POST -d "userid=15" "${url[identity]}" | grep -q 200

to_ms() {  # "1.23ms" / "850.00us" / "1.01s" -> milliseconds
  awk -v v="$1" 'BEGIN {
    n = v + 0; u = v; sub(/^[0-9.]+/, "", u)
    if (u == "us") n /= 1000; else if (u == "s") n *= 1000; else if (u == "m") n *= 60000
    printf "%.3f", n }'
}

declare -A rps_sum
printf '%-9s %5s %12s %10s\n' target round 'requests/s' 'p99 ms'
for round in $(seq "$ROUNDS"); do
  for t in nginx 401 identity; do
    out=$(wrk -t"$THREADS" -c"$CONNECTIONS" -d"$DURATION" --latency -s "${script[$t]}" "${url[$t]}")
    rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
    p99=$(to_ms "$(awk '$1 == "99%" {print $2}' <<<"$out")")
    errors=$(awk '/Socket errors/ {print}' <<<"$out")
    printf '%-9s %5s %12s %10s %s\n' "$t" "$round" "$rps" "$p99" "$errors"
    rps_sum[$t]=$(awk -v a="${rps_sum[$t]:-0}" -v b="$rps" 'BEGIN {print a + b}')
  done
done

echo
printf '%-9s %12s %14s\n' target 'mean req/s' 'ratio to nginx'
for t in nginx 401 identity; do
  awk -v t="$t" -v s="${rps_sum[$t]}" -v n="${rps_sum[nginx]}" -v r="$ROUNDS" \
    'BEGIN {printf "%-9s %12.0f %14.2f\n", t, s / r, s / n}'
done
