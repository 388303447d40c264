#!/usr/bin/env bash
# A throwaway three-node MariaDB Galera cluster on 127.0.0.1, with the project's schema.
#   scripts/galera.sh start  DIR [BASEPORT]  new cluster under DIR (DIR/node1..3 must not exist)
#   scripts/galera.sh stop   DIR             stop every node started for DIR
#   scripts/galera.sh status DIR             one line per node: pid, port, cluster size, state
#   scripts/galera.sh seed   DIR             load the demo data (sql/demo-*.sql)
#   scripts/galera.sh kill9  DIR N           SIGKILL node N (failure tests)
#   scripts/galera.sh rejoin DIR N           start node N again, wait until it is Synced
# Ports of node N (1..3), BASEPORT default 3501: SQL BASEPORT+N-1, group communication +10,
# incremental state transfer +20, full state transfer +30. Sockets: DIR/nodeN/sock.
# The service user is procurat/procurat on 127.0.0.1, as with scripts/mariadb.sh.
# GALERA_PROVIDER_OPTIONS is appended to the provider options (e.g. shorter evs.* time-outs).
# Runs the servers as the calling user, root or not.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:?start|stop|status|seed|kill9|rejoin}
dir=$(realpath -m "${2:?cluster directory}")
me=$(id -un)
asUser=()
[ "$(id -u)" -eq 0 ] && asUser=(--user=root)
provider=""
for p in /usr/lib/galera/libgalera_smm.so /usr/lib/libgalera_smm.so; do
  [ -e "$p" ] && { provider=$p; break; }
done

say() { echo "galera: $*" >&2; }
die() { say "$*"; exit 1; }

sqlPort() { echo $((base + $1 - 1)); }
groupPort() { echo $((base + 10 + $1 - 1)); }
istPort() { echo $((base + 20 + $1 - 1)); }
sstPort() { echo $((base + 30 + $1 - 1)); }
client() { local n=$1; shift; mariadb --no-defaults --socket="$dir/node$n/sock" -u"$me" "$@"; }
status() { client "$1" -N -B -e "SHOW GLOBAL STATUS LIKE '$2'" 2>/dev/null | cut -f2 || true; }
pidOf() { cat "$dir/node$1/mariadbd.pid" 2>/dev/null || true; }
alive() { local p; p=$(pidOf "$1"); [ -n "$p" ] && kill -0 "$p" 2>/dev/null; }
loadState() {
  [ -f "$dir/cluster.env" ] || die "no cluster in $dir"
  # shellcheck disable=SC1091
  . "$dir/cluster.env"
}

# The state-transfer scripts read the server's option file, so every option lives in one
# file per node, passed as --defaults-file (which also keeps /etc/mysql out).
writeConfig() {
  local n=$1 nd="$dir/node$1"
  mkdir -p "$nd/data" "$nd/tmp"
  cat >"$nd/my.cnf" <<EOF
[mysqld]
${asUser[0]:+user = root}
datadir = $nd/data
tmpdir = $nd/tmp
socket = $nd/sock
pid-file = $nd/server.pid
log-error = $nd/error.log
port = $(sqlPort "$n")
bind-address = 127.0.0.1
skip-name-resolve
max-connections = 500
innodb-buffer-pool-size = 64M
innodb-log-file-size = 48M
innodb-flush-log-at-trx-commit = 2
default-storage-engine = InnoDB
binlog-format = ROW
innodb-autoinc-lock-mode = 2

[galera]
wsrep-on = ON
wsrep-provider = $provider
wsrep-cluster-name = procurat
wsrep-cluster-address = gcomm://127.0.0.1:$(groupPort 1),127.0.0.1:$(groupPort 2),127.0.0.1:$(groupPort 3)
wsrep-node-name = node$n
wsrep-node-address = 127.0.0.1:$(groupPort "$n")
wsrep-node-incoming-address = 127.0.0.1:$(sqlPort "$n")
wsrep-provider-options = "gmcast.listen_addr=tcp://127.0.0.1:$(groupPort "$n");ist.recv_addr=127.0.0.1:$(istPort "$n");gcache.size=64M${extraOptions:+;$extraOptions}"
# mariabackup: rsync's daemon, started by root, writes as 'nobody' and fails.
wsrep-sst-method = mariabackup
wsrep-sst-receive-address = 127.0.0.1:$(sstPort "$n")
wsrep-sst-auth = sst:sst

[sst]
# the transfer's own logs go to the node's files, not to syslog
sst-syslog = -1
EOF
}

startNode() {
  local n=$1; shift
  writeConfig "$n"
  (setsid mariadbd --defaults-file="$dir/node$n/my.cnf" "$@" </dev/null \
    >>"$dir/node$n/stdout.log" 2>&1 & echo $! >"$dir/node$n/mariadbd.pid")
}

waitSynced() {
  local n=$1 limit=$2 state=""
  for _ in $(seq 1 $((limit * 5))); do
    alive "$n" || { tail -n 20 "$dir/node$n/error.log" >&2; die "node$n died"; }
    state=$(status "$n" wsrep_local_state_comment)
    [ "$state" = Synced ] && [ "$(status "$n" wsrep_ready)" = ON ] && return 0
    sleep 0.2
  done
  tail -n 20 "$dir/node$n/error.log" >&2
  die "node$n not Synced after ${limit}s (state '$state')"
}

stopNode() {
  local n=$1 p
  p=$(pidOf "$n")
  [ -n "$p" ] && kill -0 "$p" 2>/dev/null || return 0
  kill -TERM "$p" 2>/dev/null || true
  for _ in $(seq 1 300); do kill -0 "$p" 2>/dev/null || return 0; sleep 0.1; done
  say "node$n ignored SIGTERM for 30 s; SIGKILL"
  kill -KILL "$p" 2>/dev/null || true
}

# After SIGKILL the node's state file has no position and a plain start would ask for a
# full copy; the position read back from InnoDB lets it catch up incrementally.
recoveredPosition() {
  local nd="$dir/node$1"
  grep -q '^seqno: *-1' "$nd/data/grastate.dat" 2>/dev/null || return 0
  writeConfig "$1"
  mariadbd --defaults-file="$nd/my.cnf" --wsrep-recover --log-error="$nd/recover.log" \
    </dev/null >/dev/null 2>&1 || true
  sed -n 's/.*WSREP: Recovered position: *\([0-9a-f-]*:-\{0,1\}[0-9]*\).*/\1/p' \
    "$nd/recover.log" | tail -n 1
}

case "$cmd" in
start)
  base=${3:-3501}
  extraOptions=${GALERA_PROVIDER_OPTIONS:-}
  [ -n "$provider" ] || die "libgalera_smm.so not found (scripts/install-deps.sh installs galera-4)"
  for n in 1 2 3; do [ ! -e "$dir/node$n" ] || die "$dir/node$n exists: stop it and remove DIR"; done
  for n in 1 2 3; do
    for p in $(sqlPort $n) $(groupPort $n) $(istPort $n) $(sstPort $n); do
      ! (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null || die "port $p is in use; pick another BASEPORT"
    done
  done
  mkdir -p "$dir"
  printf 'base=%s\nextraOptions=%q\n' "$base" "$extraOptions" >"$dir/cluster.env"
  up=0
  trap '[ "$up" = 1 ] || { say "start failed; stopping the nodes"; for n in 3 2 1; do stopNode $n; done; }' EXIT
  mkdir -p "$dir/node1/data"
  mariadb-install-db --no-defaults --user="$me" --datadir="$dir/node1/data" \
    --auth-root-authentication-method=socket --skip-test-db >"$dir/node1/install.log" 2>&1 ||
    { cat "$dir/node1/install.log" >&2; die "mariadb-install-db failed"; }
  startNode 1 --wsrep-new-cluster
  waitSynced 1 60
  client 1 -e "CREATE USER 'sst'@'localhost' IDENTIFIED BY 'sst';
    GRANT RELOAD, PROCESS, LOCK TABLES, BINLOG MONITOR, SLAVE MONITOR ON *.* TO 'sst'@'localhost';
    CREATE USER 'procurat'@'127.0.0.1' IDENTIFIED BY 'procurat';
    GRANT ALL ON *.* TO 'procurat'@'127.0.0.1';"
  for f in "$here"/sql/schema-*.sql; do
    [ -e "$f" ] && client 1 <"$f"
  done
  for f in "$here"/sql/ext/[0-9]*.sql; do
    [ -e "$f" ] && client 1 procurat_ext <"$f"
  done
  # Nodes 2 and 3 start from a copy of node 1's cleanly stopped data: same state, so they
  # join without a full transfer (which costs some 30 s each).
  stopNode 1
  for n in 2 3; do
    mkdir -p "$dir/node$n"
    cp -a "$dir/node1/data" "$dir/node$n/data"
    rm -f "$dir/node$n/data/galera.cache" "$dir/node$n/data/gvwstate.dat"
    sed -i 's/^safe_to_bootstrap: 1/safe_to_bootstrap: 0/' "$dir/node$n/data/grastate.dat"
  done
  startNode 1 --wsrep-new-cluster
  waitSynced 1 60
  startNode 2
  startNode 3
  waitSynced 2 120
  waitSynced 3 120
  for n in 1 2 3; do
    for _ in $(seq 1 150); do [ "$(status $n wsrep_cluster_size)" = 3 ] && break; sleep 0.2; done
    [ "$(status $n wsrep_cluster_size)" = 3 ] || die "node$n does not see three nodes"
  done
  up=1
  echo "galera cluster ready on 127.0.0.1:$(sqlPort 1),$(sqlPort 2),$(sqlPort 3) ($dir)"
  ;;
stop)
  [ -f "$dir/cluster.env" ] || exit 0
  for n in 3 2 1; do stopNode $n; done
  ;;
status)
  loadState
  for n in 1 2 3; do
    if alive $n; then
      echo "node$n pid=$(pidOf $n) port=$(sqlPort $n) size=$(status $n wsrep_cluster_size)" \
        "state=$(status $n wsrep_local_state_comment)"
    else
      echo "node$n down"
    fi
  done
  ;;
seed)
  loadState
  for f in "$here"/sql/demo-*.sql; do
    [ -e "$f" ] && client 1 <"$f"
  done
  ;;
kill9)
  loadState
  n=${3:?node number}
  p=$(pidOf "$n")
  [ -n "$p" ] || die "node$n was never started"
  kill -KILL "$p" 2>/dev/null || true
  while kill -0 "$p" 2>/dev/null; do sleep 0.05; done
  ;;
rejoin)
  loadState
  n=${3:?node number}
  ! alive "$n" || die "node$n is running"
  pos=$(recoveredPosition "$n")
  if [ -n "$pos" ]; then startNode "$n" --wsrep-start-position="$pos"; else startNode "$n"; fi
  waitSynced "$n" 180
  echo "node$n rejoined"
  ;;
*) echo "usage: $0 start|stop|status|seed|kill9|rejoin DIR [BASEPORT|N]" >&2; exit 2 ;;
esac
