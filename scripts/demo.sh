#!/usr/bin/env bash
# The main job on the embedded default, start to finish, in a throwaway folder:
#
#   1. installs the packages the demonstration needs (scripts/install-deps.sh demo: no test
#      tools) and builds the three programs (build/release, or the folder named by
#      KESTRIN_BUILD_DIR; with KESTRIN_DEMO_PREBUILT=1 that build is used as it is);
#   2. sets up a settings store (HKLM_ROOT) with `hklm import` of a .reg file, passwords
#      from standard input;
#   3. registers the data source "Vardex" on the SQLite ODBC driver and creates Vardex_DEV;
#   4. serves a sample snapshot of problem reports from a local nginx behind Basic
#      authentication;
#   5. runs Kestrin_SS and prints its system-log records, the row count and the first rows
#      of ImportedPRs;
#   6. publishes a signed front-end and a signed manifest (ManifestSignature on, expiring in
#      a week) on the same nginx, starts the launcher's update service (Vardex_Loader
#      --update-service, here as this account on a socket of the demo) and runs Vardex_Loader
#      once: it asks the service, which verifies the manifest, downloads, verifies and keeps
#      the previous copy, shows the service's notice and starts a demo opener.
#
# Everything runs on 127.0.0.1, every wait is bounded, and the folder, nginx and the log
# receiver are gone when the script ends, however it ends. Passwords are generated here and
# never appear in a process argument or on the screen.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$(pwd)

step() { printf '\n== %s\n' "$*"; }

build=${KESTRIN_BUILD_DIR:-build/release}
if [ "${KESTRIN_DEMO_PREBUILT:-0}" != 1 ]; then
    step "Installing the packages the demo needs (scripts/install-deps.sh demo)"
    scripts/install-deps.sh demo
    step "Building Kestrin_SS, Vardex_Loader and hklm in $build"
    mkdir -p "$build"
    # The configuration's own notes (such as no package maintainer known without git) matter
    # only for packaging: shown when it fails.
    if ! cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$build/configure.log" 2>&1; then
        cat "$build/configure.log" >&2
        exit 1
    fi
    cmake --build "$build" -j"$(nproc)" --target Kestrin_SS Vardex_Loader hklm
fi
bin=$(cd "$build" && pwd)
importer=$bin/importer/Kestrin_SS
launcher=$bin/launcher/Vardex_Loader
hklm=$bin/hklm/hklm

demo=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-demo-XXXXXX")
nginx_pid=""
receiver_pid=""
service_pid=""
cleanup() {
    if [ -n "$service_pid" ]; then kill "$service_pid" 2>/dev/null || true; fi
    if [ -n "$nginx_pid" ]; then kill "$nginx_pid" 2>/dev/null || true; fi
    if [ -n "$receiver_pid" ]; then kill "$receiver_pid" 2>/dev/null || true; fi
    wait 2>/dev/null || true
    rm -rf "$demo"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Waits up to $2 tenths of a second for the command $1 to succeed.
wait_for() {
    local tries=$2
    until eval "$1"; do
        tries=$((tries - 1))
        if [ "$tries" -le 0 ]; then return 1; fi
        sleep 0.1
    done
}

mkdir -p "$demo"/{store,work,odbc,www/kestrin,www/updates,nginx/temp,keys,app/Downloads}
export HKLM_ROOT=$demo/store
export SYSLOG_SOCKET=$demo/log.sock
export ODBCSYSINI=$demo/odbc ODBCINI=$demo/odbc/odbc.ini
touch "$ODBCSYSINI/odbcinst.ini" "$ODBCINI"
# The launcher shows its messages on standard error when there is no display.
unset DISPLAY WAYLAND_DISPLAY

port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
snapshot_password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')

step "Settings store in $HKLM_ROOT"
cat >"$demo/KestrinImport.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\\KestrinImport\\1.0]
"Kestrin_Uid"="demo"
"Server"="127.0.0.1:$port"
"Script"="/kestrin/snapshot.csv"
"DB_Uid"="kestrin"
"DB_Server"="localhost"
"DB_Address"="127.0.0.1"
REG
"$hklm" import "$demo/KestrinImport.reg"
key='HKLM\SOFTWARE\Halvorn\KestrinImport\1.0'
printf '%s\n' "$snapshot_password" | "$hklm" add "$key" /v Kestrin_Pwd /d - /f
# SQLite ignores the database password, but the importer needs every value to exist.
printf '\n' | "$hklm" add "$key" /v DB_Pwd /d - /f
"$hklm" query "$key"

step "Data source \"Vardex\" on SQLite (ODBCINI=$ODBCINI)"
scripts/kestrin-sqlite-setup "$demo/work"

step "Sample snapshot behind Basic authentication on http://127.0.0.1:$port"
scripts/make-sample-snapshot.py "$demo/www/kestrin/snapshot.csv"
printf '%s' "$snapshot_password" | openssl passwd -6 -stdin | sed 's/^/demo:/' >"$demo/nginx/htpasswd"
user_line=""
if [ "$(id -u)" -eq 0 ]; then user_line="user root root;"; fi
cat >"$demo/nginx/nginx.conf" <<CONF
$user_line
daemon off;
worker_processes 1;
pid $demo/nginx/nginx.pid;
error_log $demo/nginx/error.log;
events { worker_connections 64; }
http {
    include /etc/nginx/mime.types;
    access_log $demo/nginx/access.log;
    client_body_temp_path $demo/nginx/temp/body;
    proxy_temp_path $demo/nginx/temp/proxy;
    fastcgi_temp_path $demo/nginx/temp/fastcgi;
    uwsgi_temp_path $demo/nginx/temp/uwsgi;
    scgi_temp_path $demo/nginx/temp/scgi;
    server {
        listen 127.0.0.1:$port;
        root $demo/www;
        location /kestrin/ {
            auth_basic "Kestrin snapshot";
            auth_basic_user_file $demo/nginx/htpasswd;
        }
        location /updates/ { }
    }
}
CONF
nginx -e "$demo/nginx/error.log" -p "$demo/nginx" -c "$demo/nginx/nginx.conf" &
nginx_pid=$!
if ! wait_for "(exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null" 100; then
    echo "nginx did not start:" >&2
    cat "$demo/nginx/error.log" >&2
    exit 1
fi
echo "snapshot.csv: 300 problem reports, $(wc -c <"$demo/www/kestrin/snapshot.csv") bytes; its first lines:"
head -n 7 "$demo/www/kestrin/snapshot.csv" | tr -d '\r' | sed 's/^/    /'

step "System-log receiver on $SYSLOG_SOCKET"
python3 -u -c '
import signal, socket, sys
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
while True:
    print(s.recv(65536).decode("latin-1"), flush=True)
' "$SYSLOG_SOCKET" >"$demo/records.txt" &
receiver_pid=$!
wait_for "[ -S '$SYSLOG_SOCKET' ]" 50

step "Running Kestrin_SS in $demo/work"
(cd "$demo/work" && timeout 120 "$importer")
# The records are datagrams already queued; give the receiver a moment to write them out.
wait_for "[ \$(grep -c Kestrin_SS '$demo/records.txt') -ge 3 ] || grep -q '0xC' '$demo/records.txt'" 20 || true
kill "$receiver_pid" 2>/dev/null || true
wait "$receiver_pid" 2>/dev/null || true
receiver_pid=""

step "Records the importer wrote to the system log"
cat "$demo/records.txt"

step "ImportedPRs in $demo/work/Vardex_DEV"
rows=$(sqlite3 "$demo/work/Vardex_DEV" 'SELECT COUNT(*) FROM ImportedPRs;')
echo "Rows: $rows"
if [ "$rows" != 300 ]; then
    echo "The import did not complete: see the records above." >&2
    exit 1
fi
sqlite3 -box "$demo/work/Vardex_DEV" \
    'SELECT Field0 AS PR, Field1 AS Title, Field2 AS Status, Field5 AS Reporter
       FROM ImportedPRs ORDER BY rowid LIMIT 5;'
echo "PR-01002 in full (quotes, commas, apostrophes and line breaks arrive as sent):"
sqlite3 -line "$demo/work/Vardex_DEV" "SELECT * FROM ImportedPRs WHERE Field0 = 'PR-01002';"

step "Publishing a signed front-end on http://127.0.0.1:$port/updates/"
old_stamp="2026-11-02 1730"
new_stamp="2026-12-21 0800"
minisign -G -W -p "$demo/keys/demo.pub" -s "$demo/keys/demo.key" >/dev/null
printf 'Vardex front-end, build of %s\n' "$new_stamp" >"$demo/www/updates/Vardex_FE.mde"
minisign -S -s "$demo/keys/demo.key" -m "$demo/www/updates/Vardex_FE.mde" \
    -t "version:$new_stamp file:Vardex_FE.mde" >/dev/null
printf '%s\n%s\n%s\n' "$new_stamp" "/updates/Vardex_FE.mde" "Vardex_FE.mde" \
    >"$demo/www/updates/Latest.txt"
# The manifest signed for its request path, valid for a week (re-signed on a schedule in
# production: launcher.md).
expires=$(date -u -d '+7 days' +%Y-%m-%dT%H:%M:%SZ)
minisign -S -s "$demo/keys/demo.key" -m "$demo/www/updates/Latest.txt" \
    -t "manifest:/updates/Latest.txt expires:$expires" >/dev/null
echo "Latest.txt, signed with the trusted comment \"manifest:/updates/Latest.txt expires:$expires\":"
sed 's/^/    /' "$demo/www/updates/Latest.txt"

# The front-end installed before this update, with its signature, recorded with its stamp.
printf 'Vardex front-end, build of %s\n' "$old_stamp" >"$demo/app/Downloads/Vardex_FE.mde"
minisign -S -s "$demo/keys/demo.key" -m "$demo/app/Downloads/Vardex_FE.mde" \
    -t "version:$old_stamp file:Vardex_FE.mde" >/dev/null
cat >"$demo/opener.sh" <<'SH'
#!/bin/sh
# Stands in for the program registered to open .mde files.
echo "demo opener: asked to open $1: $(cat "$1")" >>"$(dirname "$0")/opened.txt"
SH
chmod 755 "$demo/opener.sh"
cat >"$demo/Trellium.reg" <<REG
Windows Registry Editor Version 5.00

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\\Trellium\\1.3]
"ServerName"="updates"
"ServerPort"="$port"
"LatestFile"="/updates/Latest.txt"
"AppDir"="$demo/app"
"CurrentVersion"="$old_stamp"
"AppFile"="Vardex_FE.mde"
"OldFile1"=""
"OldFile2"=""

; What every launcher trusts: writable by root only.
[HKEY_LOCAL_MACHINE\\SOFTWARE\\Halvorn\\Trellium\\Publisher]
"UpdateServer"="127.0.0.1:$port"
"UpdatePublicKey"="$(sed -n 2p "$demo/keys/demo.pub")"
"ManifestSignature"="1"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\.mde]
@="Vardex.Demo"

[HKEY_LOCAL_MACHINE\\SOFTWARE\\Classes\\Vardex.Demo\\Shell\\Open\\Command]
@="$demo/opener.sh \\"%1\\""
REG
"$hklm" import "$demo/Trellium.reg"

step "Starting the update service on $demo/update.sock"
# On a desktop it runs as the account vardex, started by vardex-update.socket.
export VARDEX_UPDATE_SOCKET=$demo/update.sock
"$launcher" --update-service &
service_pid=$!
wait_for "[ -S '$VARDEX_UPDATE_SOCKET' ]" 50

step "Vardex_Loader --check"
timeout 60 "$launcher" --check | grep -E 'ManifestSignature|manifest signature|installed copy|update:' || true

step "Running Vardex_Loader"
timeout 60 "$launcher"
wait_for "[ -s '$demo/opened.txt' ]" 100 || { echo "the opener was not started" >&2; exit 1; }
cat "$demo/opened.txt"

step "After the update"
ls -1 "$demo/app/Downloads"
"$hklm" query 'HKLM\SOFTWARE\Halvorn\Trellium\1.3'

step "Done; cleaning up $demo"
