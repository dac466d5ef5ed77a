#!/usr/bin/env bash
# Builds the benchmarks (-DUPDATER_BENCH=ON, optimised) into build-bench and runs every
# bench/*_bench program in turn, then the whole-process benchmark (scripts/process_bench.py):
# the Updater against two `cp -r`, its system calls per copied file (strace), where its start-up
# goes and its peak memory as the files grow. Extra arguments go to each bench program (e.g.
# --benchmark_filter=). PROCESS_BENCH_ARGS adds arguments to the whole-process benchmark, e.g.
# "--updater before=/path/to/an/older/Updater" to measure an older build beside this one.
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-2}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BENCH=ON \
  -DUPDATER_TESTS=OFF >/dev/null

shopt -s nullglob
benches=(bench/*_bench.cpp)
targets=()
for src in "${benches[@]}"; do
  targets+=("$(basename "$src" .cpp)")
done
cmake --build build-bench -j "$jobs" --target "${targets[@]}" Updater demo_device

status=0
for name in "${targets[@]}"; do
  echo "== $name"
  "build-bench/bin/$name" "$@" || status=1
done

echo "== whole process: the Updater against two cp -r"
command -v strace >/dev/null || bash scripts/deps.sh
# shellcheck disable=SC2086
python3 scripts/process_bench.py ${PROCESS_BENCH_ARGS:-} --updater "this=build-bench/bin/Updater" \
  --demo-device build-bench/bin/demo_device || status=1
exit $status
