#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian 12. Idempotent: it
# installs only what is missing, and it is the one list of the project's packages.
#
# `install-deps.sh --server` installs only what building and running the server needs
# (the run command uses it): no test frameworks, benchmark peers or npm oracles.
set -euo pipefail
cd "$(dirname "$0")/.."

server_only=false
if [ "${1:-}" = --server ]; then server_only=true; fi

packages=(
  # toolchain
  g++ cmake ninja-build ccache pkg-config git
  # linker: several times faster than the default one on the large test binaries
  mold
  # formatting, crypto, HTTP
  libfmt-dev libssl-dev libcurl4-openssl-dev
  # compression codecs
  libzstd-dev liblzma-dev zlib1g-dev libbrotli-dev libsnappy-dev liblz4-dev libbz2-dev
  # bitmaps, hashing, ids, regular expressions, Unicode
  libroaring-dev libxxhash-dev uuid-dev libre2-dev libicu-dev
  # Arrow IPC messages
  flatbuffers-compiler libflatbuffers-dev
  # the object stores' XML answers
  libxml2-dev
  # file ingest: archives, PDF text, xls
  libzip-dev libpoppler-cpp-dev libfreexl-dev
)
if ! $server_only; then
  packages+=(
    # tests and benchmarks; clang 16 (C++20 lambdas capture structured bindings) with its
    # runtime for the libFuzzer targets
    clang-16 libclang-rt-16-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev libpg-query-dev
    # benchmark peers: vector search, BM25
    libhnswlib-dev libsqlite3-dev
    # interoperability oracles run on Node.js
    nodejs
  )
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" != 0 ]; then sudo_cmd=(sudo); fi
export DEBIAN_FRONTEND=noninteractive
if ((${#missing[@]})); then
  echo "install-deps: installing ${missing[*]}" >&2
  "${sudo_cmd[@]}" apt-get update -qq
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
if $server_only; then exit 0; fi
# Some Node.js builds carry npm themselves and conflict with Debian's npm package.
if ! command -v npm >/dev/null; then
  "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends npm
fi

# Independent implementations used as test oracles, pinned by the lock file.
if [ -f tests/interop/package-lock.json ]; then
  stamp=tests/interop/node_modules/.installed-lock.json
  if ! cmp -s tests/interop/package-lock.json "$stamp"; then
    (cd tests/interop && npm ci --no-audit --no-fund --loglevel=error)
    cp tests/interop/package-lock.json "$stamp"
  fi
fi
