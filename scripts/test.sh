#!/usr/bin/env bash
# Sets up and runs every test: the formatting and the platform's rooms (scripts/check-rooms.py),
# a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer build, a ThreadSanitizer build
# of the threaded suites, the Win32 oracle (scripts/oracle.sh), and each fuzz target for a
# bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
bash scripts/sarif-schema.sh

jobs=$(nproc)
werror=ON
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
# The system's audio and D-Bus libraries keep allocations for the life of the process.
export LSAN_OPTIONS=suppressions=$PWD/tests/support/lsan.supp:print_suppressions=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1

# The end-to-end tests want an X server; start Xvfb unless one is given.
if [[ -z "${DISPLAY:-}" ]]; then
  export DISPLAY=:97
  if ! xdpyinfo -display "$DISPLAY" >/dev/null 2>&1; then
    Xvfb "$DISPLAY" -screen 0 1024x768x24 -nolisten tcp -noreset >/dev/null 2>&1 &
    xvfb_pid=$!
    trap 'kill $xvfb_pid 2>/dev/null || true' EXIT
    # A busy machine may take a while to bring it up: wait for it, not for a time.
    for _ in $(seq 600); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
    # Without it every real-window test would skip and the run would look green.
    if ! xdpyinfo -display "$DISPLAY" >/dev/null 2>&1; then
      echo "Xvfb did not answer on $DISPLAY within 60 s: the real-window tests cannot run" >&2
      exit 1
    fi
  fi
fi

# Runs the tests of a build. When some fail, they run once more, one at a time, and the end of
# the log names each with the last lines it printed, so that the cause shows at the log's end.
run_tests() {  # dir, then extra ctest arguments
  local dir=$1; shift
  if ctest --test-dir "$dir" --output-on-failure -j "$jobs" "$@"; then return 0; fi
  cp "$dir/Testing/Temporary/LastTestsFailed.log" "$dir/failed.log" 2>/dev/null || true
  echo "== failed in $dir; once more, one at a time:"
  if ctest --test-dir "$dir" --rerun-failed --output-on-failure -j 1 >"$dir/rerun.log" 2>&1; then
    echo "(they passed alone: they fail under load)"
  fi
  tail -n 150 "$dir/rerun.log"
  echo "== failed in $dir:"
  cat "$dir/failed.log" 2>/dev/null || true
  return 1
}

# Line tables are all a failure's stack needs, and full debug information doubles the compile
# time of the test files. The sanitizer builds use -O1, as their authors advise: nearly the
# speed of -O2 at half its compile time.
build() {  # dir, optimisation, extra cmake arguments [-- the targets, when not all]
  local dir=$1 opt=$2; shift 2
  local args=() targets=()
  while (($#)) && [[ $1 != -- ]]; do args+=("$1"); shift; done
  (($#)) && shift && targets=(--target "$@")
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=$werror \
    "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=$opt -g1 -DNDEBUG" \
    "-DCMAKE_C_FLAGS_RELWITHDEBINFO=$opt -g1 -DNDEBUG" "${args[@]}" >/dev/null
  cmake --build "$dir" -j "$jobs" "${targets[@]}"
}

echo "== formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "== rooms of the platform layer (the README's table)"
python3 scripts/check-rooms.py

echo "== normal build"
build build -O2
run_tests build

echo "== Win32 oracle: the call cases and the update run against Win32 under Wine"
bash scripts/oracle.sh build

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -O1 -DUPDATER_SANITIZE=address,undefined
run_tests build-asan

echo "== ThreadSanitizer (threaded suites)"
# Only the suites with threads of their own, and what they start.
build build-tsan -O1 -DUPDATER_SANITIZE=thread \
  -- platform_tests platform_overlay_tests log_tests patch_tests app_tests
run_tests build-tsan -L 'platform|log|patch|app'

if [[ -d fuzz ]] && ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzzing (clang, libFuzzer, ASan + UBSan)"
  CC=clang CXX=clang++ build build-fuzz -O2 -DUPDATER_FUZZ=ON -DUPDATER_TESTS=OFF \
    -DUPDATER_SANITIZE=address,undefined
  bash scripts/fuzz.sh build-fuzz "${FUZZ_SECONDS:-30}"
fi
