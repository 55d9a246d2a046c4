#!/usr/bin/env bash
# tools/check-layers keeps the layers of src/: the tree as it stands passes,
# and each kind of include that breaks them, planted in a scratch copy of
# src/, fails the check and is named by file and line.
#   tests/layers_test.sh ROOT
set -uo pipefail
root=$1
check=$root/tools/check-layers
scratch=$(mktemp -d "${TMPDIR:-/tmp}/layers-test.XXXXXX")
trap 'rm -rf "$scratch"' EXIT
failed=0

if ! output=$(bash "$check" "$root/src" 2>&1); then
  echo "FAIL: the tree as it stands: $output"
  failed=1
fi

# $1: what is planted; $2: the file of src/ it goes into (made if missing);
# $3: the line appended; $4: what the check must say.
plant() {
  rm -rf "$scratch/src"
  cp -r "$root/src" "$scratch/src"
  mkdir -p "$(dirname "$scratch/src/$2")"
  printf '%s\n' "$3" >>"$scratch/src/$2"
  local output status
  output=$(bash "$check" "$scratch/src" 2>&1)
  status=$?
  if ((status == 1)) && grep -qF -- "$4" <<<"$output"; then
    echo "ok: $1"
  else
    echo "FAIL: $1: exit $status, and no '$4' in:"
    echo "$output"
    failed=1
  fi
}

lines=$(wc -l <"$root/src/records/cycle_log.cc")
plant "the records include plan mode" records/cycle_log.cc '#include "plan/plan_session.h"' \
  "src/records/cycle_log.cc:$((lines + 1)): includes plan/plan_session.h: plan is above records"
plant "common includes the entry" common/text.h '#include "runtime/startup.h"' \
  "includes runtime/startup.h: runtime is above common"
plant "the report program includes the cycle" report/page_text.h '#include "cycle/step_record.h"' \
  "includes cycle/step_record.h; report reaches only common and records"
plant "a record reaches a console class through a header below it" cycle/step_record.h \
  '#include "console/screen.h"' \
  "src/records/log_lines.h: reaches the console class of console/screen.h (records/log_lines.h -> cycle/step_record.h -> console/screen.h)"
plant "a folder that is no layer" extra/thing.cc '' "src/extra: a folder that is no layer"

exit $failed
