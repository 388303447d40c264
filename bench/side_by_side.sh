#!/usr/bin/env bash
# The service side by side with the Go reference (gin) and an nginx ceiling, in one run of
# ../shared/anchors/bench/run.sh, and the CPU each request costs the service and MariaDB.
#
#   PROCURAT_BUILD=build-release bench/side_by_side.sh
#
# PROCURAT_BUILD: a Release build directory (cmake -DCMAKE_BUILD_TYPE=Release) holding
# procurat, tools/devstack/devstack_user_service and bench/http_bench_server.
# ANCHORS: the anchor bench directory (default ../shared/anchors/bench beside the tree).
# ROUTES, RUNS, THREADS, CONNS, DURATION: passed on to run.sh (see its header). The gin
# reference runs with client-side interpolation (its best configuration) unless DSN_EXTRA
# says otherwise. Prints run.sh's table, then the median CPU per request of each target.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
ANCHORS=${ANCHORS:-$root/../shared/anchors/bench}
[ -x "$ANCHORS/run.sh" ] || ANCHORS=/work/shared/anchors/bench
[ -n "${PROCURAT_BUILD:-}" ] || { echo "PROCURAT_BUILD: a Release build directory" >&2; exit 2; }
PROCURAT_BUILD=$(cd "$PROCURAT_BUILD" && pwd)
for f in procurat tools/devstack/devstack_user_service bench/http_bench_server; do
  [ -x "$PROCURAT_BUILD/$f" ] || { echo "missing $PROCURAT_BUILD/$f" >&2; exit 2; }
done
# The bench database holds only the tables of the measured routes, and the service refuses
# to start on a schema older than it needs: the started binary brings the schema up to date
# first, as an operator would, then becomes the service (same process, so its CPU is counted).
shim=$(mktemp -d "${TMPDIR:-/tmp}/side-by-side-build.XXXXXX")
mkdir -p "$shim/tools/devstack" "$shim/bench"
ln -s "$PROCURAT_BUILD/tools/devstack/devstack_user_service" "$shim/tools/devstack/"
ln -s "$PROCURAT_BUILD/bench/http_bench_server" "$shim/bench/"
cat >"$shim/procurat" <<SH
#!/bin/sh
# run.sh starts: procurat procurat --config FILE
"$PROCURAT_BUILD/procurat" schema upgrade --config "\$3" >&2 || exit 1
exec "$PROCURAT_BUILD/procurat" "\$@"
SH
chmod +x "$shim/procurat"
export PROCURAT_BUILD=$shim
export ROUTES=${ROUTES:-"p401 gin401 nginx pnop testnop pgetsync getsync papplegetjson applegetjson"}
export DSN_EXTRA=${DSN_EXTRA-'&interpolateParams=true'}

log=$(mktemp "${TMPDIR:-/tmp}/side-by-side.XXXXXX")
trap 'rm -rf "$log" "$shim"' EXIT
"$ANCHORS/run.sh" 2> >(tee "$log" >&2)
sleep 0.5  # the tee above may still be writing

# "  NAME run R: ... cpu us/req: service S, mariadb D, wrk K" -> median S and D per NAME.
echo
echo "| target | service CPU µs/req (median) | MariaDB CPU µs/req (median) |"
echo "|---|---|---|"
awk '
  /^  .* run [0-9]+: .*cpu us\/req: / {
    name = $0; sub(/^  /, "", name); sub(/ run [0-9]+: .*/, "", name)
    s = $0; sub(/.*service /, "", s); sub(/,.*/, "", s)
    d = $0; sub(/.*mariadb /, "", d); sub(/,.*/, "", d)
    if (!(name in n)) order[++count] = name
    n[name]++; svc[name, n[name]] = s; db[name, n[name]] = d
  }
  function med(arr, name, k,   i, j, t, v) {
    for (i = 1; i <= k; i++) v[i] = arr[name, i] + 0
    for (i = 1; i <= k; i++) for (j = i + 1; j <= k; j++) if (v[j] < v[i]) { t = v[i]; v[i] = v[j]; v[j] = t }
    return v[int((k + 1) / 2)]
  }
  END {
    for (c = 1; c <= count; c++) {
      name = order[c]
      printf "| %s | %.1f | %.1f |\n", name, med(svc, name, n[name]), med(db, name, n[name])
    }
  }' "$log"
