#!/usr/bin/env bash
# The tests under AddressSanitizer and UndefinedBehaviorSanitizer: builds the `asan`
# preset (the server and every test binary), runs the unit, sql, interop and e2e
# labels against it, then fuzzes each libFuzzer target (Parquet decoders, Avro
# container reader, SQL parser, HNSW and CSR graph file loaders) for
# ZV_FUZZ_SECONDS seconds (20 by default; 0 leaves fuzzing out).
#
#   scripts/sanitize.sh            # everything
#   ZV_FUZZ_SECONDS=0 scripts/sanitize.sh
#
# Run it before landing changes to the server or the write path. Exits non-zero on
# any failure; the CTest log is build/asan/Testing/Temporary/LastTest.log.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
jobs=$(nproc 2>/dev/null || echo 2)
cmake --preset asan >/dev/null
cmake --build --preset asan -j "$jobs"
status=0
ctest --preset asan -j "$jobs" || status=1
seconds=${ZV_FUZZ_SECONDS:-20}
if [ "$seconds" != 0 ]; then
  bash scripts/fuzz.sh "$seconds" || status=1
fi
exit "$status"
