#!/usr/bin/env bash
# A randomized fault run over the real stack: a three-node Galera cluster, three service
# instances, the stand-ins; game clients migrating leaders and members and pairing clubs while
# a nemesis kills and stops instances, kills and rejoins a node, cuts links, makes prop answers
# late or lost and holds the club API's answers, on a schedule drawn from the seed. Then every
# client retries its work to completion with no faults, and a checker compares what the
# stand-ins applied (their ledgers) with what the players were told and what the databases and
# `procurat claims list` say. Exit status 1 on any anomaly, 2 on a run that could not be made.
#   scripts/chaos.sh --seed N --duration S [--players N] [--dir DIR]
#   scripts/chaos.sh --check DIR          judge a finished run's directory again
# Env: BUILD (a built tree with procurat and the stand-ins; default build-release, configured
# and built when they are missing), JOBS (build jobs, default 2). Ports: the cluster on 3600 (and the ports galera.sh derives
# from it), instances in 9400-9499, relays in 9500-9599, stand-ins on free ports. The run's
# files (ledgers, answers, logs, report.txt) stay in DIR (default .local/chaos).
# Details: scripts/chaos/run.py and check.py; docs/exactly-once.md says what is checked.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seed="" duration="" players=0 dir="$root/.local/chaos" checkOnly=""
usage() { echo "usage: $0 --seed N --duration SECONDS [--players N] [--dir DIR] | --check DIR" >&2; exit 2; }
while [ $# -gt 0 ]; do
  case "$1" in
  --seed) seed=${2:?}; shift 2 ;;
  --duration) duration=${2:?}; shift 2 ;;
  --players) players=${2:?}; shift 2 ;;
  --dir) dir=$(realpath -m "${2:?}"); shift 2 ;;
  --check) checkOnly=$(realpath -m "${2:?}"); shift 2 ;;
  *) usage ;;
  esac
done
if [ -n "$checkOnly" ]; then
  exec python3 scripts/chaos/check.py "$checkOnly"
fi
[[ $seed =~ ^[0-9]+$ ]] && [[ $duration =~ ^[0-9]+$ ]] && [ "$duration" -ge 10 ] || usage

build=$(realpath -m "${BUILD:-build-release}")
need=("$build/procurat" "$build/tools/devstack/devstack_prop_server"
  "$build/tools/devstack/devstack_club_api" "$build/tools/devstack/devstack_user_service")
missing=0
for f in "${need[@]}"; do [ -x "$f" ] || missing=1; done
if [ "$missing" = 1 ] && [ -n "${BUILD:-}" ]; then
  # Another tree (a test run's) is never configured from here.
  echo "chaos: $build lacks procurat or a stand-in; build them there first" >&2
  exit 2
fi
if [ "$missing" = 1 ]; then
  bash scripts/install-deps.sh
  # shellcheck source=scripts/configure.sh
  . scripts/configure.sh
  procurat_configure "$build" -DCMAKE_BUILD_TYPE=Release -DPROCURAT_BENCH=OFF
  nice -n 10 cmake --build "$build" -j"${JOBS:-2}" --target procurat devstack_prop_server \
    devstack_club_api devstack_user_service
fi

# The cluster outlives nothing: stopped here too if the run itself could not stop it.
trap 'bash scripts/galera.sh stop "$dir/galera" >/dev/null 2>&1 || true' EXIT
status=0
nice -n 10 python3 scripts/chaos/run.py --root "$root" --build "$build" --dir "$dir" \
  --seed "$seed" --duration "$duration" --players "$players" || status=$?
exit "$status"
