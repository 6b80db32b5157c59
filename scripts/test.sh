#!/usr/bin/env bash
# Builds everything and runs every test: the main build (warnings are errors) with unit and lab
# tests, an install into a temporary prefix with host programs built against it, an
# AddressSanitizer/UndefinedBehaviorSanitizer build with the unit tests, a ThreadSanitizer build
# with the threaded tests, and a bounded fuzzing run.
#   scripts/test.sh            everything
#   scripts/test.sh --quick    main build, its tests and the install check only
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
quick=0
[ "${1:-}" = "--quick" ] && quick=1
jobs=$(nproc)
# tests run at half the cores: threaded tests are not to be starved by their neighbours
test_jobs=$(( jobs > 1 ? jobs / 2 : 1 ))

"$root/scripts/install-deps.sh"

status=0
logs=$(mktemp -d)
step() { echo; echo "==== $*"; }
# runs ctest in a build folder, keeping its output for the closing count
run_ctest() {  # run_ctest NAME DIR [ctest args...]
  local name=$1 dir=$2; shift 2
  (cd "$dir" && "$@" 2>&1) | tee "$logs/$name.log"
  return "${PIPESTATUS[0]}"
}

build() {  # build DIR [cmake args...]
  local dir=$1; shift
  cmake -S "$root" -B "$dir" -G Ninja -DDOVREL_WERROR=ON "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

step "main build"
build "$root/build"
step "unit and lab tests"
run_ctest main "$root/build" ctest --output-on-failure -j "$test_jobs" || status=1
step "install into a temporary prefix, host programs through pkg-config and find_package"
"$root/tests/install/check.sh" "$root/build" || { echo "install check FAILED"; status=1; }

if [ $quick -eq 0 ]; then
  step "AddressSanitizer + UndefinedBehaviorSanitizer build, unit tests"
  build "$root/build-asan" -DDOVREL_SANITIZE=address,undefined -DDOVREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  run_ctest asan "$root/build-asan" env ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1 \
     ctest --output-on-failure -j "$test_jobs" -L unit || status=1

  step "ThreadSanitizer build, threaded tests"
  build "$root/build-tsan" -DDOVREL_SANITIZE=thread -DDOVREL_BUILD_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug
  # TSan needs the lower address-space randomisation that setarch -R gives.
  run_ctest tsan "$root/build-tsan" env TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1" \
     setarch "$(uname -m)" -R ctest --output-on-failure -j "$test_jobs" -L threads || status=1

  step "fuzzing (bounded): every target, ${DOVREL_FUZZ_SECONDS:-20} s each"
  "$root/fuzz/run.sh" --seconds "${DOVREL_FUZZ_SECONDS:-20}" --jobs "$test_jobs" --build "$root/build-fuzz" || status=1
fi

echo
# one closing count over every ctest run: passed, failed, skipped
passed=$(cat "$logs"/*.log | grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .* Passed' || true)
failed=$(cat "$logs"/*.log | grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*(\*\*\*|Failed|Timeout|Exception)' || true)
skipped=$(cat "$logs"/*.log | grep -cE '^ *[0-9]+/[0-9]+ Test +#[0-9]+: .*Skipped' || true)
rm -rf "$logs"
[ "$failed" -gt 0 ] && status=1
if [ $status -eq 0 ]; then echo "ALL TEST STAGES PASSED"; else echo "SOME TEST STAGE FAILED"; fi
echo "tests: $passed passed, $failed failed, $skipped skipped"
exit $status
