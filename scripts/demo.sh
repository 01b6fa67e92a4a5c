#!/usr/bin/env bash
# The main job on the embedded default (being completed): installs, builds, runs the importer.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build/release -j"$(nproc)"
build/release/importer/Kestrin_SS --version
