#!/bin/sh
# Shows murbeck at work on a sample floppy image.
#   tools/demo.sh BUILD_DIR               make the image, open the window on it
#   tools/demo.sh BUILD_DIR --image-only  make the image, print its path
# The image is FAT12, 1.44 MB, made with mkfs.fat and filled with mtools: a
# README.TXT, a DOCS directory holding a file, and a file with a long name.
set -e
build_dir=${1:?usage: tools/demo.sh BUILD_DIR [--image-only]}
murbeck="$build_dir/murbeck"
sample_dir="$build_dir/sample"
image="$sample_dir/murbeck-sample.img"

mkdir -p "$sample_dir/files"
rm -f "$image"
mkfs.fat -C -n MURBECK -i 12345678 "$image" 1440 >/dev/null
files="$sample_dir/files"
printf 'Murbeck sample image.\r\nThe files here were put on it by mtools.\r\n' >"$files/README.TXT"
printf 'Notes kept in a subdirectory.\r\n' >"$files/NOTES.TXT"
seq 1 400 >"$files/Long file name.txt"
head -c 1300 /dev/zero | tr '\0' 'x' >"$files/DATA.BIN"
export MTOOLS_SKIP_CHECK=1
mcopy -i "$image" "$files/README.TXT" ::README.TXT
mmd -i "$image" ::DOCS
mcopy -i "$image" "$files/NOTES.TXT" ::DOCS/NOTES.TXT
mcopy -i "$image" "$files/Long file name.txt" "::Long file name.txt"
mcopy -i "$image" "$files/DATA.BIN" ::DATA.BIN

if [ "$2" = "--image-only" ]; then
  echo "$image"
  exit 0
fi
if [ -z "$DISPLAY" ] && [ -z "$WAYLAND_DISPLAY" ]; then
  echo "No display: the murbeck window needs one (set DISPLAY). The image as the command line shows it:"
  echo
  "$murbeck" info "$image"
  echo
  "$murbeck" ls "$image"
  exit 0
fi
exec "$murbeck" "$image"
