#!/usr/bin/env bash
# Runs every fuzz target in BUILD for SECONDS from a copy of its seed corpus;
# fails on the first crash, leaving the crashing input in BUILD/fuzz-out.
set -euo pipefail
build=$(cd "$1" && pwd)
seconds=$2
here=$(cd "$(dirname "$0")" && pwd)
for target in "$build"/tests/fuzz/*_fuzz; do
  name=$(basename "$target" _fuzz)
  work="$build/fuzz-out/$name"
  mkdir -p "$work/corpus"
  cp -n "$here/corpus/$name"/* "$work/corpus/" 2>/dev/null || true
  echo "fuzz $name: ${seconds}s"
  (cd "$work" && "$target" -max_total_time="$seconds" -print_final_stats=1 corpus 2>"$work/log") || {
    tail -40 "$work/log"; exit 1; }
  grep -E 'stat::number_of_executed_units|stat::peak_rss_mb' "$work/log" | sed "s/^/  $name /"
  # The last status line: edges covered (cov), features (ft), executions per second.
  { grep -E '^#[0-9]+[[:space:]]+DONE' "$work/log" || true; } | tail -1 | sed "s/^/  $name /"
done
