#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time: scripts/fuzz.sh [seconds per target, default 60] [--all].
# --all adds the targets that link the whole server (the protocol loop over a
# throwaway warehouse), whose instrumented build is long.
#
# Each target starts from build/fuzz/corpus/<target>/ (what earlier runs found worth
# keeping; new inputs go there) and the inputs kept in the tree,
# tests/fuzz_corpus/<target>/ (findings mended before: the ordinary build replays them
# as the tests FuzzReplay.<target>). A run is seeded (ZV_FUZZ_SEED, 1 by default), and
# the targets build their own fixtures from fixed seeds, so a finding reproduces with
#   build/fuzz/.../<target> build/fuzz/findings/<target>/<crash file>
# A crash, an undefined-behaviour report, a leak, a timeout or running out of memory
# leaves its input in build/fuzz/findings/<target>/ and makes the script fail.
#
# ZV_FUZZ_TARGETS="a b" builds and runs only the targets named (of either list).
# ZV_FUZZ_PARALLEL targets run at once (1 by default), ZV_JOBS compile jobs build them
# (the processors by default). The last line of each target's summary gives its
# executions and findings; build/fuzz/<target>.log has the whole output.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
list=fuzz_targets
if [ "${2:-}" = --all ]; then list=fuzz_targets_all; fi
jobs=${ZV_JOBS:-$(nproc 2>/dev/null || echo 2)}
parallel=${ZV_FUZZ_PARALLEL:-1}
seed=${ZV_FUZZ_SEED:-1}
mkdir -p build/fuzz
if ! cmake --preset fuzz >build/fuzz/configure.log 2>&1; then
  echo "fuzz: configuring the fuzz preset failed:"; tail -n 40 build/fuzz/configure.log
  exit 2
fi
if [ -n "${ZV_FUZZ_TARGETS:-}" ]; then
  list=fuzz_targets_chosen
  printf '%s\n' ${ZV_FUZZ_TARGETS} >"build/fuzz/$list.txt"
  build_targets=(${ZV_FUZZ_TARGETS})
else
  build_targets=("$list")
fi
if ! cmake --build --preset fuzz --target "${build_targets[@]}" -j "$jobs" >build/fuzz/build.log 2>&1; then
  echo "fuzz: building the fuzz targets failed (build/fuzz/build.log):"
  grep -E -m 20 -A 3 "error|FAILED" build/fuzz/build.log || tail -n 40 build/fuzz/build.log
  exit 2
fi
# An undefined-behaviour report is a failure like a crash, not a line in the log.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

# Runs one target; prints its summary line and returns non-zero on a finding.
run_target() {
  local target=$1 bin corpus kept findings log
  bin=$(find build/fuzz -type f -name "$target" -perm -u+x | head -n 1)
  if [ -z "$bin" ]; then
    echo "fuzz: $target: no binary was built"
    return 2
  fi
  corpus="build/fuzz/corpus/$target"
  kept="tests/fuzz_corpus/$target"
  findings="build/fuzz/findings/$target"
  log="build/fuzz/$target.log"
  mkdir -p "$corpus" "$findings"
  local dirs=("$corpus")
  if [ -d "$kept" ]; then dirs+=("$kept"); fi
  local rc=0
  "$bin" -max_total_time="$seconds" -seed="$seed" -timeout=60 \
    -artifact_prefix="$findings/" -print_final_stats=1 "${dirs[@]}" >"$log" 2>&1 || rc=$?
  local execs found
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  found=$(find "$findings" -type f | wc -l)
  echo "fuzz: $target: ${execs:-?} executions in ${seconds}s, $found finding(s) kept, exit $rc"
  if [ "$rc" != 0 ]; then
    echo "fuzz: $target failed:"; grep -E -m 1 -A 30 "ERROR|runtime error|Sanitizer|deadly signal" "$log" || tail -n 40 "$log"
    return 1
  fi
}

rm -f build/fuzz/*.rc build/fuzz/*.summary
status=0
running=0
names=()
while read -r target; do
  [ -n "$target" ] || continue
  echo "fuzz: $target for ${seconds}s"
  (rc=0; run_target "$target" >"build/fuzz/$target.summary" 2>&1 || rc=$?; echo "$rc" >"build/fuzz/$target.rc") &
  names+=("$target")
  running=$((running + 1))
  if [ "$running" -ge "$parallel" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done < "build/fuzz/$list.txt"
wait
failed=()
for target in "${names[@]}"; do
  cat "build/fuzz/$target.summary"
  if [ "$(cat "build/fuzz/$target.rc" 2>/dev/null)" != 0 ]; then failed+=("$target"); status=1; fi
done
if [ "$status" = 0 ]; then
  echo "fuzz: no failures"
else
  echo "fuzz: failed: ${failed[*]}"
fi
exit "$status"
