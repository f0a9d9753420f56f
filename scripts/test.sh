#!/usr/bin/env bash
# Installs what is needed, then builds and runs every test twice: under
# AddressSanitizer with UndefinedBehaviorSanitizer and LeakSanitizer, and
# under ThreadSanitizer. Runs every benchmark once at tiny sizes from the
# first build, to show that each still runs (their figures mean nothing
# there). Then fuzzes the parsers of outside input for a bounded time each
# (FUZZ_SECONDS, 30 by default).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh bench

jobs=${JOBS:-$(nproc)}
# Line tables are all a sanitizer's report needs, and -O1 builds in half the
# time of -O2 while keeping the reports' stacks readable.
build_flags=(-G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1 -DNDEBUG")
run_suite() {
  local dir=$1 sanitize=$2
  shift 2
  cmake -S . -B "$dir" "${build_flags[@]}" -DSTRANDWAY_SANITIZE="$sanitize" "$@" >/dev/null
  ninja -C "$dir" -j"$jobs"
  ctest --test-dir "$dir" --output-on-failure -j"$jobs" --timeout 300
}

# Builds the libFuzzer targets with clang, then runs each from its seed
# corpus (fuzz/corpus/<name>) and the corpus grown by earlier runs, two at a
# time: each runs for a set time, so the pairs halve the wait. A crash, a
# sanitizer report, an input that runs longer than 10 s or a memory use
# beyond 2 GB fails the run; the input is kept in the build folder.
fuzz_dir=build/fuzz
build_fuzz() {
  cmake -S . -B "$fuzz_dir" "${build_flags[@]}" -DCMAKE_CXX_COMPILER=clang++ \
    -DSTRANDWAY_FUZZ=ON -DSTRANDWAY_TESTS=OFF >/dev/null
  ninja -C "$fuzz_dir" -j"$jobs" "${@/%/_fuzz}"
  mkdir -p "$fuzz_dir/artifacts"
}
run_fuzz() {
  local name=$1 dir=$fuzz_dir
  mkdir -p "$dir/corpus/$name"
  local log="$dir/${name}_fuzz.log"
  if ! "$dir/fuzz/${name}_fuzz" "$dir/corpus/$name" "fuzz/corpus/$name" -dict="fuzz/$name.dict" \
    -max_total_time="${FUZZ_SECONDS:-30}" -timeout=10 -rss_limit_mb=2048 -close_fd_mask=3 \
    -artifact_prefix="$dir/artifacts/${name}-" -print_final_stats=1 >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "Fuzzing $name failed: the full log is $log, the input in $dir/artifacts" >&2
    return 1
  fi
  echo "Fuzzed $name for ${FUZZ_SECONDS:-30} s: $(grep -m1 'DONE' "$log" || true)"
}
fuzz_all() {
  build_fuzz "$@"
  local failed=0
  while [ $# -gt 0 ]; do
    run_fuzz "$1" &
    local first=$!
    if [ $# -gt 1 ]; then
      run_fuzz "$2" || failed=1
      shift
    fi
    wait "$first" || failed=1
    shift
  done
  return $failed
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/tests/tsan.supp"
run_suite build/asan "address,undefined"
BENCH_BUILD=build/asan bench/run-all --smoke
# The benchmarks ran from the first build; this one builds the tests only.
run_suite build/tsan "thread" -DSTRANDWAY_BENCH=OFF
fuzz_all resolver_output playlist mpd rpc_router record config base64 caller_path
echo "All tests passed."
