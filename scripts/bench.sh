#!/usr/bin/env bash
# Builds the benchmarks (-DUPDATER_BENCH=ON, optimised) into build-bench and runs every
# bench/*_bench program in turn. Extra arguments go to each program (e.g. --benchmark_filter=).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${JOBS:-2}
cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DUPDATER_BENCH=ON \
  -DUPDATER_TESTS=OFF >/dev/null

shopt -s nullglob
benches=(bench/*_bench.cpp)
if ((${#benches[@]} == 0)); then
  echo "no benchmarks in bench/"
  exit 0
fi
targets=()
for src in "${benches[@]}"; do
  targets+=("$(basename "$src" .cpp)")
done
cmake --build build-bench -j "$jobs" --target "${targets[@]}"

status=0
for name in "${targets[@]}"; do
  echo "== $name"
  "build-bench/bin/$name" "$@" || status=1
done
exit $status
