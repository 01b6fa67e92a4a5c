#!/usr/bin/env bash
# Checks the project's own C++ files against .clang-format and .clang-tidy.
# Usage: scripts/lint.sh BUILD_DIR   (a configured build folder with compile_commands.json)
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

mapfile -t files < <(git ls-files '*.cpp' '*.h' | grep -E '^(platform|store|http|importer|launcher|hklm|tests|bench|packaging)/')

echo "== clang-format"
clang-format --dry-run -Werror "${files[@]}"

echo "== clang-tidy"
mapfile -t sources < <(printf '%s\n' "${files[@]}" | grep -E '\.cpp$' | grep -v -e '^tests/fuzz/' -e '^tests/compile/')
run-clang-tidy -quiet -extra-arg=-Wno-unknown-warning-option -p "$build" -j "$(nproc)" "${sources[@]/#/$(pwd)/}" >"$build/clang-tidy.log" 2>&1 || {
  grep -E 'error:|warning:' "$build/clang-tidy.log" | sort -u | head -50
  echo "clang-tidy found problems (full log: $build/clang-tidy.log)"
  exit 1
}
echo "lint: clean"
