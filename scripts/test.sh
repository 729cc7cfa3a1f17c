#!/usr/bin/env bash
# Installs what is missing, builds everything (tests and benchmarks) and runs every
# test, the benchmarks' short smoke runs included. Under CI (CI=true) warnings are
# errors and the tests labelled slow stay out.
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
ctest --preset "$preset" -j "$jobs" "${exclude[@]}"
