#!/usr/bin/env bash
# A throwaway PostgreSQL cluster for the database tests and benchmarks.
#
#   pg-cluster.sh start DIR   creates a cluster in DIR, starts it on a free loopback port and
#                             writes DIR/env (export lines the tests source)
#   pg-cluster.sh stop DIR    stops it (the folder is left for the caller to remove)
#
# The cluster listens on 127.0.0.1 only and asks every TCP login for a password
# (scram-sha-256), so a refused login can be tested. Its database "Vardex_DEV" is created
# with ENCODING 'SQL_ASCII' and the C locale, so bytes 128 to 255 are stored as sent. The
# login role (KESTRIN_PG_USER) owns that database and may create roles of its own. The
# password is made fresh for each cluster and is written only to DIR/env (mode 600). The
# login role may switch on the statement log for its own sessions (SET log_statement), which
# the server writes to KESTRIN_PG_LOG; tests read what the server received from there.
#
# As root the server programs run as the "postgres" account, started from "/"; DIR must then
# be a folder that account can reach (not one below /root). Every wait is bounded.
set -euo pipefail

bindir=${PG_BINDIR:-/usr/lib/postgresql/15/bin}
role=kestrin

die() { echo "pg-cluster.sh: $*" >&2; exit 1; }

# shellcheck source-path=SCRIPTDIR source=lib/service-start.sh
source "$(dirname "${BASH_SOURCE[0]}")/lib/service-start.sh"

# Runs a command as the cluster's owner. As root that is "postgres", started from "/": the
# caller's folder (a checkout under /root, say) may be closed to it.
as_owner() {
  if [ "$(id -u)" -eq 0 ]; then
    (cd / && runuser -u postgres -- "$@")
  else
    "$@"
  fi
}

# Writes the configuration for port $1 and starts the server of the cluster in $dir (the
# folder start() works on) on it: 0 when it runs.
start_server_on() {
  local port=$1
  cat >"$dir/port.conf" <<CONF || return 1
listen_addresses = '127.0.0.1'
port = $port
unix_socket_directories = '$dir/sock'
max_connections = 60
fsync = off
synchronous_commit = off
full_page_writes = off
password_encryption = 'scram-sha-256'
CONF
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir/port.conf" || return 1; fi
  grep -q "include = '$dir/port.conf'" "$dir/data/postgresql.conf" \
    || echo "include = '$dir/port.conf'" >>"$dir/data/postgresql.conf" || return 1
  as_owner "$bindir/pg_ctl" -D "$dir/data" -l "$dir/data/server.log" -w -t 30 start \
    >/dev/null 2>&1
}

start() {
  local dir=$1
  [ -x "$bindir/initdb" ] || die "PostgreSQL server programs not found in $bindir"
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
  [ ! -e "$dir/data" ] || die "$dir/data exists already"
  chmod 755 "$dir"
  mkdir -p "$dir/data" "$dir/sock"
  if [ "$(id -u)" -eq 0 ]; then chown postgres: "$dir/data" "$dir/sock"; fi
  chmod 700 "$dir/data" "$dir/sock"
  as_owner test -w "$dir/data" \
    || die "the server's account cannot reach $dir (a folder above it is closed to it): use a folder such as /tmp/kestrin-pg"

  as_owner timeout 120 "$bindir/initdb" -D "$dir/data" -U postgres --auth-local=trust \
    --auth-host=scram-sha-256 -E SQL_ASCII --locale=C >"$dir/initdb.log" 2>&1 \
    || { cat "$dir/initdb.log" >&2; die "initdb failed"; }

  start_on_free_port pg-cluster.sh start_server_on \
    || { tail -20 "$dir/data/server.log" >&2 || true; die "the server did not start"; }
  local port=$service_port

  local password
  password=$(od -An -N16 -tx1 /dev/urandom | tr -d ' \n')
  # The SQL goes through standard input, so the password is never a process argument.
  as_owner timeout 60 "$bindir/psql" -X -q -v ON_ERROR_STOP=1 -h "$dir/sock" -p "$port" \
    -U postgres -d postgres -f - >/dev/null <<SQL || die "creating the role and the database failed"
CREATE ROLE $role LOGIN CREATEROLE PASSWORD '$password';
CREATE DATABASE "Vardex_DEV" OWNER $role ENCODING 'SQL_ASCII' LC_COLLATE 'C' LC_CTYPE 'C'
  TEMPLATE template0;
GRANT SET ON PARAMETER log_statement TO $role;
SQL

  (
    umask 077
    cat >"$dir/env" <<ENV
export KESTRIN_PG_HOST=127.0.0.1
export KESTRIN_PG_PORT=$port
export KESTRIN_PG_USER=$role
export KESTRIN_PG_PASSWORD=$password
export KESTRIN_PG_DATABASE=Vardex_DEV
export KESTRIN_PG_BINDIR=$bindir
export KESTRIN_PG_LOG=$dir/data/server.log
ENV
  )
  echo "PostgreSQL cluster running on 127.0.0.1:$port (data in $dir/data)"
}

stop() {
  local dir=$1
  [ -d "$dir/data" ] || return 0
  as_owner "$bindir/pg_ctl" -D "$dir/data" -m fast -w -t 30 stop >/dev/null 2>&1 \
    || as_owner "$bindir/pg_ctl" -D "$dir/data" -m immediate -w -t 30 stop >/dev/null 2>&1 \
    || true
}

case "${1:-}" in
  start) [ $# -eq 2 ] || die "usage: pg-cluster.sh start DIR"; start "$2" ;;
  stop) [ $# -eq 2 ] || die "usage: pg-cluster.sh stop DIR"; stop "$2" ;;
  *) die "usage: pg-cluster.sh start|stop DIR" ;;
esac
