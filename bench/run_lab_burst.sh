#!/usr/bin/env bash
# Builds the lab burst tool and runs it (as root): simulated devices answering one search on two
# adapters, first 1000 (500 per bridge), then 2000 (1000 per bridge), three search cycles each
# (the first cycle, then two cycles of repeat answers and what ageing makes of any lost ones).
#   bench/run_lab_burst.sh                 both runs
#   bench/run_lab_burst.sh ARGS...         one run with these lab_burst arguments
#                                          (--per-bridge N --spread-ms MS --cycles C --quiet-ms MS)
# The build folder is $DOVREL_BENCH_BUILD (default: build-bench in the source tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DOVREL_BENCH_BUILD:-$root/build-bench}
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DDOVREL_BUILD_BENCH=ON >/dev/null
cmake --build "$build" --target lab_burst
if [ "$(id -u)" -ne 0 ]; then
  echo "run_lab_burst: skipped: the lab burst needs root to create network namespaces"
  exit 0
fi
if [ $# -gt 0 ]; then
  exec "$build/bench/lab_burst" "$@"
fi
"$build/bench/lab_burst" --per-bridge 500 --spread-ms 200 --cycles 3
echo
"$build/bench/lab_burst" --per-bridge 1000 --spread-ms 200 --cycles 3
