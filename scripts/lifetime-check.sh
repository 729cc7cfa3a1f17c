#!/usr/bin/env bash
# Compiles every source of a build (its compile_commands.json; build/asan by default)
# with clang++-16, without code generation, and with clang's lifetime warnings as
# errors: a string_view or span bound to a temporary (-Wdangling-gsl, -Wdangling), the
# address of a local returned (-Wreturn-stack-address) and the like, which GCC 12
# (the compiler of the other presets) does not warn of. So it also keeps the code
# compiling with clang. scripts/sanitize.sh runs it over build/asan and the test
# command (scripts/test.sh) over its own build.
#
#   scripts/lifetime-check.sh [build dir]      # ZV_JOBS parallel compiles
#
# The standard, fmt and GoogleTest headers and the project's headers most sources
# include are parsed once per set of compile options into a clang precompiled header
# (templates instantiated there), which every source of that set includes first:
# about a third of the CPU time of compiling each source from its headers.
# ZV_LIFETIME_PCH=0 compiles each source on its own.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${1:-build/asan}
jobs=${ZV_JOBS:-$(nproc 2>/dev/null || echo 2)}
clang=${ZV_CLANG:-clang++-16}
if ! command -v "$clang" >/dev/null; then
  echo "lifetime-check: $clang not found"; exit 2
fi
exec python3 - "$dir/compile_commands.json" "$jobs" "$clang" "${ZV_LIFETIME_PCH:-1}" "$PWD" <<'PY'
import collections, json, os, re, shlex, shutil, subprocess, sys, tempfile
from concurrent.futures import ThreadPoolExecutor
path, jobs, clang, use_pch, root = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4] != '0', sys.argv[5]
warnings = ['-fsyntax-only', '-Wno-everything', '-Werror', '-Wdangling', '-Wdangling-gsl', '-Wdangling-field',
            '-Wdangling-initializer-list', '-Wreturn-stack-address', '-fsized-deallocation']
work = tempfile.mkdtemp(prefix='lifetime-check-')
# A project header goes into a set's precompiled header when this many of the set's
# sources include it themselves.
kShared = 6

def compile_args(entry):
    """The entry's compiler options without output, dependency files and warnings,
    and the header it is told to include first (a GCC precompiled header's source)."""
    args = entry['arguments'] if 'arguments' in entry else shlex.split(entry['command'])
    out, prefix, skip = [], None, False
    for i, a in enumerate(args[1:], 1):
        if skip:
            skip = False
            continue
        if a in ('-o', '-MF', '-MT', '-MQ'):
            skip = True
            continue
        if a in ('-c', '-MD', '-Winvalid-pch') or a.startswith('-fdiagnostics') or a.startswith('-fsanitize') \
           or a.startswith('-W') or a.startswith('-fno-sanitize') or a.startswith('-g'):
            continue
        if a == '-include' and i + 1 < len(args) and args[i + 1].endswith('.hxx'):
            h = args[i + 1]
            prefix = h if os.path.isabs(h) else os.path.join(entry['directory'], h)
            skip = True
            continue
        if a == entry['file'] or os.path.join(entry['directory'], a) == entry['file']:
            continue
        out.append(a)
    return args[0], out, prefix

entries = [e for e in json.load(open(path)) if '/node_modules/' not in e['file']
           and not e['file'].endswith('.hxx.cxx') and '/cmake/' not in e['file']]
jobs_of = []
for e in entries:
    compiler, args, prefix = compile_args(e)
    cc = clang if compiler.endswith('++') else clang.replace('++', '')
    jobs_of.append({'entry': e, 'cc': cc, 'args': args, 'prefix': prefix})

# A source's own project includes ("..." names under the include directories).
include_line = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
def own_headers(job):
    dirs = [a[2:] for a in job['args'] if a.startswith('-I') and len(a) > 2]
    try:
        text = open(job['entry']['file'], errors='replace').read()
    except OSError:
        return []
    found = []
    for name in include_line.findall(text):
        for d in dirs:
            p = os.path.join(d, name)
            if os.path.isfile(p) and os.path.realpath(p).startswith(os.path.join(root, 'src') + os.sep):
                found.append(os.path.realpath(p))
                break
    return found

def group_key(job):
    # Options a precompiled header must share with the sources that take it; include
    # directories are left out (the headers are found the same way in each).
    opts = tuple(a for a in job['args'] if not a.startswith('-I') and not a.startswith('-isystem'))
    return (job['cc'], opts, job['prefix'])

def run(cmd, cwd):
    r = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True)
    return r.returncode, r.stderr

groups = collections.defaultdict(list)
for j in jobs_of:
    groups[group_key(j)].append(j)

def build_pch(n, key, members):
    cc, opts, prefix = key
    if not use_pch or len(members) < 4 or '++' not in os.path.basename(cc):
        return None
    counts = collections.Counter()
    for j in members:
        counts.update(set(own_headers(j)))
    header = os.path.join(work, f'set{n}.h')
    with open(header, 'w') as f:
        if prefix:
            # The GCC precompiled header lies beside its source; clang would take it
            # for its own, so the source's text is copied in.
            f.write(open(prefix).read() + '\n')
        for std in ('algorithm', 'array', 'atomic', 'charconv', 'chrono', 'cmath', 'cstdint', 'cstring', 'deque',
                    'filesystem', 'functional', 'limits', 'map', 'memory', 'mutex', 'optional', 'set',
                    'shared_mutex', 'span', 'string', 'string_view', 'thread', 'unordered_map', 'unordered_set',
                    'utility', 'variant', 'vector'):
            f.write(f'#include <{std}>\n')
        f.write('#include <fmt/format.h>\n')
        for h, c in sorted(counts.items()):
            if c >= kShared:
                f.write(f'#include "{h}"\n')
    pch = header + '.pch'
    first = members[0]
    rc, err = run([cc] + first['args'] + [a for a in warnings if a != '-fsyntax-only'] +
                  ['-fpch-instantiate-templates', '-x', 'c++-header', header, '-o', pch], first['entry']['directory'])
    # A header that does not compile so leaves its sources to compile on their own,
    # where each reports what it finds.
    return pch if rc == 0 else None

with ThreadPoolExecutor(jobs) as pool:
    keys = list(groups)
    for key, pch in zip(keys, pool.map(lambda n: build_pch(n, keys[n], groups[keys[n]]), range(len(keys)))):
        for j in groups[key]:
            j['pch'] = pch

def check(job):
    e = job['entry']
    extra = []
    if job['pch']:
        extra = ['-include-pch', job['pch']]
    elif job['prefix']:
        copy = os.path.join(work, job['prefix'].strip('/').replace('/', '_'))
        if not os.path.exists(copy):
            shutil.copyfile(job['prefix'], copy + '.tmp')
            os.replace(copy + '.tmp', copy)
        extra = ['-include', copy]
    rc, err = run([job['cc']] + job['args'] + extra + warnings + [e['file']], e['directory'])
    if rc != 0 and job['pch']:
        # Told apart from what the shared header did: the source alone.
        f, rc, err, _ = check(dict(job, pch=None))
        return f, rc, err, True
    return e['file'], rc, err, False

failed = again = 0
with ThreadPoolExecutor(jobs) as pool:
    for f, rc, err, alone in pool.map(check, jobs_of):
        again += alone
        if rc != 0:
            failed += 1
            print(f'lifetime-check: {f}\n{err}')
shutil.rmtree(work, ignore_errors=True)
shared = sum(1 for j in jobs_of if j['pch'])
print(f'lifetime-check: {len(jobs_of)} sources ({shared} with a shared precompiled header, {again} of them '
      f'compiled again on their own), {failed} with errors')
sys.exit(1 if failed else 0)
PY
