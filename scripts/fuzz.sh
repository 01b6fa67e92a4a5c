#!/usr/bin/env bash
# Fuzzes the snapshot parser for SECONDS (default 60) under AddressSanitizer and
# UndefinedBehaviorSanitizer, in a clang build of its own (build/fuzz), on a copy of the
# committed seed corpus. Exits non-zero when the fuzzer finds a crash; the crashing input is
# kept in build/fuzz/artifacts/.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
build=build/fuzz

CC=clang CXX=clang++ cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DKESTRIN_FUZZ=ON -DKESTRIN_TESTS=OFF -DKESTRIN_BENCH=OFF >/dev/null
cmake --build "$build" -j"$(nproc)" --target csv_fuzz

work=$(mktemp -d "${TMPDIR:-/tmp}/kestrin-fuzz-XXXXXX")
trap 'rm -rf "$work"' EXIT
cp -r tests/fuzz/corpus/csv "$work/corpus"
mkdir -p "$build/artifacts"

status=0
"$build/tests/fuzz/csv_fuzz" -max_total_time="$seconds" -max_len=8192 -timeout=10 \
  -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$build/artifacts/" \
  "$work/corpus" || status=$?
if [ "$status" -ne 0 ]; then
  echo "fuzz: the snapshot parser failed; inputs kept in $build/artifacts/" >&2
fi
exit "$status"
