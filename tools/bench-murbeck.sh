#!/bin/bash
# Times murbeck against mtools on the same work, side by side in one run
# (hyperfine, no shell between), and prints the median of each and the ratio
# murbeck/mtools.
#   tools/bench-murbeck.sh [BUILD_DIR] [RUNS] [BIG_RUNS]
# BIG_RUNS (default 10) is the number of runs of the cases of thousands of files.
set -euo pipefail
build=${1:-build/release}
runs=${2:-30}
bigRuns=${3:-10}
tools=$(realpath "$(dirname "$0")")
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

# 3000 small files in one FAT32 directory, and their paths on the image.
mkdir files
for ((i = 0; i < 3000; i++)); do printf 'file %d\n' "$i" > "files/$(printf 'F%07d.TXT' "$i")"; done
mkfs.fat -C -F 32 empty32.img 65536 >/dev/null
mmd -i empty32.img ::MANY
cp empty32.img dir3000.img
mcopy -i dir3000.img files/* ::MANY/
hostFiles=$(printf 'files/%s ' $(ls files))
imagePaths=$(printf 'MANY/%s ' $(ls files))

# Directories whose chain covers the whole volume (a damaged image).
mkfs.fat -C -F 12 whole12.img 1440 >/dev/null
perl "$tools/whole-volume-dir.pl" whole12.img
mkfs.fat -C -F 16 -s 1 whole16.img 16384 >/dev/null
perl "$tools/whole-volume-dir.pl" whole16.img

# compare LABEL PREPARE OURS THEIRS: one line with both medians and the ratio.
compare() {
  local label=$1 prepare=$2 ours=$3 theirs=$4 n=${5:-$runs}
  hyperfine -N --style none --warmup "$(( n < 3 ? 1 : 3 ))" --runs "$n" --prepare "$prepare" \
    --export-json times.json "$ours" "$theirs" >/dev/null 2>&1
  jq -r --arg name "$label" '
    [.results[].median * 1000] as [$m, $t]
    | "\($name)|\($m)|\($t)|\($m / $t)"' times.json |
    awk -F'|' '{ printf "%-40s %10.2f ms %10.2f ms %7.2f\n", $1, $2, $3, $4 }'
}

printf '%-40s %13s %13s %7s\n' "operation (median of $runs/$bigRuns runs)" murbeck mtools ratio
compare "add a 1 MiB file to a 1.44 MB image" "cp template.img a.img" \
  "$murbeck add -o a.img / big.bin" "mcopy -o -i a.img big.bin ::BIG.BIN"
compare "copy the 1 MiB file out" "rm -f copy.bin" \
  "$murbeck get -o out.img BIG.BIN copy.bin" "mcopy -o -i out.img ::BIG.BIN copy.bin"
compare "write the 1 MiB file to standard output" "true" \
  "$murbeck cat out.img BIG.BIN" "mtype -i out.img ::BIG.BIN"
compare "list a 500-entry directory (FAT16)" "true" \
  "$murbeck ls dir500.img MANY" "mdir -i dir500.img ::MANY"
compare "add 3000 files in one command (FAT32)" "cp empty32.img a32.img" \
  "$murbeck add -o a32.img MANY $hostFiles" "mcopy -o -i a32.img $hostFiles ::MANY/" "$bigRuns"
compare "list a 3000-entry directory (FAT32)" "true" \
  "$murbeck ls dir3000.img MANY" "mdir -i dir3000.img ::MANY" "$bigRuns"
compare "long listing, 3000 entries and free space" "true" \
  "$murbeck ls -l dir3000.img MANY" "mdir -i dir3000.img ::MANY" "$bigRuns"
compare "copy 3000 files out" "sh -c 'rm -rf out && mkdir out'" \
  "$murbeck get -o dir3000.img $imagePaths out" "mcopy -o -i dir3000.img ::MANY/* out/" "$bigRuns"
compare "delete 3000 files (a wildcard)" "cp dir3000.img d.img" \
  "$murbeck rm d.img 'MANY/*'" "mdel -i d.img ::MANY/*" "$bigRuns"
compare "delete 3000 files, each path named" "cp dir3000.img d.img" \
  "$murbeck rm d.img $imagePaths" "mdel -i d.img ::MANY/*" "$bigRuns"
compare "list a whole-volume directory (1.44 MB)" "true" \
  "$murbeck ls whole12.img BIG" "mdir -i whole12.img ::BIG" "$bigRuns"
compare "list a whole-volume directory (16 MB)" "true" \
  "$murbeck ls whole16.img BIG" "mdir -i whole16.img ::BIG" "$bigRuns"
# The check against fsck.fat -n (in the mtools column) on the 16 MB FAT16 image.
compare "check a 16 MB image (fsck.fat -n)" "true" \
  "$murbeck check dir500.img" "fsck.fat -n dir500.img"

# The window's listing of the 3000-entry directory (target: under 50 ms).
if [ -x "$(dirname "$murbeck")/tools/bench-murbeck-window/bench-murbeck-window" ]; then
  QT_QPA_PLATFORM=offscreen "$(dirname "$murbeck")/tools/bench-murbeck-window/bench-murbeck-window" dir3000.img MANY 30
fi
