#!/usr/bin/env bash
# Installs the Debian 12 packages the project needs; only missing ones are installed. Run as
# root (or through sudo).
#
#   install-deps.sh demo   what scripts/demo.sh needs: the compiler, CMake and the libraries
#                          to build the three programs, and what the demonstration runs
#                          (SQLite with its ODBC driver, nginx, minisign, Python)
#   install-deps.sh test   that, and what scripts/test.sh needs besides: GoogleTest, clang
#                          and its tools, PostgreSQL and MariaDB with their ODBC drivers,
#                          the GTK 3 headers, Xvfb, proxies, lintian and the packaging tools
#                          (the default, also for building the Debian packages)
#
# apt shows what it fetches, how much, and each package it sets up.
set -euo pipefail

set_name=${1:-test}
case "$set_name" in
  demo | test) ;;
  *)
    echo "usage: install-deps.sh [demo|test]" >&2
    exit 2
    ;;
esac

# Building the programs and running the demonstration.
demo_packages=(
  build-essential cmake pkg-config
  unixodbc unixodbc-dev libssl-dev libsodium-dev zlib1g-dev
  libsqliteodbc sqlite3 nginx python3 openssl minisign
)

# The tests, the checks of scripts/test.sh and the packaging, besides the above.
packages=(
  git
  libgtest-dev libgmock-dev
  clang clang-tidy clang-format libclang-rt-14-dev
  odbc-postgresql postgresql postgresql-client
  mariadb-server mariadb-client odbc-mariadb prometheus acl libacl1-dev
  curl strace
  libgtk-3-dev xvfb xdotool x11-apps imagemagick
  dpkg-dev fakeroot file desktop-file-utils groff-base systemd lintian bash-completion
  acl
  tinyproxy nftables iproute2
)

wanted=("${demo_packages[@]}")
purpose="the demo"
if [ "$set_name" = test ]; then
  wanted+=("${packages[@]}")
  purpose="the tests"
fi

missing=()
for p in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -eq 0 ]; then
  echo "install-deps.sh: every package needed for $purpose is installed"
  exit 0
fi
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps.sh: installing ${#missing[@]} packages for $purpose (with what they depend on): ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update
$SUDO apt-get install -y --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}"
