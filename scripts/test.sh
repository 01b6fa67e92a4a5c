#!/usr/bin/env bash
# Installs what is missing, builds the programs twice (normal, and with AddressSanitizer and
# UndefinedBehaviorSanitizer), starts the throwaway services the tests need, runs every test
# in both builds and a short fuzzing run, checks formatting and static analysis, and stops the
# services again.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

echo "== installing the packages the tests need (scripts/install-deps.sh test)"
scripts/install-deps.sh test

cmake -S . -B build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTRIN_TESTS=ON >/dev/null
cmake --build build/release -j"$jobs"

services=$(mktemp -d /tmp/kestrin-services-XXXXXX)
chmod 755 "$services"

fuzz_pid=
lint_pid=
cleanup() {
  if [ -n "$fuzz_pid" ]; then kill -- -"$fuzz_pid" 2>/dev/null || true; fi
  if [ -n "$lint_pid" ]; then kill -- -"$lint_pid" 2>/dev/null || true; fi
  if [ -x scripts/pg-cluster.sh ]; then scripts/pg-cluster.sh stop "$services/pg" >/dev/null 2>&1 || true; fi
  if [ -x scripts/mariadb-server.sh ]; then scripts/mariadb-server.sh stop "$services/mariadb" >/dev/null 2>&1 || true; fi
  rm -rf "$services"
}
trap cleanup EXIT

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:halt_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# The sanitizers split their options at blanks and colons, which a checkout's path may hold:
# the suppressions are read from a copy in the services' folder, whose path has neither.
cp tests/lsan.supp "$services/lsan.supp"
export LSAN_OPTIONS="suppressions=$services/lsan.supp:print_suppressions=0"

# Fuzzing runs for a fixed time on one core at a time, so it runs beside the sanitizer build,
# the checks and the tests instead of after them, in a process group of its own that the
# clean-up stops; its output is shown at the end.
if [ -x scripts/fuzz.sh ]; then
  setsid scripts/fuzz.sh 120 >"$services/fuzz.log" 2>&1 &
  fuzz_pid=$!
fi

# The formatting and static-analysis checks need only the processor and the release build's
# compile commands. They run beside the sanitizer build and the tests, at the lowest priority
# (so they take the time the tests leave idle while they wait for servers, timeouts and other
# accounts), in a process group of their own; their output is shown after the tests.
setsid nice -n 19 scripts/lint.sh build/release >"$services/lint.log" 2>&1 &
lint_pid=$!

cmake -S . -B build/asan -DCMAKE_BUILD_TYPE=Debug -DKESTRIN_SANITIZE=ON -DKESTRIN_TESTS=ON \
  -DKESTRIN_BENCH=OFF >/dev/null
cmake --build build/asan -j"$jobs"

if [ -x scripts/pg-cluster.sh ]; then
  scripts/pg-cluster.sh start "$services/pg"
  # shellcheck disable=SC1091
  source "$services/pg/env"
  export KESTRIN_REQUIRE_PG=1
fi

if [ -x scripts/mariadb-server.sh ]; then
  scripts/mariadb-server.sh start "$services/mariadb"
  # shellcheck disable=SC1091
  source "$services/mariadb/env"
  export KESTRIN_REQUIRE_MARIADB=1
fi

# The tests reach only loopback servers and proxies of their own: a proxy set for this machine
# (which the package installation above may have needed) must not take their downloads.
unset http_proxy https_proxy HTTPS_PROXY no_proxy NO_PROXY

status=0
echo "== tests: normal build"
(cd build/release && ctest --output-on-failure -j"$jobs" --timeout 600) 2>&1 | tee "$services/ctest-release.log" || status=1
echo "== tests: sanitizer build"
(cd build/asan && ctest --output-on-failure -j"$jobs" --timeout 900) 2>&1 | tee "$services/ctest-asan.log" || status=1

# Waits for a job started in the background above (each one ends by its own bound), shows
# its output and counts its failure.
finish_background() {
  local pid=$1 log=$2 job_status=0
  wait "$pid" || job_status=$?
  cat "$log"
  if [ "$job_status" -ne 0 ]; then status=1; fi
}

echo "== lint"
finish_background "$lint_pid" "$services/lint.log"
lint_pid=

if [ -n "$fuzz_pid" ]; then
  echo "== fuzzing"
  finish_background "$fuzz_pid" "$services/fuzz.log"
  fuzz_pid=
fi

# One closing line over both builds: ctest's "N tests failed out of M" of each.
passed=0
failed=0
for log in "$services/ctest-release.log" "$services/ctest-asan.log"; do
  line=$(grep -E 'tests passed, [0-9]+ tests? failed out of [0-9]+' "$log" | tail -n 1 || true)
  if [ -z "$line" ]; then
    status=1
    continue
  fi
  f=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\1/')
  t=$(echo "$line" | sed -E 's/.* ([0-9]+) tests? failed out of ([0-9]+).*/\2/')
  failed=$((failed + f))
  passed=$((passed + t - f))
done
echo "summary: $passed passed, $failed failed"
exit $status
