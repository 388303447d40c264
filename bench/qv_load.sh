#!/usr/bin/env bash
# Load on the prop migration route, member path: every request is a new partner player with
# room cards and diamonds (one prop grant), no clubs of his own and one pending club join
# (one club API call), so each request runs the whole story: account reads, migration claim,
# grant, relation row, join, flag updates. Everything on 127.0.0.1: a MariaDB of its own,
# the prop server, club API and user service stand-ins, and the service binary.
#   bench/qv_load.sh [build-dir]   (a Release build with procurat and tools/devstack)
# Env: DURATION (20s), CONNECTIONS (32), THREADS (2), DB_PORT (3429), PLAYERS (300000),
#   DB (single: one MariaDB; galera: a three-node Galera cluster, SQL ports DB_PORT..+2 and
#   up to DB_PORT+32 for the cluster's own traffic), INSTANCES (1; more: service instances
#   on nodes 1, 2, 3, 1, ... behind HAProxy, which wrk then loads).
# Prints wrk's figures, the CPU per request of each process of the stack and MariaDB's
# counters per request (new connections, statement prepares, statements).
#   STATEMENTS=1: no load; one member request and one leader request (partner clubs 7001 and
#   7002 of leader 5000001, two members each, one of them migrated before) with MariaDB's
#   general log on, which is printed per request (the service's and the club API stand-in's
#   statements; DB=single only).
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
build=$(realpath "${1:-$root/build-qv-release}")
DURATION=${DURATION:-20s}
CONNECTIONS=${CONNECTIONS:-32}
THREADS=${THREADS:-2}
DB_PORT=${DB_PORT:-3429}
PLAYERS=${PLAYERS:-300000}
DB=${DB:-single}
INSTANCES=${INSTANCES:-1}
case "$DB" in single | galera) ;; *) echo "DB is single or galera" >&2; exit 2 ;; esac

tools=(wrk python3 mariadb)
[ "$INSTANCES" -gt 1 ] && tools+=(haproxy)
for tool in "${tools[@]}"; do
  command -v "$tool" >/dev/null || { echo "missing $tool" >&2; exit 1; }
done
for bin in procurat tools/devstack/devstack_prop_server tools/devstack/devstack_club_api \
  tools/devstack/devstack_user_service; do
  [ -x "$build/$bin" ] || { echo "missing $build/$bin" >&2; exit 1; }
done

tmp=$(mktemp -d /tmp/procurat-qv-load.XXXXXX)
dbdir=$tmp/db
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  [ -f "$tmp/haproxy.pid" ] && kill "$(cat "$tmp/haproxy.pid")" 2>/dev/null || true
  if [ "$DB" = galera ]; then
    "$root/scripts/galera.sh" stop "$dbdir" >/dev/null 2>&1 || true
  else
    "$root/scripts/mariadb.sh" stop "$dbdir" >/dev/null 2>&1 || true
  fi
  rm -rf "$tmp"
}
trap cleanup EXIT

if [ "$DB" = galera ]; then
  "$root/scripts/galera.sh" start "$dbdir" "$DB_PORT" >/dev/null
  sock=$dbdir/node1/sock
else
  "$root/scripts/mariadb.sh" start "$dbdir" "$DB_PORT" >/dev/null
  sock=$dbdir/sock
fi
sql() { mariadb --no-defaults --socket="$sock" -uroot "$@"; }
# The SQL port of the node (1, 2, 3) that instance N uses.
node_port() { if [ "$DB" = galera ]; then echo $((DB_PORT + ($1 - 1) % 3)); else echo "$DB_PORT"; fi; }

# Partner players 1..PLAYERS in jinzhou, each waiting to join operator club 900001 of a
# former leader.
sql procurat_ext <<SQL
INSERT INTO procurat_region_jinzhou.\`user\`(user_id,username,avatarurl,diamond,roomcard,sex)
  SELECT seq, CONCAT('p',seq), '', 10, 3, 1 FROM seq_1_to_${PLAYERS};
INSERT INTO procurat_club.club_friends(id,name,manage_game_user_id,\`union\`)
  VALUES (900001,'leader club',990001,0);
INSERT INTO procurat_ext.hld_realtion_club(newclubid,olduserid,group_leader,oldclubid,channelname)
  SELECT 900001, seq, 880001, 1, 'jinzhou' FROM seq_1_to_${PLAYERS};
SQL

# Starts a stand-in in this shell (so that cleanup knows it); its port is the first line
# it prints.
start_stand_in() {
  local log=$1
  shift
  "$@" >"$log" 2>&1 &
  pids+=($!)
}
port_of() {
  for _ in $(seq 1 100); do
    grep -q '^port=' "$1" 2>/dev/null && break
    sleep 0.1
  done
  sed -n 's/^port=//p' "$1" | head -1
}
# The prop stand-in reads commands on standard input; keep it open.
mkfifo "$tmp/prop.in"
exec 3<>"$tmp/prop.in"
"$build/tools/devstack/devstack_prop_server" <&3 >"$tmp/prop.log" 2>&1 &
pids+=($!)
start_stand_in "$tmp/club.log" "$build/tools/devstack/devstack_club_api" \
  --db-host 127.0.0.1 --db-port "$DB_PORT" --db-user procurat --db-password procurat
start_stand_in "$tmp/user.log" "$build/tools/devstack/devstack_user_service"
prop_port=$(port_of "$tmp/prop.log")
club_port=$(port_of "$tmp/club.log")
user_port=$(port_of "$tmp/user.log")

db() {
  # Idle limit as large as the open limit: every connection of a burst stays for the next.
  printf '%s:\n  username: procurat\n  password: procurat\n  addr: "127.0.0.1:%s"\n  db: %s\n  charset: utf8mb4\n  maxopen: 64\n  maxidle: 64\n' \
    "$1" "$3" "$2"
}
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
ports=()
for n in $(seq 1 "$INSTANCES"); do
  port=$(free_port)
  dbp=$(node_port "$n")
  {
    echo "runmode: release"
    echo "port: $port"
    echo "log: {level: 0}"
    db mysqlext procurat_ext "$dbp"
    db mysqlclub procurat_club "$dbp"
    db mysqllog procurat_log "$dbp"
    db mysql_jinzhou procurat_region_jinzhou "$dbp"
    echo "patron: {ip: 127.0.0.1, port: $user_port, app_id: \"1001\", auth_key: devstack-patron-key}"
    echo "propServer: {addr: 127.0.0.1, port: $prop_port}"
    echo "club_api: {base_url: \"http://127.0.0.1:$club_port/\"}"
    echo "auth: {verify_token: false}"
    echo "convert_card: {jinzhou: \"1.5\"}"
    echo "convert_ratio: {jinzhou: \"0.25\"}"
    echo "migration: {instance: instance$n}"
  } >"$tmp/procurat$n.yaml"
  WEB_TEST=1 HOME=$tmp "$build/procurat" procurat --config "$tmp/procurat$n.yaml" >"$tmp/service$n.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do
    grep -q "listening on :$port" "$tmp/service$n.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "listening on :$port" "$tmp/service$n.log" || { cat "$tmp/service$n.log"; exit 1; }
  ports+=("$port")
done
port=${ports[0]}
if [ "$INSTANCES" -gt 1 ]; then
  # shellcheck source=../scripts/stack.sh
  . "$root/scripts/stack.sh"
  port=$(free_port)
  stack_haproxy "$port" "$tmp" "${ports[@]}"
fi

if [ "${STATEMENTS:-0}" = 1 ]; then
  sql <<SQL
INSERT INTO procurat_region_jinzhou.\`user\`(user_id,username,avatarurl,diamond,roomcard,sex) VALUES
  (5000001,'leader','',10,3,1),(5000011,'m11','',1,1,1),(5000012,'m12','',1,1,1),
  (5000013,'m13','',1,1,1),(5000014,'m14','',1,1,1);
INSERT INTO procurat_region_jinzhou.club(club_id,name,card,creater,status) VALUES
  (7001,'c1',5,5000001,0),(7002,'c2',5,5000001,0);
INSERT INTO procurat_region_jinzhou.club_member(user_id,club_id,identify,isGray) VALUES
  (5000001,7001,100,0),(5000011,7001,1,0),(5000012,7001,1,0),
  (5000001,7002,100,0),(5000013,7002,1,0),(5000014,7002,1,0);
INSERT INTO procurat_ext.hld_realtion_member(app_id,channel_id,olduserid,userid,joinflag,channelname,username,avatarurl)
  VALUES (7,3,5000011,6000011,1,'jinzhou','m11',''),(7,3,5000013,6000013,1,'jinzhou','m13','');
SQL
  logfile=$tmp/general.log
  one() {
    sql -e "SET GLOBAL general_log_file='$logfile.$1'; SET GLOBAL general_log=ON"
    curl -s -X POST -H 'Content-Type: application/x-www-form-urlencoded' \
      --data "channelname=jinzhou&userid=$2&wb_userid=$3&username=p$3&avatarurl=http%3A%2F%2Fimg%2Fa.png" \
      "http://127.0.0.1:$port/new_procuration/qvopenprop/7/3/1.0.2/210000"
    echo
    sql -e "SET GLOBAL general_log=OFF"
    echo "== $1: statements by connection (Query and Execute lines of the general log)"
    grep -E '\s(Query|Execute)\s' "$logfile.$1" | grep -v 'general_log' |
      sed -E 's/^[0-9]{6} +[0-9:]+\s+//; s/^\s+//' | awk '{ n++; print n": "$0 }'
  }
  one member 1000001 1
  one leader 6000001 5000001
  exit 0
fi

# Each wrk thread walks its own slice of the players; operator user id = 1000000 + partner id.
cat >"$tmp/member.lua" <<LUA
local slice = math.floor(${PLAYERS} / ${THREADS})
local next_id = 0
local last_id = 0
local threads = 0
-- "tid" becomes a global of each thread's own script state.
function setup(thread)
  thread:set("tid", threads)
  threads = threads + 1
end
function init(args)
  next_id = tid * slice + 1
  last_id = (tid + 1) * slice
end
function request()
  local id = next_id
  if id > last_id then id = last_id end
  next_id = next_id + 1
  local body = "channelname=jinzhou&userid=" .. (1000000 + id) .. "&wb_userid=" .. id ..
               "&username=p" .. id .. "&avatarurl=http%3A%2F%2Fimg%2Fa.png"
  return wrk.format("POST", "/new_procuration/qvopenprop/7/3/1.0.2/210000",
                    {["Content-Type"] = "application/x-www-form-urlencoded"}, body)
end
done = function(summary, latency, requests)
  io.write(string.format("requests/s %.0f  p50 %.1f ms  p99 %.1f ms  max %.1f ms  errors %d\n",
    summary.requests / (summary.duration / 1e6), latency:percentile(50) / 1000,
    latency:percentile(99) / 1000, latency.max / 1000,
    summary.errors.status + summary.errors.connect + summary.errors.read +
    summary.errors.write + summary.errors.timeout))
end
LUA

# Connections, statement prepares and statements MariaDB saw (all nodes of a cluster), and
# the cluster's certification failures, for the per-request deltas.
db_status() {
  local socks=("$sock")
  [ "$DB" = galera ] && socks=("$dbdir"/node*/sock)
  for s in "${socks[@]}"; do
    mariadb --no-defaults --socket="$s" -uroot -N -e "SHOW GLOBAL STATUS WHERE Variable_name IN ('Connections','Com_stmt_prepare','Questions','wsrep_local_cert_failures','wsrep_local_bf_aborts')"
  done | awk '{ v[$1] += $2 } END { for (k in v) printf "%s=%s ", k, v[k] }'
}
# CPU time (user + system, clock ticks) of each process of the stack, for the split per
# request: the database servers, the service instances and the stand-ins.
db_pids() {
  if [ "$DB" = galera ]; then
    cat "$dbdir"/node*/mariadbd.pid 2>/dev/null
  else
    cat "$dbdir/pid" 2>/dev/null
  fi
}
cpu_ticks() {
  local p
  for p in $(db_pids) "${pids[@]}"; do
    [ -r "/proc/$p/stat" ] || continue
    printf '%s=%s ' "$p" "$(awk '{ print $14 + $15 }' "/proc/$p/stat")"
  done
}
proc_name() {
  local n
  n=$(tr '\0' ' ' <"/proc/$1/cmdline" 2>/dev/null | awk '{ print $1 }')
  n=${n##*/}
  [ "$n" = procurat ] && [ "$INSTANCES" -gt 1 ] && n="procurat (pid $1)"
  echo "${n:-pid $1}"
}
ticks0=$(cpu_ticks)
before=$(db_status)
echo "member path, DB=$DB, $INSTANCES instance(s), $CONNECTIONS connections, $THREADS threads, $DURATION"
wrk -t "$THREADS" -c "$CONNECTIONS" -d "$DURATION" --latency -s "$tmp/member.lua" \
  "http://127.0.0.1:$port" | tee "$tmp/wrk.out"
after=$(db_status)
ticks1=$(cpu_ticks)
requests=$(awk '/requests in/ { print $1 }' "$tmp/wrk.out")
hz=$(getconf CLK_TCK)
echo "CPU per request (user + system), by process:"
for entry in $ticks0; do
  p=${entry%%=*}
  t0=${entry#*=}
  t1=$(tr ' ' '\n' <<<"$ticks1" | sed -n "s/^$p=//p")
  [ -n "$t1" ] || continue
  awk -v n="$(proc_name "$p")" -v d=$((t1 - t0)) -v hz="$hz" -v r="$requests" \
    'BEGIN { printf "  %-28s %7.0f us\n", n, d * 1e6 / hz / r }'
done
awk -v b="$before" -v a="$after" -v n="$requests" 'BEGIN {
  split(b, x, " "); split(a, y, " ")
  for (i in x) { split(x[i], p, "="); v0[p[1]] = p[2] }
  for (i in y) { split(y[i], p, "="); v1[p[1]] = p[2] }
  printf "per request (MariaDB): new connections %.3f, statement prepares %.3f, statements %.2f",
    (v1["Connections"] - v0["Connections"]) / n, (v1["Com_stmt_prepare"] - v0["Com_stmt_prepare"]) / n,
    (v1["Questions"] - v0["Questions"]) / n
  if ("wsrep_local_cert_failures" in v1)
    printf ", certification failures %.4f, brute-force aborts %.4f",
      (v1["wsrep_local_cert_failures"] - v0["wsrep_local_cert_failures"]) / n,
      (v1["wsrep_local_bf_aborts"] - v0["wsrep_local_bf_aborts"]) / n
  printf "\n"
}'

# Every request must have been a whole member migration, never the "already done" answer.
served=$(sql -N -e "SELECT COUNT(*) FROM procurat_ext.hld_realtion_member WHERE joinflag=1")
joined=$(sql -N -e "SELECT COUNT(*) FROM procurat_club.club_member_friends WHERE club_friends_id=900001")
echo stats >&3
for _ in $(seq 1 50); do grep -q '^stats' "$tmp/prop.log" && break; sleep 0.1; done
echo "relation rows $served, club joins $joined, prop server $(grep '^stats' "$tmp/prop.log")"
