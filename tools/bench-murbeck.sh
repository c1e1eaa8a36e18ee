#!/bin/bash
# Times murbeck against mtools on the same work, side by side in one run
# (hyperfine, no shell between), and prints the median of each and the ratio
# murbeck/mtools.
#   tools/bench-murbeck.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build/release}
runs=${2:-30}
murbeck=$(realpath "$build/murbeck")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
cd "$work"

head -c 1048576 /dev/urandom > big.bin
mkfs.fat -C -F 12 template.img 1440 >/dev/null
mkfs.fat -C -F 16 -s 1 dir500.img 16384 >/dev/null
mmd -i dir500.img ::MANY
mkdir many
for ((i = 0; i < 500; i++)); do : > "many/$(printf 'F%07d.TXT' "$i")"; done
mcopy -i dir500.img many/* ::MANY/
cp template.img out.img && "$murbeck" add out.img / big.bin

# compare LABEL PREPARE OURS THEIRS: one line with both medians and the ratio.
compare() {
  local label=$1 prepare=$2 ours=$3 theirs=$4
  hyperfine -N --style none --warmup 3 --runs "$runs" --prepare "$prepare" \
    --export-json times.json "$ours" "$theirs" >/dev/null 2>&1
  jq -r --arg name "$label" '
    [.results[].median * 1000] as [$m, $t]
    | "\($name)|\($m)|\($t)|\($m / $t)"' times.json |
    awk -F'|' '{ printf "%-40s %10.2f ms %10.2f ms %7.2f\n", $1, $2, $3, $4 }'
}

printf '%-40s %13s %13s %7s\n' "operation (median of $runs runs)" murbeck mtools ratio
compare "add a 1 MiB file to a 1.44 MB image" "cp template.img a.img" \
  "$murbeck add -o a.img / big.bin" "mcopy -o -i a.img big.bin ::BIG.BIN"
compare "copy the 1 MiB file out" "rm -f copy.bin" \
  "$murbeck get -o out.img BIG.BIN copy.bin" "mcopy -o -i out.img ::BIG.BIN copy.bin"
compare "list a 500-entry directory (FAT16)" "true" \
  "$murbeck ls dir500.img MANY" "mdir -i dir500.img ::MANY"
