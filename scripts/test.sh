#!/usr/bin/env bash
# Sets up and runs every test: a normal build, an AddressSanitizer + UndefinedBehaviorSanitizer
# build, a ThreadSanitizer build of the threaded suites, and each fuzz target for a bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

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
    for _ in $(seq 50); do xdpyinfo -display "$DISPLAY" >/dev/null 2>&1 && break; sleep 0.1; done
  fi
fi

build() {  # dir, then extra cmake arguments
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=$werror "$@" >/dev/null
  cmake --build "$dir" -j "$jobs"
}

echo "== formatting"
git ls-files '*.cpp' '*.h' | xargs clang-format --dry-run --Werror

echo "== normal build"
build build
ctest --test-dir build --output-on-failure -j "$jobs"

echo "== AddressSanitizer + UndefinedBehaviorSanitizer"
build build-asan -DUPDATER_SANITIZE=address,undefined
ctest --test-dir build-asan --output-on-failure -j "$jobs"

echo "== ThreadSanitizer (threaded suites)"
build build-tsan -DUPDATER_SANITIZE=thread
ctest --test-dir build-tsan --output-on-failure -j "$jobs" -L 'platform|log|patch|app'

if [[ -d fuzz ]] && ls fuzz/*.cpp >/dev/null 2>&1; then
  echo "== fuzzing (clang, libFuzzer, ASan + UBSan)"
  CC=clang CXX=clang++ build build-fuzz -DUPDATER_FUZZ=ON -DUPDATER_TESTS=OFF \
    -DUPDATER_SANITIZE=address,undefined
  bash scripts/fuzz.sh build-fuzz "${FUZZ_SECONDS:-60}"
fi
