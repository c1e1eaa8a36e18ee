#!/bin/bash
# Runs one fuzz target of a fuzz build tree and prints one line of figures:
# executions, coverage (edges), corpus size and crashes.
#   tools/fuzz.sh BUILD_DIR TARGET
# Environment:
#   FUZZ_SECONDS      how long to fuzz (default 60)
#   FUZZ_TIMEOUT      seconds one input may take (default 20; more on a busy
#                     machine, where a starved run is no finding)
#   FUZZ_SEEDS        the seed directory (default BUILD_DIR/tests/fuzz/seeds)
#   FUZZ_REGRESSIONS  inputs kept from earlier findings, each run once first
#                     (default tests/fuzz/regressions of the source tree)
#   FUZZ_CORPUS       a corpus directory kept between runs; without it the
#                     run works on a scratch copy of the seeds
# Exit status 1 when a regression input or the fuzzing found a fault.
set -uo pipefail
build=$(realpath "$1")
target=$2
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=${FUZZ_SECONDS:-60}
seeds=${FUZZ_SEEDS:-$build/tests/fuzz/seeds}
regressions=${FUZZ_REGRESSIONS:-$here/tests/fuzz/regressions}
binary=$build/tests/fuzz/fuzz_$target
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

case $target in
  fat) max_len=1048576 ;;
  *) max_len=65536 ;;
esac
common=(-max_len=$max_len -timeout="${FUZZ_TIMEOUT:-20}" -rss_limit_mb=2048 -print_final_stats=1)

failed=0
# Every kept input, once each.
if [ -d "$regressions/$target" ] && [ -n "$(ls -A "$regressions/$target")" ]; then
  if ! "$binary" "${common[@]}" "$regressions/$target"/* > "$work/regressions.log" 2>&1; then
    echo "fuzz_$target: a kept input fails again:" >&2
    tail -40 "$work/regressions.log" >&2
    failed=1
  fi
fi

corpus=${FUZZ_CORPUS:-$work/corpus}
mkdir -p "$corpus" "$work/artifacts"
[ -d "$seeds/$target" ] && cp -n "$seeds/$target"/* "$corpus"/ 2>/dev/null
"$binary" "${common[@]}" -max_total_time="$seconds" -artifact_prefix="$work/artifacts/" \
  "$corpus" > "$work/fuzz.log" 2>&1
status=$?

executions=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/fuzz.log" | tail -1)
edges=$(grep -o 'cov: [0-9]*' "$work/fuzz.log" | tail -1 | cut -d' ' -f2)
# Crashes, leaks, time-outs and memory blow-ups are findings; a slow input
# (slow-unit-*) is only reported.
crashes=$(find "$work/artifacts" -type f \( -name 'crash-*' -o -name 'leak-*' -o -name 'timeout-*' -o -name 'oom-*' \) | wc -l)
slow=$(find "$work/artifacts" -type f -name 'slow-unit-*' | wc -l)
printf 'fuzz_%-8s %6ss  executions %10s  edges %6s  corpus %6s  crashes %s  slow inputs %s\n' \
  "$target" "$seconds" "${executions:-0}" "${edges:-0}" "$(find "$corpus" -type f | wc -l)" "$crashes" "$slow"
if [ "$status" -ne 0 ] || [ "$crashes" -ne 0 ]; then
  tail -40 "$work/fuzz.log" >&2
  if [ -n "${FUZZ_ARTIFACTS:-}" ]; then mkdir -p "$FUZZ_ARTIFACTS" && cp "$work/artifacts"/* "$FUZZ_ARTIFACTS"/ 2>/dev/null; fi
  failed=1
fi
exit $failed
