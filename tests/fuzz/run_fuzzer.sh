#!/usr/bin/env bash
# Runs one fuzz target for CORVANE_FUZZ_SECONDS (default 60) on a scratch copy
# of its seed corpus, so the corpus in the repository never changes. Prints
# the number of executions; a finding fails the test and prints the input that
# reproduces it and the command that replays it.
# Usage: run_fuzzer.sh TARGET SEED_CORPUS SCRATCH_DIR [DICTIONARY...]
set -euo pipefail
target=$1 seeds=$2 scratch=$3
shift 3
seconds=${CORVANE_FUZZ_SECONDS:-60}
name=$(basename "$target")

rm -rf "$scratch"
mkdir -p "$scratch/corpus" "$scratch/findings"
cp -R "$seeds/." "$scratch/corpus/"
# libFuzzer takes one dictionary: the tokens of all that are named.
options=()
if [ $# -gt 0 ]; then
  cat "$@" >"$scratch/dict"
  options+=(-dict="$scratch/dict")
fi

export UBSAN_OPTIONS=print_stacktrace=1:${UBSAN_OPTIONS:-}
# Function names and lines in the reports.
symbolizer=/usr/lib/llvm-19/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer
status=0
# -timeout: an input that takes longer than 10 s is a finding (a hang).
"$target" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
  "${options[@]}" \
  -artifact_prefix="$scratch/findings/" "$scratch/corpus" >"$scratch/log" 2>&1 || status=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/log" | tail -n 1)
findings=("$scratch"/findings/*)
if [ "$status" -eq 0 ] && [ ! -e "${findings[0]}" ]; then
  echo "$name: ${executions:-?} executions in ${seconds} s, no finding" | tee "$scratch/summary"
  exit 0
fi

# The report without libFuzzer's progress lines.
grep -v -E '^#[0-9]+' "$scratch/log" | tail -n 150
if [ ! -e "${findings[0]}" ] && grep -q 'libFuzzer: run interrupted' "$scratch/log"; then
  echo "$name: stopped by a signal after ${executions:-?} executions, no finding"
  exit 1
fi
echo "$name: finding after ${executions:-?} executions (exit status $status)"
for finding in "${findings[@]}"; do
  [ -e "$finding" ] || continue
  echo "reproducer $finding ($(stat -c %s "$finding") bytes), as hex:"
  head -c 4096 "$finding" | od -An -tx1 -v
  echo "replay: $target $finding"
done
exit 1
