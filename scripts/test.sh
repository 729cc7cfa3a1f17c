#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks) and runs every
# test, the benchmarks' short smoke runs included, and compiles every source with
# clang++-16 as well (scripts/lifetime-check.sh: no code generation, clang's lifetime
# warnings as errors), so code GCC takes and clang refuses fails here too. Under CI
# (CI=true) warnings are errors and the tests labelled slow stay out.
# The sanitizer run (AddressSanitizer and UndefinedBehaviorSanitizer over the unit,
# sql, interop and e2e labels, then a short fuzzing run) is scripts/sanitize.sh.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
preset=dev
if [ "${CI:-}" = true ]; then preset=ci; fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
# Tests labelled slow (large recall and stress runs) stay out of CI; run them with
# `ctest --preset dev -L slow`.
exclude=()
if [ "${CI:-}" = true ]; then exclude=(--label-exclude slow); fi
# The clang compile runs beside the tests, below them in priority: the tests leave a
# processor idle much of the time, and take it back whenever they need it.
clang_log="build/$preset/lifetime-check.log"
nice -n 19 env ZV_JOBS="$jobs" bash scripts/lifetime-check.sh "build/$preset" >"$clang_log" 2>&1 &
clang_check=$!
status=0
ctest --preset "$preset" -j "$jobs" "${exclude[@]}" || status=$?
if wait "$clang_check"; then
  tail -n 1 "$clang_log"
else
  echo "test: clang++-16 refuses sources GCC compiled (or finds a lifetime error):"
  cat "$clang_log"
  status=1
fi
exit "$status"
