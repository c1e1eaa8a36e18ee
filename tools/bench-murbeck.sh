#!/bin/bash
# Times murbeck against mtools on the same work, side by side in one run, and
# prints the median of each and the ratio murbeck/mtools.
#   tools/bench-murbeck.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build/release}
runs=${2:-21}
murbeck=$(realpath "$build/murbeck")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
cd "$work"

# Median wall time in microseconds of running "$@" $runs times; PREP (a
# shell snippet) runs before each timed run and is not timed.
median_us() {
  local prep=$1; shift
  local times=()
  for ((i = 0; i < runs; i++)); do
    eval "$prep"
    local t0 t1
    t0=$(date +%s%N)
    "$@" >/dev/null 2>&1
    t1=$(date +%s%N)
    times+=($(((t1 - t0) / 1000)))
  done
  printf '%s\n' "${times[@]}" | sort -n | sed -n "$(((runs + 1) / 2))p"
}

row() {
  local what=$1 ours=$2 theirs=$3
  printf '%-44s %10.2f ms %10.2f ms %8.2f\n' "$what" "$(echo "$ours / 1000" | bc -l)" \
    "$(echo "$theirs / 1000" | bc -l)" "$(echo "$ours / $theirs" | bc -l)"
}

head -c 1048576 /dev/urandom > big.bin
mkfs.fat -C -F 12 template.img 1440 >/dev/null
mkfs.fat -C -F 16 -s 1 dir500.img 16384 >/dev/null
mmd -i dir500.img ::MANY
touch small.txt
for ((i = 0; i < 500; i++)); do printf 'F%07d.TXT\n' "$i"; done > names.txt
# One mcopy call for all 500 names keeps the set-up short.
args=()
while read -r n; do cp small.txt "$n"; args+=("$n"); done < names.txt
mcopy -i dir500.img "${args[@]}" ::MANY/
rm -f F*.TXT

printf '%-44s %13s %13s %8s\n' "operation (median of $runs runs)" murbeck mtools ratio
a=$(median_us 'cp template.img a.img' "$murbeck" add -o a.img / big.bin)
b=$(median_us 'cp template.img b.img' mcopy -o -i b.img big.bin ::BIG.BIN)
row "add a 1 MiB file to a 1.44 MB image" "$a" "$b"
cp template.img c.img && "$murbeck" add c.img / big.bin
a=$(median_us 'rm -f out1' "$murbeck" get -o c.img BIG.BIN out1)
b=$(median_us 'rm -f out2' mcopy -o -i c.img ::BIG.BIN out2)
row "copy the 1 MiB file out" "$a" "$b"
a=$(median_us ':' "$murbeck" ls dir500.img MANY)
b=$(median_us ':' mdir -i dir500.img ::MANY)
row "list a 500-entry directory (FAT16)" "$a" "$b"
