#!/bin/sh
# Runs vv_keys_bench at 1, 4 and 8 CPUs (taskset), each binary given in the same run,
# with the load beside each run. Usage:
#   bench/ingest/keys_bench.sh <vv_keys_bench> [<another vv_keys_bench> ...] [-- <bench arguments>]
# Each binary's tables go to standard output; its log to <binary>.<cpus>.log in $TMPDIR.
set -eu
binaries=""
while [ $# -gt 0 ] && [ "$1" != "--" ]; do
  binaries="$binaries $1"
  shift
done
[ $# -gt 0 ] && shift
[ -n "$binaries" ] || { echo "usage: $0 <vv_keys_bench> ... [-- args]" >&2; exit 2; }
logs=${TMPDIR:-/tmp}
for cpus in 1 4 8; do
  last=$((cpus - 1))
  for bin in $binaries; do
    echo "== $bin, $cpus CPU(s) (taskset -c 0-$last), $(date -u +%H:%M:%S) UTC, load: $(cut -d' ' -f1-3 /proc/loadavg)"
    taskset -c "0-$last" "$bin" "$@" 2>"$logs/$(basename "$bin").$cpus.log"
    echo "== done, load: $(cut -d' ' -f1-3 /proc/loadavg)"
  done
done
