#!/usr/bin/env bash
# The demo stack scaled out: a three-node Galera cluster (scripts/galera.sh) with the schema
# and demo data, the stand-in peers, two service instances on different nodes and HAProxy
# in front of them on one port. State, logs and configurations under .local/cluster.
#   scripts/cluster.sh start   build, start everything, return once HAProxy answers
#   scripts/cluster.sh stop    stop everything started by start
#   scripts/cluster.sh status  the nodes, the instances and HAProxy
# Env: PORT (HAProxy, default 9001), GALERA_PORT (first node's SQL port, default 3501; the
# cluster takes the ports up to GALERA_PORT+32), JOBS (parallel build jobs).
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
cmd=${1:?start|stop|status}
state="$root/.local/cluster"
logdir="$state/log"
port=${PORT:-9001}
base=${GALERA_PORT:-3501}
pids=()

alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null; }

stop_all() {
  if [ -f "$state/pids" ]; then
    # shellcheck disable=SC2046
    for p in $(cat "$state/pids"); do kill "$p" 2>/dev/null || true; done
    rm -f "$state/pids"
  fi
  if [ -f "$state/haproxy.pid" ]; then
    kill "$(cat "$state/haproxy.pid")" 2>/dev/null || true
    rm -f "$state/haproxy.pid"
  fi
  bash scripts/galera.sh stop "$state/galera"
}

case "$cmd" in
start)
  if [ -f "$state/pids" ]; then
    echo "a cluster stack runs in $state; scripts/cluster.sh stop first" >&2
    exit 1
  fi
  bash scripts/install-deps.sh
  # shellcheck source=scripts/stack.sh
  . scripts/stack.sh
  stack_build
  rm -rf "$state"
  mkdir -p "$logdir"
  ok=0
  trap '[ "$ok" = 1 ] || { printf "%s\n" "${pids[@]}" >"$state/pids"; stop_all; }' EXIT
  bash scripts/galera.sh start "$state/galera" "$base"
  bash scripts/galera.sh seed "$state/galera"
  # Stand-ins and instances outlive this script; their output goes to $logdir.
  stack_stand_ins "$base" 2>>"$logdir/stand-ins.err"
  instances=()
  for n in 1 2; do
    p=$((port + n))
    admin=$((port + 100 + n))
    stack_config $((base + n - 1)) "$p" "$state/instance$n.yaml" "$admin"
    printf 'migration:\n  instance: instance%s\n' "$n" >>"$state/instance$n.yaml"
    (cd "$state" && PORT=$p WEB_TEST=1 exec "$root/build-release/procurat" procurat \
      --config "$state/instance$n.yaml" </dev/null >"$logdir/instance$n.log" 2>&1) &
    pids+=($!)
    instances+=("$p/$admin")
  done
  for n in 1 2; do
    p=$((port + n))
    for _ in $(seq 1 100); do grep -q "listening on :$p" "$logdir/instance$n.log" && break; sleep 0.1; done
    grep -q "listening on :$p" "$logdir/instance$n.log" ||
      { tail -n 20 "$logdir/instance$n.log" >&2; echo "instance $n did not start" >&2; exit 1; }
  done
  stack_haproxy "$port" "$state" "${instances[@]}"
  printf '%s\n' "${pids[@]}" >"$state/pids"
  # For scripts/demo-tour.sh: env $(cat .local/cluster/run.env) scripts/demo-tour.sh
  printf 'PORT=%s\nPROP_LOG=%s\nPAYLOAD_TOOL=%s\n' "$port" "$propLog" \
    "$root/build-release/tools/devstack/devstack_payload" >"$state/run.env"
  ok=1
  cat <<INFO

procurat cluster stack
  service (HAProxy)  http://127.0.0.1:$port/new_procuration/...
  instance 1         127.0.0.1:$((port + 1)) on node 1 (127.0.0.1:$base)   $state/instance1.yaml
  instance 2         127.0.0.1:$((port + 2)) on node 2 (127.0.0.1:$((base + 1)))   $state/instance2.yaml
  node 3             127.0.0.1:$((base + 2))  (mariadb -h127.0.0.1 -P$((base + 2)) -uprocurat -pprocurat)
  prop server        127.0.0.1:$propPort  (operations: $propLog)
  logs               $logdir
Guided tour:  env \$(cat $state/run.env) scripts/demo-tour.sh
Stop with:    scripts/cluster.sh stop
INFO
  ;;
stop)
  stop_all
  ;;
status)
  bash scripts/galera.sh status "$state/galera"
  if [ -f "$state/pids" ]; then
    for p in $(cat "$state/pids"); do
      alive "$p" && echo "pid $p running: $(tr '\0' ' ' </proc/"$p"/cmdline | cut -c1-100)" || echo "pid $p gone"
    done
  fi
  if [ -f "$state/haproxy.pid" ] && alive "$(cat "$state/haproxy.pid")"; then
    echo "haproxy running on 127.0.0.1:$port"
  else
    echo "haproxy not running"
  fi
  ;;
*) echo "usage: $0 start|stop|status" >&2; exit 2 ;;
esac
