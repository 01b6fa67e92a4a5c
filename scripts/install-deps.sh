#!/usr/bin/env bash
# Installs the Debian 12 packages needed to build, test and demonstrate the programs.
# Only missing packages are installed; run as root (or through sudo).
set -euo pipefail

packages=(
  build-essential cmake pkg-config git
  libgtest-dev libgmock-dev
  clang clang-tidy clang-format libclang-rt-14-dev
  unixodbc unixodbc-dev libsqliteodbc odbc-postgresql sqlite3
  postgresql postgresql-client
  nginx curl python3 openssl libssl-dev zlib1g-dev prometheus
  libsodium-dev minisign strace
  libgtk-3-dev xvfb xdotool x11-apps imagemagick
  dpkg-dev fakeroot file desktop-file-utils groff-base systemd lintian bash-completion
  tinyproxy nftables iproute2
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
