#!/usr/bin/env bash
# A throwaway MariaDB server for the database tests and benchmarks.
#
#   mariadb-server.sh start DIR   creates a server in a folder of its own, starts it on a free
#                                 loopback port and its own socket, and writes DIR/env (export
#                                 lines the tests source)
#   mariadb-server.sh stop DIR    stops it and removes the server's folder
#
# The server's files live in a fresh folder below /tmp (named in DIR/server-dir), so DIR may
# be anywhere, also inside a checkout under a 0700 /root or a path with blanks: the server's
# account never needs to reach DIR. The server listens on 127.0.0.1 only. Its database
# "Vardex_DEV" has the character set latin1 (every byte 0x01-0xFF a character of its own).
# The login account (KESTRIN_MARIADB_USER, from 127.0.0.1 with a password made fresh for each
# server and written only to DIR/env, mode 600) has every right on Vardex_DEV and none
# elsewhere. The general log (every statement the server receives) goes to
# KESTRIN_MARIADB_LOG unless KESTRIN_MARIADB_GENERAL_LOG=0. Administration goes through the
# socket with the account that runs this script (socket authentication); no password is
# ever a process argument.
#
# As root the server runs as the "mysql" account. Every wait is bounded.
set -euo pipefail

account=kestrin

die() { echo "mariadb-server.sh: $*" >&2; exit 1; }

# shellcheck source-path=SCRIPTDIR source=lib/service-start.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/service-start.sh"

admin_user() {
  if [ "$(id -u)" -eq 0 ]; then echo root; else id -un; fi
}

# Runs SQL from standard input on the server of folder $1 as the administrator.
admin_sql() {
  timeout 60 mariadb --no-defaults --protocol=socket -S "$1/sock/mysqld.sock" -u "$(admin_user)" \
    --batch --skip-column-names
}

# 0 when the server of folder $1 answers, or when its process $2 has ended.
answers_or_ended() {
  { [ -S "$1/sock/mysqld.sock" ] && echo "SELECT 1;" | admin_sql "$1" >/dev/null 2>&1; } \
    || ! kill -0 "$2" 2>/dev/null
}

# Starts the server of folder $srv on port $1 (with $srv, run_as and pid of start()): 0 when
# it answers, its process id then in $pid.
start_server_on() {
  local port=$1
  # setsid: the server outlives this script and is not hit by the caller's signals.
  setsid "$mariadbd" --no-defaults "${run_as[@]}" --datadir="$srv/data" \
    --socket="$srv/sock/mysqld.sock" --port="$port" --bind-address=127.0.0.1 \
    --pid-file="$srv/sock/mysqld.pid" --log-error="$srv/log/error.log" --tmpdir="$srv/tmp" \
    --skip-name-resolve --skip-log-bin --innodb-buffer-pool-size=128M \
    --innodb-flush-log-at-trx-commit=2 --innodb-doublewrite=0 --max-connections=60 \
    --character-set-server=latin1 --collation-server=latin1_swedish_ci \
    --general-log=0 --general-log-file="$srv/log/general.log" \
    --local-infile=1 </dev/null >/dev/null 2>&1 &
  pid=$!
  wait_until 300 answers_or_ended "$srv" "$pid" || true
  if echo "SELECT 1;" | admin_sql "$srv" >/dev/null 2>&1; then
    return 0
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  pid=""
  return 1
}

process_ended() {
  ! kill -0 "$1" 2>/dev/null
}

start() {
  local dir=$1
  command -v mariadbd >/dev/null 2>&1 || [ -x /usr/sbin/mariadbd ] \
    || die "mariadbd not found (Debian package mariadb-server)"
  local mariadbd=/usr/sbin/mariadbd
  command -v mariadbd >/dev/null 2>&1 && mariadbd=$(command -v mariadbd)
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ ! -e "$dir/server-dir" ] || die "$dir holds a server already"

  local srv
  srv=$(mktemp -d /tmp/kestrin-mariadb-XXXXXX)
  echo "$srv" >"$dir/server-dir"
  chmod 755 "$srv"
  mkdir -p "$srv/data" "$srv/sock" "$srv/tmp" "$srv/log"
  local run_as=()
  if [ "$(id -u)" -eq 0 ]; then
    chown mysql: "$srv/data" "$srv/sock" "$srv/tmp" "$srv/log"
    run_as=(--user=mysql)
  fi
  chmod 700 "$srv/data" "$srv/tmp"
  chmod 755 "$srv/sock" "$srv/log"

  timeout 120 mariadb-install-db --no-defaults "${run_as[@]}" --datadir="$srv/data" \
    --auth-root-authentication-method=socket --auth-root-socket-user="$(admin_user)" \
    --skip-test-db --skip-name-resolve >"$srv/install.log" 2>&1 \
    || { tail -20 "$srv/install.log" >&2; die "mariadb-install-db failed"; }

  local general_log=1
  [ "${KESTRIN_MARIADB_GENERAL_LOG:-1}" = 0 ] && general_log=0
  local pid=""
  start_on_free_port mariadb-server.sh start_server_on \
    || { tail -20 "$srv/log/error.log" >&2 || true; die "the server did not start"; }
  local port=$service_port
  echo "$pid" >"$srv/server.pid"

  local password
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  # The SQL goes through standard input, so the password is never a process argument.
  admin_sql "$srv" >/dev/null <<SQL || die "creating the account and the database failed"
CREATE DATABASE Vardex_DEV CHARACTER SET latin1 COLLATE latin1_swedish_ci;
CREATE USER '$account'@'127.0.0.1' IDENTIFIED BY '$password';
GRANT ALL PRIVILEGES ON Vardex_DEV.* TO '$account'@'127.0.0.1';
SQL
  # Only now, so that the statement with the password is in no log.
  if [ "$general_log" = 1 ]; then
    echo "SET GLOBAL general_log = 1;" | admin_sql "$srv" >/dev/null || die "the general log cannot be switched on"
  fi

  (
    umask 077
    cat >"$dir/env" <<ENV
export KESTRIN_MARIADB_HOST=127.0.0.1
export KESTRIN_MARIADB_PORT=$port
export KESTRIN_MARIADB_USER=$account
export KESTRIN_MARIADB_PASSWORD=$password
export KESTRIN_MARIADB_DATABASE=Vardex_DEV
export KESTRIN_MARIADB_SOCKET=$srv/sock/mysqld.sock
export KESTRIN_MARIADB_PID=$pid
export KESTRIN_MARIADB_LOG=$srv/log/general.log
ENV
  )
  echo "MariaDB server running on 127.0.0.1:$port (files in $srv)"
}

stop() {
  local dir=$1
  [ -f "$dir/server-dir" ] || return 0
  local srv
  srv=$(cat "$dir/server-dir")
  case "$srv" in /tmp/kestrin-mariadb-*) ;; *) die "unexpected server folder $srv" ;; esac
  if [ -f "$srv/server.pid" ]; then
    local pid
    pid=$(cat "$srv/server.pid")
    if kill -0 "$pid" 2>/dev/null; then
      # A test may have left it stopped.
      kill -CONT "$pid" 2>/dev/null || true
      kill -TERM "$pid" 2>/dev/null || true
      wait_until 300 process_ended "$pid" || true
      kill -KILL "$pid" 2>/dev/null || true
    fi
  fi
  rm -rf "$srv"
  rm -f "$dir/server-dir"
}

case "${1:-}" in
  start) [ $# -eq 2 ] || die "usage: mariadb-server.sh start DIR"; start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: mariadb-server.sh stop DIR"; stop "$2" ;;
  *) die "usage: mariadb-server.sh start|stop DIR" ;;
esac
