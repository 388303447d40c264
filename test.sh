#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer,
# starts a throwaway MariaDB and (during the build) a three-node Galera cluster, runs every
# test, stops the servers; exits with the tests' status.
# The concurrency tests of the peer clients also run in a ThreadSanitizer build.
set -euo pipefail
cd "$(dirname "$0")"
root=$(pwd)

bash scripts/install-deps.sh

# The cluster tests' Galera cluster starts while the build runs.
clusterdir="$root/build/galera"
clusterbase=${PROCURAT_TEST_CLUSTER_BASEPORT:-3420}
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
# Paths inside the tree hash as relative, so a fresh clone elsewhere reuses the compiler cache.
export CCACHE_BASEDIR="$root"
export CCACHE_NOHASHDIR=1
cmake -S . -B build -DCMAKE_BUILD_TYPE=Debug -DPROCURAT_SANITIZE=ON -DPROCURAT_BENCH=OFF >/dev/null
cmake --build build -j"$jobs"

# Targets whose tests carry the label "tsan".
TSAN_TARGETS=$(cat tests/tsan-targets.txt 2>/dev/null | grep -v '^#' | xargs || true)
if [ -n "$TSAN_TARGETS" ]; then
  cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=Debug -DPROCURAT_TSAN=ON -DPROCURAT_BENCH=OFF >/dev/null
  cmake --build build-tsan -j"$jobs" --target $TSAN_TARGETS
fi

dbdir="$root/build/mariadb"
dbport=${PROCURAT_TEST_DB_PORT:-3407}
bash scripts/mariadb.sh stop "$dbdir" || true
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

status=0
if wait "$clusterpid"; then
  export PROCURAT_TEST_CLUSTER_PORTS="$clusterbase,$((clusterbase + 1)),$((clusterbase + 2))"
  export PROCURAT_TEST_CLUSTER_DIR="$clusterdir"
else
  cat build/galera-start.log >&2
  echo "the Galera cluster did not start; the cluster tests are skipped" >&2
  status=1
fi
(cd build && PROCURAT_BINARY_DIR="$root/build" ctest --output-on-failure -j"$jobs" --timeout 300) || status=$?
if [ -n "$TSAN_TARGETS" ]; then
  export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
  (cd build-tsan && PROCURAT_BINARY_DIR="$root/build-tsan" ctest --output-on-failure -L tsan --timeout 300) || status=$?
fi
exit $status
