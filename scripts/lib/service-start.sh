# shellcheck shell=bash
# What the scripts that run a throwaway database server share: a free loopback port, the
# retried start on one, and a bounded wait. Sourced (bash), not run.

# A TCP port of 127.0.0.1 that is free at this moment.
free_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1]); s.close()'
}

# Calls "$2 PORT" with a port free at that moment until it returns 0, five times at most
# (another program may take the port in between). Leaves the port it started on in
# $service_port and returns 0; returns 1 with $service_port empty when every attempt
# failed. $1 names the calling script in the message of a failed attempt.
start_on_free_port() {
  local name=$1 starter=$2 attempt port
  service_port=""
  for attempt in 1 2 3 4 5; do
    port=$(free_port)
    if "$starter" "$port"; then
      # shellcheck disable=SC2034  # read by the script that sourced this file
      service_port=$port
      return 0
    fi
    echo "$name: start on a fresh port failed (attempt $attempt), retrying" >&2
  done
  return 1
}

# Runs "$2 ..." every 0.1 s until it succeeds, $1 times at most. 0 when it succeeded, 1
# when the bound passed first.
wait_until() {
  local tries=$1 waited=0
  shift
  while [ $waited -lt "$tries" ]; do
    if "$@"; then
      return 0
    fi
    sleep 0.1
    waited=$((waited + 1))
  done
  return 1
}
