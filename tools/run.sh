#!/usr/bin/env bash
# Installs the dependencies, builds Quorvel and starts it in ./run/ (scripts/,
# cache/ and logs/info/ are made there; shipped scripts are copied once).
set -euo pipefail
cd "$(dirname "$0")/.."
./tools/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C build/release quorvel
mkdir -p run/scripts run/cache/data run/cache/files run/logs/info
cp -n scripts/*.lua run/scripts/ 2>/dev/null || true
cd run
exec ../build/release/quorvel
