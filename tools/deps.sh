#!/usr/bin/env bash
# Installs the Debian packages Quorvel builds and tests with (needs root or sudo).
set -euo pipefail
pkgs=(build-essential cmake ninja-build pkg-config libsqlite3-dev sqlite3 liblua5.1-0-dev zlib1g-dev
      libbz2-dev libssl-dev openssl liburiparser-dev libgtest-dev
      chromium python3 python3-websocket clang-14 libclang-rt-14-dev)
missing=()
for p in "${pkgs[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=""
  [ "$(id -u)" -eq 0 ] || sudo_cmd="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $sudo_cmd apt-get update -qq
  $sudo_cmd apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
