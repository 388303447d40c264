#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# starts a throwaway MariaDB and (during the build) a three-node Galera cluster, runs every
# test, stops the servers; exits with the tests' status.
# The concurrency tests of the peer clients also run in a ThreadSanitizer build, and each
# fuzz target runs briefly; those two trees build while the first tree's tests run.
# JOBS sets the parallel build jobs (default: the number of cores).
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

bash scripts/install-deps.sh

# Nothing listens on any of the ports given.
portsFree() {
  local p
  for p in "$@"; do
    ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || return 1
  done
}
# The first port block from $1 on (in steps of $2) whose ports at the offsets $3... are all
# free: another checkout's test run on this machine may hold the usual one.
freeBlock() {
  local base=$1 step=$2 tries
  shift 2
  for ((tries = 0; tries < 40; tries++, base += step)); do
    local ports=() o
    for o in "$@"; do ports+=($((base + o))); done
    if portsFree "${ports[@]}"; then
      echo "$base"
      return
    fi
  done
  echo "no free port block from $1 on" >&2
  return 1
}

# The cluster tests' Galera cluster starts while the build runs.
clusterdir="$root/build/galera"
# galera.sh: SQL base+0..2, group communication +10, state transfers +20 and +30.
clusterbase=${PROCURAT_TEST_CLUSTER_BASEPORT:-$(freeBlock 3420 40 0 1 2 10 11 12 20 21 22 30 31 32)}
bash scripts/galera.sh stop "$clusterdir" || true
rm -rf "$clusterdir"
mkdir -p build
bash scripts/galera.sh start "$clusterdir" "$clusterbase" >build/galera-start.log 2>&1 &
clusterpid=$!
stopServers() {
  wait "$clusterpid" 2>/dev/null || true
  bash scripts/galera.sh stop "$clusterdir"
}
trap stopServers EXIT

jobs=${JOBS:-$(nproc)}
# shellcheck source=scripts/configure.sh
. scripts/configure.sh
procurat_configure build -DCMAKE_BUILD_TYPE=Debug -DPROCURAT_SANITIZE=ON -DPROCURAT_BENCH=OFF \
  -DPROCURAT_WERROR=ON
cmake --build build -j"$jobs"

dbdir="$root/build/mariadb"
bash scripts/mariadb.sh stop "$dbdir" || true
dbport=${PROCURAT_TEST_DB_PORT:-$(freeBlock 3407 1 0)}
rm -rf "$dbdir"
bash scripts/mariadb.sh start "$dbdir" "$dbport"
trap 'bash scripts/mariadb.sh stop "$dbdir"; stopServers' EXIT

export PROCURAT_TEST_DB_HOST=127.0.0.1
export PROCURAT_TEST_DB_PORT=$dbport
export PROCURAT_TEST_DB_USER=procurat
export PROCURAT_TEST_DB_PASSWORD=procurat
export PROCURAT_TEST_DB_SOCKET="$dbdir/sock"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

# The ThreadSanitizer and fuzzing trees build while the tests run: the tests mostly wait on
# sockets and child processes. The builds run niced so that the tests keep the processors
# they ask for.
# Targets whose tests carry the label "tsan".
TSAN_TARGETS=$(grep -v '^#' tests/tsan-targets.txt 2>/dev/null | xargs || true)
fuzz_targets=(http_request device_payload json_answer prop_frames patron_wire)
mkdir -p build-fuzz
(
  set -e
  if [ -n "$TSAN_TARGETS" ]; then
    # Line tables are enough for the reports of these two trees, and cost less to build.
    procurat_configure build-tsan -DCMAKE_BUILD_TYPE=Debug -DPROCURAT_TSAN=ON -DPROCURAT_BENCH=OFF \
      -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DPROCURAT_WERROR=ON
    nice -n 15 cmake --build build-tsan -j"$jobs" --target $TSAN_TARGETS
  fi
  procurat_configure_fuzz build-fuzz -DCMAKE_CXX_FLAGS_DEBUG=-g1 -DPROCURAT_WERROR=ON
  nice -n 15 cmake --build build-fuzz -j"$jobs" --target "${fuzz_targets[@]/%/_fuzz}"
) >build-fuzz/side-builds.log 2>&1 &
sidebuild=$!
killTree() {
  local child
  for child in $(pgrep -P "$1"); do killTree "$child"; done
  kill "$1" 2>/dev/null || true
}
trap 'killTree $sidebuild; bash scripts/mariadb.sh stop "$dbdir"; stopServers' EXIT

status=0
if wait "$clusterpid"; then
  export PROCURAT_TEST_CLUSTER_PORTS="$clusterbase,$((clusterbase + 1)),$((clusterbase + 2))"
  export PROCURAT_TEST_CLUSTER_DIR="$clusterdir"
else
  cat build/galera-start.log >&2
  echo "the Galera cluster did not start; the cluster tests are skipped" >&2
  status=1
fi
(cd build && PROCURAT_BINARY_DIR="$root/build" ctest --output-on-failure -j"$((jobs * 2))" --timeout 300) || status=$?

# A short randomized fault run over the real stack (its own Galera cluster, three instances of
# this tree's service, the stand-ins), beside the builds and runs that follow; seed-fixed.
chaos_log="$root/build/chaos.log"
BUILD="$root/build" bash scripts/chaos.sh --seed "${CHAOS_SEED:-1}" --duration "${CHAOS_SECONDS:-60}" \
  --dir "$root/build/chaos" >"$chaos_log" 2>&1 &
chaospid=$!
trap 'killTree $chaospid; bash scripts/galera.sh stop "$root/build/chaos/galera" >/dev/null 2>&1; killTree $sidebuild; bash scripts/mariadb.sh stop "$dbdir"; stopServers' EXIT
if ! wait "$sidebuild"; then
  cat build-fuzz/side-builds.log >&2
  echo "the ThreadSanitizer or fuzzing build failed" >&2
  exit 1
fi
if [ -n "$TSAN_TARGETS" ]; then
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  (cd build-tsan && PROCURAT_BINARY_DIR="$root/build-tsan" ctest --output-on-failure -L tsan --timeout 300) || status=$?
fi

if wait "$chaospid"; then
  echo "chaos: $(grep -E '^(operations|anomalies)' "$chaos_log" | tr '\n' ' ')ok"
else
  echo "chaos: FAILED (seed ${CHAOS_SEED:-1})"
  tail -n 80 "$chaos_log"
  status=1
fi

# Fuzz smoke runs: each target about 20 s on its seeds, two at a time (clang build), with
# a fixed mutation seed so that a run finds again what the previous one found.
fuzz_log="$root/build-fuzz/smoke"
mkdir -p "$fuzz_log"
fuzz_one() {
  if FUZZ_NO_BUILD=1 FUZZ_SEED=${FUZZ_SEED:-1} bash scripts/fuzz.sh "$1" "${FUZZ_SECONDS:-20}" >"$fuzz_log/$1.log" 2>&1; then
    echo "fuzz $1: $(grep -E '^stat::number_of_executed_units' "$fuzz_log/$1.log" | awk '{print $2}') runs, ok"
  else
    echo "fuzz $1: FAILED"
    tail -n 60 "$fuzz_log/$1.log"
    return 1
  fi
}
for ((i = 0; i < ${#fuzz_targets[@]}; i += 2)); do
  pids=()
  for t in "${fuzz_targets[@]:i:2}"; do
    fuzz_one "$t" &
    pids+=($!)
  done
  for p in "${pids[@]}"; do wait "$p" || status=1; done
done
exit $status
