#!/usr/bin/env bash
# Fuzzes one libFuzzer target for a fixed time, starting from its seeds:
#   run_fuzzer.sh <fuzzer> <seconds> <work dir> <seed corpus> [libFuzzer options...]
# New inputs go to <work dir>/corpus, never into the seeds. A crash, a leak or
# a time-out fails the test, and the input that caused it is printed (as hex)
# so that the log alone is enough to reproduce it.
set -uo pipefail
fuzzer="$1" seconds="$2" work="$3" seeds="$4"
shift 4
rm -rf "$work"
mkdir -p "$work/corpus" "$work/artifacts"
"$fuzzer" -max_total_time="$seconds" -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$@" \
  "$work/corpus" "$seeds" >"$work/log" 2>&1
status=$?
found=0
for input in "$work"/artifacts/*; do
  [ -e "$input" ] || continue
  found=1
  echo "== input that failed: $input ($(stat -c %s "$input") bytes)"
  od -A d -t x1z -v "$input" | head -n 64
done >"$work/inputs"
if [ "$status" -ne 0 ] || [ "$found" -ne 0 ]; then
  echo "== the fuzzer's report (last 200 lines of $work/log)"
  tail -n 200 "$work/log"
  cat "$work/inputs"
  echo "== the fuzzer failed (status $status)"
  exit 1
fi
tail -n 25 "$work/log"
