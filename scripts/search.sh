#!/usr/bin/env bash
# Searches the local networks for devices: builds what it needs on a fresh machine, then runs the
# example host with the given arguments, e.g.
#   scripts/search.sh --seconds 30
#   scripts/search.sh --protocols mhed,onvif --xml
# Ctrl-C ends the search. `scripts/search.sh --help` lists the options.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"

"$root/scripts/install-deps.sh" >&2

# Configure once; a build folder configured with another generator is left to its owner.
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -G Ninja >&2
fi
cmake --build "$build" --target dovrel_search >&2

exec "$build/tools/dovrel_search" "$@"
