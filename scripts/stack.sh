# Pieces of the local demo stack shared by run.sh and scripts/cluster.sh; sourced, not run.
# The caller sets `root` (the tree), `logdir` and an array `pids` of what it started.

# Builds the release binaries of the service and the stand-ins (JOBS parallel jobs).
stack_build() {
  # shellcheck source=scripts/configure.sh
  . "$root/scripts/configure.sh"
  procurat_configure "$root/build-release" -DCMAKE_BUILD_TYPE=Release -DPROCURAT_BENCH=OFF
  cmake --build "$root/build-release" -j"${JOBS:-$(nproc)}" --target procurat devstack_prop_server \
    devstack_user_service devstack_club_api devstack_partner_api devstack_payload
}

# Starts a stand-in with port 0 and sets standInPort to the port it reports on its first
# line. Its standard output goes to $logdir/NAME.out, its standard error to the terminal.
stand_in() {
  local name=$1
  shift
  : >"$logdir/$name.out"
  "$root/build-release/tools/devstack/devstack_$name" --port 0 "$@" </dev/null >"$logdir/$name.out" &
  pids+=($!)
  local p=""
  for _ in $(seq 1 100); do
    p=$(sed -n 's/^port=\([0-9][0-9]*\)$/\1/p' "$logdir/$name.out" | head -n 1)
    [ -n "$p" ] && break
    sleep 0.1
  done
  [ -n "$p" ] || { echo "stand-in $name did not start" >&2; exit 1; }
  standInPort=$p
}

# The four stand-ins, the club API on the MariaDB at 127.0.0.1:DB_PORT; sets propPort,
# userPort, clubPort, partnerPort and propLog. The prop server logs every operation with the
# user's new balances to $logdir/prop-server.log (the demo tour reads them).
stack_stand_ins() {
  local dbport=$1
  propLog="$logdir/prop-server.log"
  : >"$propLog"
  stand_in prop_server --log-ops 2> >(tee -a "$propLog" >&2)
  propPort=$standInPort
  stand_in user_service --users "$root/tools/devstack/demo_users.json"
  userPort=$standInPort
  stand_in club_api --db-host 127.0.0.1 --db-port "$dbport" --db-user procurat \
    --db-password procurat --db-schema procurat_club
  clubPort=$standInPort
  stand_in partner_api --data "$root/tools/devstack/demo_partner.json"
  partnerPort=$standInPort
}

# config/demo.yaml with the stand-ins' ports, the MariaDB port DB_PORT and the service port
# PORT and the operator endpoint port ADMIN (default 9090), written to OUT.
stack_config() {
  local dbport=$1 port=$2 out=$3 admin=${4:-9090}
  sed -e "s/127\.0\.0\.1:3406/127.0.0.1:$dbport/" \
    -e "/^propServer:/,/^[^ ]/s/^\(  port: \)9100$/\1$propPort/" \
    -e "/^patron:/,/^[^ ]/s/^\(  port: \)9200$/\1$userPort/" \
    -e "s#http://127\.0\.0\.1:9400/#http://127.0.0.1:$clubPort/#g" \
    -e "s#http://127\.0\.0\.1:9300#http://127.0.0.1:$partnerPort#" \
    -e "s/^port: 9001$/port: $port/" \
    -e "s/^\(  addr: \"127\.0\.0\.1:\)9090\"$/\1$admin\"/" \
    "$root/config/demo.yaml" >"$out"
}

# Starts HAProxy (Debian haproxy) in the background on 127.0.0.1:PORT in front of service
# instances, each "PORT" or "PORT/ADMIN_PORT" (checked by GET /readyz on the operator endpoint
# when given, by a TCP connect otherwise), round robin per request. Files under DIR; waits
# until it listens.
stack_haproxy() {
  local port=$1 dir=$2 n=0 backend
  shift 2
  {
    echo "global"
    echo "  maxconn 4096"
    echo "defaults"
    echo "  mode http"
    echo "  timeout connect 5s"
    echo "  timeout client 120s"
    echo "  timeout server 120s"
    echo "frontend procurat"
    echo "  bind 127.0.0.1:$port"
    echo "  default_backend instances"
    echo "backend instances"
    echo "  balance roundrobin"
    for backend in "$@"; do
      n=$((n + 1))
      if [ "${backend#*/}" != "$backend" ]; then
        echo "  server i$n 127.0.0.1:${backend%/*} check port ${backend#*/} inter 1s"
      else
        echo "  server i$n 127.0.0.1:$backend check inter 1s"
      fi
    done
    if [ "$*" != "${*//\//}" ]; then echo "  option httpchk GET /readyz"; fi
  } >"$dir/haproxy.cfg"
  haproxy -c -q -f "$dir/haproxy.cfg"
  haproxy -f "$dir/haproxy.cfg" -p "$dir/haproxy.pid" -D
  for _ in $(seq 1 50); do
    (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && return 0
    sleep 0.1
  done
  echo "haproxy did not start on 127.0.0.1:$port" >&2
  return 1
}
