#!/usr/bin/env bash
# The ingest comparison in one command: for 1, 4 and 8 processors, each step (table
# writes and their flush, ingest_file of a 100 MB CSV, ingest_file of 200 text
# documents) in a process of its own, ours and DuckDB's on the same processors
# (taskset) and the same files, each line with the machine's load beside it.
#
#   bench/ingest/run.sh [build dir (default build/bench)] [extra vv_ingest_bench arguments]
#
# STEPS="csv docs" runs only those steps; THREADS="1" only that processor count.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
build="${1:-$root/build/bench}"
shift || true
bin="$build/bench/ingest/vv_ingest_bench"
[ -x "$bin" ] || { echo "no $bin: build the vv_ingest_bench target first" >&2; exit 1; }
for threads in ${THREADS:-1 4 8}; do
  for step in ${STEPS:-write csv quoted docs}; do
    echo "== threads $threads, step $step, load: $(cut -d' ' -f1-3 /proc/loadavg)"
    { taskset -c "0-$((threads - 1))" "$bin" --threads "$threads" --steps "$step" "$@" 2>&1 || echo "exit status $?"; } |
      grep -E '^\| (write|flush|ingest)|^processor time|expected|rather than|failed|exit status' || true
  done
done
