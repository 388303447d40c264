#!/usr/bin/env bash
# Runs the service locally with demo data: installs what is missing, builds a release build,
# starts MariaDB (data kept in .local/mariadb across runs) and loads the demo data, starts the
# stand-in peers on free ports, then runs the service in the foreground with config/demo.yaml,
# the peers' ports written into it (.local/demo.yaml).
# Ctrl-C stops everything this script started.
#   PORT      listening port of the service (default 9001)
#   DB_PORT   port of the local MariaDB (default 3406)
#   ADMIN_PORT  operator endpoint (default 9090, or the next free port after it)
#   JOBS      parallel build jobs (default: number of cores)
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

bash scripts/install-deps.sh

port=${PORT:-9001}
dbport=${DB_PORT:-3406}
listening() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }
if listening "$port"; then
  echo "port $port is in use; choose another one: PORT=9101 ./run.sh"
  exit 1
fi
adminPort=${ADMIN_PORT:-9090}
if [ -z "${ADMIN_PORT:-}" ]; then
  while listening "$adminPort" || [ "$adminPort" = "$port" ]; do adminPort=$((adminPort + 1)); done
elif listening "$adminPort"; then
  echo "port $adminPort is in use; choose another one: ADMIN_PORT=9191 ./run.sh"
  exit 1
fi

# shellcheck source=scripts/stack.sh
. scripts/stack.sh
stack_build

dbdir="$root/.local/mariadb"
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
logdir=.local/log
mkdir -p "$logdir"

stack_stand_ins "$dbport"
stack_config "$dbport" "$port" .local/demo.yaml "$adminPort"
printf 'PORT=%s\nPROP_LOG=%s\nPAYLOAD_TOOL=%s\n' "$port" "$root/$propLog" \
  "$root/build-release/tools/devstack/devstack_payload" >.local/run.env

cat <<EOF

procurat demo stack
  service       http://127.0.0.1:$port/new_procuration/...   configuration .local/demo.yaml
  operator      http://127.0.0.1:$adminPort/healthz  /readyz  /metrics
  MariaDB       127.0.0.1:$dbport  (mariadb -h127.0.0.1 -P$dbport -uprocurat -pprocurat)
  prop server   127.0.0.1:$propPort  (operations: $propLog)
  user service  127.0.0.1:$userPort
  club API      http://127.0.0.1:$clubPort/
  partner API   http://127.0.0.1:$partnerPort
Guided tour, in another terminal:  scripts/demo-tour.sh
EOF

export WEB_TEST=${WEB_TEST-}
export PORT=$port
echo "procurat on http://127.0.0.1:$PORT (Ctrl-C stops)"
build-release/procurat procurat --config .local/demo.yaml &
pids+=($!)
status=0
wait "${pids[-1]}" || status=$?
exit "$status"
