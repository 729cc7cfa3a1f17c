#!/usr/bin/env bash
# Compiles every source of a build (its compile_commands.json; build/asan by default)
# with clang's lifetime warnings as errors, without code generation: a string_view or
# span bound to a temporary (-Wdangling-gsl, -Wdangling), the address of a local
# returned (-Wreturn-stack-address) and the like. GCC 12, which builds the other
# presets, has no such warning. scripts/sanitize.sh runs it; about 20 CPU-minutes.
#
#   scripts/lifetime-check.sh [build dir]      # ZV_JOBS parallel compiles
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/asan}
jobs=${ZV_JOBS:-$(nproc 2>/dev/null || echo 2)}
clang=${ZV_CLANG:-clang++-16}
if ! command -v "$clang" >/dev/null; then
  echo "lifetime-check: $clang not found"; exit 2
fi
exec python3 - "$dir/compile_commands.json" "$jobs" "$clang" <<'PY'
import json, os, shlex, shutil, subprocess, sys, tempfile, threading
from concurrent.futures import ThreadPoolExecutor
path, jobs, clang = sys.argv[1], int(sys.argv[2]), sys.argv[3]
warnings = ['-fsyntax-only', '-Wno-everything', '-Werror', '-Wdangling', '-Wdangling-gsl', '-Wdangling-field',
            '-Wdangling-initializer-list', '-Wreturn-stack-address', '-fsized-deallocation']
# A precompiled header of GCC lies beside the header the sources include; clang would
# take it for its own and fail, so the sources include a copy of the header instead.
copies = tempfile.mkdtemp(prefix='lifetime-check-')
copying = threading.Lock()
def header_copy(header):
    copy = os.path.join(copies, header.strip('/').replace('/', '_'))
    with copying:
        if not os.path.exists(copy):
            shutil.copyfile(header, copy)
    return copy
def check(entry):
    args = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
    out, skip = [], False
    for a in args[1:]:
        if skip:
            skip = False
            continue
        if a in ('-o', '-MF', '-MT', '-MQ'):
            skip = True
            continue
        if a in ('-c', '-MD', '-Winvalid-pch') or a.startswith('-fdiagnostics') or a.startswith('-fsanitize') \
           or a.startswith('-W') or a.startswith('-fno-sanitize'):
            continue
        if a.endswith('.hxx') and out and out[-1] == '-include':
            a = header_copy(a if os.path.isabs(a) else os.path.join(entry['directory'], a))
        out.append(a)
    r = subprocess.run([clang if args[0].endswith('++') else clang.replace('++', '')] + out + warnings,
                       cwd=entry['directory'], capture_output=True, text=True)
    return entry['file'], r.returncode, r.stderr
entries = [e for e in json.load(open(path)) if '/node_modules/' not in e['file']
           and not e['file'].endswith('.hxx.cxx') and '/cmake/' not in e['file']]
failed = 0
with ThreadPoolExecutor(jobs) as pool:
    for f, rc, err in pool.map(check, entries):
        if rc != 0:
            failed += 1
            print(f'lifetime-check: {f}\n{err}')
print(f'lifetime-check: {len(entries)} sources, {failed} with lifetime errors')
sys.exit(1 if failed else 0)
PY
