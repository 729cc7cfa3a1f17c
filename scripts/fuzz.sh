#!/usr/bin/env bash
# Builds the libFuzzer targets with clang (AddressSanitizer and UndefinedBehaviorSanitizer)
# and runs each for a bounded time: scripts/fuzz.sh [seconds per target, default 60] [--all].
# --all adds the targets that link the whole server (the protocol loop over a
# throwaway warehouse), whose instrumented build is long.
# A crash leaves its input in build/fuzz/findings/ and makes the script fail.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
list=fuzz_targets
if [ "${2:-}" = --all ]; then list=fuzz_targets_all; fi
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "$list" -j "$(nproc 2>/dev/null || echo 2)"
mkdir -p build/fuzz/findings
# An undefined-behaviour report is a failure like a crash, not a line in the log.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
status=0
while read -r target; do
  [ -n "$target" ] || continue
  bin=$(find build/fuzz -type f -name "$target" -perm -u+x | head -n 1)
  corpus="build/fuzz/corpus/$target"
  mkdir -p "$corpus"
  echo "fuzz: $target for ${seconds}s"
  if ! "$bin" -max_total_time="$seconds" -artifact_prefix=build/fuzz/findings/ -print_final_stats=0 \
        "$corpus" >"build/fuzz/$target.log" 2>&1; then
    echo "fuzz: $target found a failure:"; tail -n 40 "build/fuzz/$target.log"
    status=1
  fi
done < "build/fuzz/$list.txt"
if [ "$status" = 0 ]; then echo "fuzz: no failures"; fi
exit "$status"
