#!/usr/bin/env bash
# Installs what the server needs and is missing, builds the release program and runs it
# on its default local warehouse, speaking MCP on standard input and output. The first
# run builds for minutes: run it once by hand before an MCP client starts it.
#
# Works from any working directory (an MCP client starts it from its own): the build
# runs in the repository, the program in the caller's directory, so relative paths
# given as arguments keep their meaning. Everything the set-up prints goes to standard
# error; standard output belongs to the protocol from the first byte.
#
# ROZU_BUILD_PRESET names another build preset (default release), e.g. one already
# built by the tests; ROZU_SKIP_INSTALL=1 skips the package check (the tests, whose
# packages are installed already, share one npm tree).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
preset="${ROZU_BUILD_PRESET:-release}"
(
  if [ "${ROZU_SKIP_INSTALL:-}" != 1 ]; then bash "$root/scripts/install-deps.sh" --server; fi
  cd "$root"
  mkdir -p build
  # Two clients starting at once share one build rather than racing in one directory.
  exec 9>"build/.run-server-$preset.lock"
  flock 9
  cmake --preset "$preset"
  cmake --build --preset "$preset" --target zirodovodora-mcp -j "$(nproc 2>/dev/null || echo 2)"
) >&2
exec "$root/build/$preset/contrib/zirodovodora-mcp/zirodovodora-mcp" "$@"
