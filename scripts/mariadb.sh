#!/usr/bin/env bash
# A throwaway MariaDB server of the project's own: its own data directory, 127.0.0.1 and a
# port of its own. A system MariaDB, if any, is left alone.
#   scripts/mariadb.sh start DIR PORT   initialise when new, start, wait, load sql/ schema
#   scripts/mariadb.sh stop DIR         stop and wait for the server to exit
#   scripts/mariadb.sh seed DIR         load the demo data
# The service user is procurat/procurat on 127.0.0.1; schemas: procurat_ext, procurat_club,
# procurat_log and one procurat_region_<channel> per partner region.
# Runs as the calling user, root or not: the server belongs to that user, and the script logs
# in through the socket as the administrator account of the same name (root for root).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
cmd=${1:?start|stop|seed}
dir=$(realpath -m "${2:?data directory}")
port=${3:-3407}
sock="$dir/sock"

# The account of the data directory's owner: mariadb-install-db creates it with socket
# authentication, so the same operating-system user logs in without a password.
me=$(id -un)
client() { mariadb --no-defaults --socket="$sock" -u"$me" "$@"; }
# mariadbd refuses to run as root unless told; any other user runs it as himself.
asUser=()
[ "$(id -u)" -eq 0 ] && asUser=(--user=root)

case "$cmd" in
start)
  mkdir -p "$dir"
  if [ ! -d "$dir/data/mysql" ]; then
    mariadb-install-db --no-defaults --user="$me" --datadir="$dir/data" \
      --auth-root-authentication-method=socket --skip-test-db >"$dir/install.log" 2>&1
  fi
  if [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; then
    echo "mariadb already running in $dir"
  else
    rm -f "$sock" "$dir/pid"
    (setsid mariadbd --no-defaults "${asUser[@]}" --datadir="$dir/data" --bind-address=127.0.0.1 \
      --port="$port" --socket="$sock" --pid-file="$dir/pid" --skip-name-resolve \
      --log-error="$dir/error.log" --innodb-buffer-pool-size=64M --max-connections=500 \
      --innodb-flush-log-at-trx-commit=2 </dev/null >/dev/null 2>&1 &)
    for _ in $(seq 1 300); do
      client -e 'SELECT 1' >/dev/null 2>&1 && break
      sleep 0.1
    done
    client -e 'SELECT 1' >/dev/null || { echo "mariadb did not start"; cat "$dir/error.log"; exit 1; }
  fi
  client -e "CREATE USER IF NOT EXISTS 'procurat'@'127.0.0.1' IDENTIFIED BY 'procurat';
             GRANT ALL ON *.* TO 'procurat'@'127.0.0.1';"
  for f in "$here"/sql/schema-*.sql; do
    [ -e "$f" ] || continue
    client <"$f"
  done
  # The extension schema's numbered steps, in order (idempotent).
  for f in "$here"/sql/ext/[0-9]*.sql; do
    [ -e "$f" ] || continue
    client procurat_ext <"$f"
  done
  echo "mariadb ready on 127.0.0.1:$port ($dir)"
  ;;
seed)
  for f in "$here"/sql/demo-*.sql; do
    [ -e "$f" ] || continue
    client <"$f"
  done
  ;;
stop)
  if [ -f "$dir/pid" ]; then
    pid=$(cat "$dir/pid")
    mariadb-admin --no-defaults --socket="$sock" -u"$me" shutdown >/dev/null 2>&1 || kill "$pid" 2>/dev/null || true
    for _ in $(seq 1 300); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  fi
  ;;
*) echo "usage: $0 start|stop|seed DIR [PORT]"; exit 2 ;;
esac
