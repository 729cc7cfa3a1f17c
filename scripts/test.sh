#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test.
# Under CI (CI=true) warnings are errors.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
preset=dev
if [ "${CI:-}" = true ]; then preset=ci; fi
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" -j "$jobs"
# A short fuzzing run of the decoders and the parser (a longer one: scripts/fuzz.sh 600).
bash scripts/fuzz.sh "${ZV_FUZZ_SECONDS:-20}"
# Tests labelled slow (large recall and stress runs) stay out of CI; run them with
# `ctest --preset dev -L slow`.
exclude=()
if [ "${CI:-}" = true ]; then exclude=(--label-exclude slow); fi
ctest --preset "$preset" -j "$jobs" "${exclude[@]}"
# The end-to-end suite against the server built under AddressSanitizer and
# UndefinedBehaviorSanitizer (long to build, so asked for by ZV_ASAN_E2E=1).
if [ "${ZV_ASAN_E2E:-}" = 1 ]; then
  cmake --preset asan >/dev/null
  cmake --build --preset asan -j "$jobs" --target zirodovodora-mcp mcp_e2e_test crash_durability_test
  LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp" ctest --test-dir build/asan -j "$jobs" -L e2e --output-on-failure
fi
