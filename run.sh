#!/usr/bin/env bash
# Runs the service locally with demo data: installs what is missing, builds a release build,
# starts MariaDB (data kept in .local/mariadb across runs) and loads the demo data, starts the
# stand-in peers, then runs the service with config/demo.yaml in the foreground.
# Ctrl-C stops everything this script started.
#   PORT      listening port of the service (default 9001)
#   DB_PORT   port of the local MariaDB (default 3406)
#   JOBS      parallel build jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

bash scripts/install-deps.sh

jobs=${JOBS:-$(nproc)}
# Targets to build: the service, and the stand-in peers added below.
targets=(procurat)
# --- stand-in peer targets: append here (e.g. targets+=(devstack_prop_server)) ---
targets+=(devstack_prop_server devstack_user_service devstack_club_api devstack_partner_api)
# --- end of stand-in peer targets ---
cmake -S . -B build-release -DCMAKE_BUILD_TYPE=Release -DPROCURAT_BENCH=OFF >/dev/null
cmake --build build-release -j"$jobs" --target "${targets[@]}"

dbdir="$root/.local/mariadb"
dbport=${DB_PORT:-3406}
startedDb=0
if ! { [ -f "$dbdir/pid" ] && kill -0 "$(cat "$dbdir/pid")" 2>/dev/null; }; then
  startedDb=1
fi
pids=()
cleanup() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if [ "$startedDb" = 1 ]; then bash scripts/mariadb.sh stop "$dbdir"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

bash scripts/mariadb.sh start "$dbdir" "$dbport"
bash scripts/mariadb.sh seed "$dbdir"
mkdir -p .local/log

# --- stand-in peers: start each in the background on its fixed demo port (the addresses in
# config/demo.yaml) and append its pid: `build-release/tools/devstack/X ... & pids+=($!)` ---
# Prop server; logs every operation with the user's new balances on standard error.
build-release/tools/devstack/devstack_prop_server --port 9100 --log-ops </dev/null &
pids+=($!)
build-release/tools/devstack/devstack_user_service --port 9200 \
  --users tools/devstack/demo_users.json </dev/null &
pids+=($!)
build-release/tools/devstack/devstack_club_api --port 9400 --db-host 127.0.0.1 --db-port "$dbport" \
  --db-user procurat --db-password procurat --db-schema procurat_club </dev/null &
pids+=($!)
build-release/tools/devstack/devstack_partner_api --port 9300 \
  --data tools/devstack/demo_partner.json </dev/null &
pids+=($!)
# The user service must answer before the service starts.
for _ in $(seq 1 50); do
  (exec 3<>/dev/tcp/127.0.0.1/9200) 2>/dev/null && break
  sleep 0.1
done
# --- end of stand-in peers ---

export WEB_TEST=${WEB_TEST-}
export PORT=${PORT:-9001}
echo "procurat on http://127.0.0.1:$PORT (Ctrl-C stops)"
build-release/procurat procurat --config config/demo.yaml &
pids+=($!)
status=0
wait "${pids[-1]}" || status=$?
exit "$status"
