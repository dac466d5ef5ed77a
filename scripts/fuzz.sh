#!/usr/bin/env bash
# Runs every fuzz target of a build for a bounded time, each on a scratch copy of its seed
# corpus, and fails when any target finds a crash.   usage: scripts/fuzz.sh <builddir> [seconds]
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=${2:-60}
here=$(cd "$(dirname "$0")/../fuzz" && pwd)

status=0
for src in "$here"/*_fuzz.cpp; do
  name=$(basename "$src" .cpp)
  bin="$build/bin/$name"
  if [[ ! -x "$bin" ]]; then
    echo "fuzz: $name is not built in $build" >&2
    status=1
    continue
  fi
  scratch=$(mktemp -d)
  mkdir -p "$scratch/corpus" "$scratch/artifacts"
  if [[ -d "$here/corpus/$name" ]]; then cp -r "$here/corpus/$name/." "$scratch/corpus/"; fi
  echo "== $name (${seconds}s)"
  if "$bin" -max_total_time="$seconds" -print_final_stats=1 -timeout=30 \
      -artifact_prefix="$scratch/artifacts/" "$scratch/corpus" >"$scratch/log" 2>&1; then
    grep -E '^(stat::number_of_executed_units|stat::new_units_added|Done)' "$scratch/log" || true
    rm -rf "$scratch"
  else
    tail -n 60 "$scratch/log"
    echo "fuzz: $name failed; reproducer and log kept in $scratch" >&2
    status=1
  fi
done
exit $status
