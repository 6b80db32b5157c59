#!/usr/bin/env bash
# Builds the fuzz targets (clang, AddressSanitizer + UndefinedBehaviorSanitizer + libFuzzer) and
# runs each one for a bounded time, at most J targets at once, each with W fuzzing processes that
# share its corpus. Prints one line per target: executions, executions per second (per process),
# coverage (libFuzzer's edge count) and the finding with its reproducer, if any. A crash, a
# sanitizer report, a leak, a time-out or an out-of-memory stop fails the run (exit status 1).
#
#   fuzz/run.sh [--seconds N] [--jobs J] [--workers SPEC] [--build DIR] [--only NAME] [--keep]
#
#   --seconds N     fuzzing time of each target (default 60)
#   --jobs J        targets fuzzed at the same time (default: half the cores)
#   --workers SPEC  fuzzing processes per target: a number for every target, or
#                   NAME=W[,NAME=W...] for some (the others 1); default 1
#   --build DIR   build folder (default build-fuzz in the tree)
#   --only NAME   only the targets whose name contains NAME
#   --keep        keep the corpus that the run grew (default: each run starts from the seeds)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)

seconds=60
jobs=$(( $(nproc) > 1 ? $(nproc) / 2 : 1 ))
workers=1
build="$root/build-fuzz"
only=""
keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    --workers) workers=$2; shift 2 ;;
    --build) build=$2; shift 2 ;;
    --only) only=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    -h|--help) sed -n '2,18p' "$0"; exit 0 ;;
    *) echo "run.sh: unknown argument $1" >&2; exit 2 ;;
  esac
done
[ "$jobs" -ge 1 ] && [ "$seconds" -ge 1 ] || { echo "run.sh: bad numbers" >&2; exit 2; }

# Processes of one target.
workers_of() {
  local item
  if [[ "$workers" =~ ^[0-9]+$ ]]; then echo "$workers"; return; fi
  IFS=, read -ra items <<<"$workers"
  for item in "${items[@]}"; do
    [ "${item%%=*}" = "$1" ] && { echo "${item#*=}"; return; }
  done
  echo 1
}

targets=()
for src in "$here"/fuzz_*.cpp; do
  name=$(basename "$src" .cpp)
  [ -n "$only" ] && [[ "$name" != *"$only"* ]] && continue
  targets+=("$name")
done
[ ${#targets[@]} -gt 0 ] || { echo "run.sh: no target" >&2; exit 2; }

echo "==== building ${#targets[@]} fuzz targets in $build"
cmake -S "$root" -B "$build" -G Ninja -DDOVREL_WERROR=ON \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DDOVREL_BUILD_FUZZ=ON -DDOVREL_BUILD_BENCH=OFF -DDOVREL_SANITIZE=address,undefined >/dev/null
cmake --build "$build" -j "$jobs" --target "${targets[@]}"

out="$build/fuzz-run"
mkdir -p "$out"

# Largest input of each target: an answer or document of a device, or a few datagrams.
max_len() {
  case "$1" in
    fuzz_dovrel) echo 512 ;;
    fuzz_foreign) echo 9000 ;;
    fuzz_upnp) echo 8192 ;;
    fuzz_http) echo 4096 ;;
    fuzz_onvif) echo 4096 ;;
    fuzz_xml) echo 2048 ;;
    *) echo 4096 ;;
  esac
}

# Runs one target: W processes on one corpus, each for the whole time.
run_target() {
  local name=$1 dir="$out/$1"
  [ $keep -eq 1 ] || rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/artifacts"
  rm -f "$dir"/worker-*.log "$dir"/worker-*.rc
  local w pids=() n
  n=$(workers_of "$name")
  for ((w = 0; w < n; ++w)); do
    (
      set +e
      ASAN_OPTIONS="detect_leaks=1:handle_abort=1:quarantine_size_mb=64" \
      UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1" \
        "$build/fuzz/$name" "$dir/corpus" "$here/corpus/$name" \
          -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=2048 \
          -max_len="$(max_len "$name")" -print_final_stats=1 \
          -artifact_prefix="$dir/artifacts/" >"$dir/worker-$w.log" 2>&1
      echo $? >"$dir/worker-$w.rc"
    ) &
    pids+=($!)
  done
  wait "${pids[@]}"
}

echo "==== fuzzing ${#targets[@]} targets for $seconds s each, $jobs at once, processes per target: $workers"
running=0
for name in "${targets[@]}"; do
  run_target "$name" &
  running=$((running + 1))
  if [ $running -ge "$jobs" ]; then
    wait -n || true
    running=$((running - 1))
  fi
done
wait || true

# The table.
status=0
printf '\n%-14s %8s %14s %12s %10s  %s\n' target processes executions "exec/s/proc" "cov(edges)" finding
for name in "${targets[@]}"; do
  dir="$out/$name"
  n_workers=$(workers_of "$name")
  execs=0 cov=0 rate_sum=0 finding="" secs_run=0
  for log in "$dir"/worker-*.log; do
    w=${log##*/worker-}; w=${w%.log}
    rc=$(cat "$dir/worker-$w.rc" 2>/dev/null || echo 255)
    # final stats: "stat::number_of_executed_units: N", "stat::average_exec_per_sec: R"
    n=$(grep -E '^stat::number_of_executed_units:' "$log" | tail -1 | awk '{print $2}' || true)
    r=$(grep -E '^stat::average_exec_per_sec:' "$log" | tail -1 | awk '{print $2}' || true)
    c=$(grep -oE '^#[0-9]+.*cov: [0-9]+' "$log" | tail -1 | grep -oE 'cov: [0-9]+' | awk '{print $2}' || true)
    # a run that stopped early has no final stats: its last status line
    [ -z "$n" ] && n=$(grep -oE '^#[0-9]+' "$log" | tail -1 | tr -d '#' || true)
    execs=$((execs + ${n:-0}))
    rate_sum=$((rate_sum + ${r:-0}))
    [ "${c:-0}" -gt "$cov" ] && cov=${c:-0}
    if [ "$rc" != 0 ]; then
      status=1
      kind=$(grep -oE 'SUMMARY: [A-Za-z]+: [^ ]+|runtime error: .*|fuzz check failed: .*|ERROR: libFuzzer: [a-z-]+' "$log" | head -1 || true)
      [ -z "$kind" ] && kind="exit status $rc"
      repro=$(grep -oE 'Test unit written to [^ ]+' "$log" | head -1 | sed 's/Test unit written to //' || true)
      finding="${finding:+$finding; }$kind${repro:+ -> $repro} (log $log)"
    fi
  done
  printf '%-14s %8d %14d %12d %10d  %s\n' "$name" "$n_workers" "$execs" "$((rate_sum / n_workers))" "$cov" "${finding:-none}"
done
echo
if [ $status -eq 0 ]; then echo "FUZZING PASSED: no finding"; else echo "FUZZING FAILED: see the findings above"; fi
exit $status
