#!/usr/bin/env bash
# The tests under AddressSanitizer and UndefinedBehaviorSanitizer: builds the `asan`
# preset (the server and every test binary), runs the unit, sql, interop and e2e
# labels against it, compiles every source with clang's lifetime warnings
# (scripts/lifetime-check.sh: views of temporaries), then fuzzes each libFuzzer target (Parquet decoders, Avro
# container reader, SQL parser, HNSW and CSR graph file loaders, ingest readers)
# for ZV_FUZZ_SECONDS seconds (20 by default; 0 leaves fuzzing out).
#
#   scripts/sanitize.sh            # everything
#   ZV_FUZZ_SECONDS=0 scripts/sanitize.sh
#   ZV_JOBS=6 scripts/sanitize.sh  # build and test jobs (the processors by default)
#
# Run it before landing changes to the server or the write path. Each step is named
# as it starts; the closing summary names every step that failed, and the script
# exits non-zero only when one did (a failing test, a fuzz finding, a build error).
# The CTest log is build/asan/Testing/Temporary/LastTest.log.
set -uo pipefail
cd "$(dirname "$0")/.."
jobs=${ZV_JOBS:-$(nproc 2>/dev/null || echo 2)}
seconds=${ZV_FUZZ_SECONDS:-20}
failed=()
passed=()

# step <name> <command...>: runs the command, records whether it failed.
step() {
  local name=$1
  shift
  echo "sanitize: step '$name'"
  local start=$SECONDS
  if "$@"; then
    passed+=("$name ($((SECONDS - start)) s)")
    return 0
  fi
  echo "sanitize: step '$name' failed"
  failed+=("$name")
  return 1
}

summary() {
  echo "sanitize: summary"
  local p
  for p in "${passed[@]}"; do echo "  passed: $p"; done
  for p in "${failed[@]}"; do echo "  FAILED: $p"; done
}

# Without the tools, the build and the tests cannot run: stop there.
if ! step "install dependencies" bash scripts/install-deps.sh ||
   ! step "configure asan" cmake --preset asan ||
   ! step "build asan" cmake --build --preset asan -j "$jobs"; then
  summary
  exit 1
fi
step "tests under asan+ubsan (labels unit|sql|interop|e2e)" ctest --preset asan -j "$jobs"
step "clang lifetime warnings over every source" env ZV_JOBS="$jobs" bash scripts/lifetime-check.sh build/asan
if [ "$seconds" != 0 ]; then
  step "fuzz each target for ${seconds}s" env ZV_JOBS="$jobs" bash scripts/fuzz.sh "$seconds"
fi
summary
if [ "${#failed[@]}" != 0 ]; then exit 1; fi
exit 0
