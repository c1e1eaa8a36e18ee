#!/bin/bash
# Reads a whole 1.44 MB floppy image through RemoteVarlo's floppy server over
# a pseudo-terminal and prints the wall time, the wire time at 115200 baud,
# the host's share of it and the host's turnaround (median, p99).
#   tools/bench-disk.sh [BUILD_DIR]
set -euo pipefail
build=${1:-build/release}
bench=$(realpath "$build/tools/bench-disk/bench-disk")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1
cd "$work"

# A full floppy: a FAT12 volume whose free space holds one file of random bytes.
mkfs.fat -C -F 12 floppy.img 1440 >/dev/null
head -c 1400000 /dev/urandom > fill.bin
mcopy -i floppy.img fill.bin ::FILL.BIN
"$bench" floppy.img
