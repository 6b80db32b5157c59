#!/usr/bin/env bash
# Line coverage of the fuzz targets: builds them with clang's source-based coverage (no
# sanitizers), replays each target's corpus (the seeds and what fuzz/run.sh grew in its build
# folder) and prints llvm-cov's report for the units each target is about.
#
#   fuzz/coverage.sh [--build DIR] [--corpus-from DIR] [--only NAME]
#
#   --build DIR        coverage build folder (default build-fuzz-cov in the tree)
#   --corpus-from DIR  the build folder of a fuzz/run.sh run (default build-fuzz in the tree)
#   --only NAME        only the targets whose name contains NAME
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
build="$root/build-fuzz-cov"
from="$root/build-fuzz"
only=""
while [ $# -gt 0 ]; do
  case "$1" in
    --build) build=$2; shift 2 ;;
    --corpus-from) from=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    -h|--help) sed -n '2,11p' "$0"; exit 0 ;;
    *) echo "coverage.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done

# The units each target reads (a target reaches others too; these are the ones it is for).
units() {
  local d=commonlibsrc/dovrel_searchandnotify c=commonfile/common
  case "$1" in
    fuzz_dovrel) echo "$d/devdovrel.cpp $d/devdovrel_notify.cpp $d/devdovrel_server.cpp $d/devdovrel_commands.cpp $d/devdovrel_report.cpp $d/dovrelmessage.cpp" ;;
    fuzz_foreign) echo "$d/hikdevicesearch.cpp $d/specodevicesearch.cpp $d/dhdevicesearch.cpp $d/univiewdevicesearch.cpp $d/qivdevicesearch.cpp $d/onvifdevsearch.cpp $d/foreignsearchskeleton.cpp" ;;
    fuzz_onvif) echo "$d/onvifdevsearch.cpp $d/soapxmlhelper.cpp" ;;
    fuzz_upnp) echo "$d/upnprecvmsg.cpp $d/upnpsearch.cpp" ;;
    fuzz_http) echo "$d/httprespparser.cpp $d/dhdevicesearch.cpp $d/upnprecvmsg.cpp" ;;
    fuzz_xml) echo "$c/xmlhelper.cpp $c/xmlhelper_typed.cpp" ;;
    fuzz_text) echo "$c/textconvert.cpp $c/textutil.cpp $c/base64coder.cpp" ;;
  esac
}

targets=()
for src in "$here"/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  [ -n "$only" ] && [[ "$name" != *"$only"* ]] && continue
  targets+=("$name")
done

flags="-fprofile-instr-generate -fcoverage-mapping"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DDOVREL_BUILD_FUZZ=ON -DDOVREL_BUILD_BENCH=OFF \
  -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="$flags" >/dev/null
cmake --build "$build" -j 6 --target "${targets[@]}"

for name in "${targets[@]}"; do
  prof="$build/prof-$name"
  rm -rf "$prof"; mkdir -p "$prof"
  dirs=("$here/corpus/$name")
  [ -d "$from/fuzz-run/$name/corpus" ] && dirs+=("$from/fuzz-run/$name/corpus")
  LLVM_PROFILE_FILE="$prof/%p.profraw" "$build/fuzz/$name" -runs=0 "${dirs[@]}" >"$prof/replay.log" 2>&1 || {
    echo "coverage.sh: replay of $name failed (see $prof/replay.log)" >&2; exit 1; }
  llvm-profdata merge -sparse "$prof"/*.profraw -o "$prof/merged.profdata"
  echo
  echo "==== $name ($(grep -oE 'files found in [^ ]+' "$prof/replay.log" | wc -l) corpus folder(s), $(grep -oE '^#[0-9]+' "$prof/replay.log" | tail -1 | tr -d '#') inputs)"
  # shellcheck disable=SC2046
  (cd "$root" && llvm-cov report "$build/fuzz/$name" -instr-profile="$prof/merged.profdata" $(units "$name"))
done
