#!/bin/sh
# Shows RemoteVarlo at work without a board: a sample floppy image, the demo
# board on a pseudo-terminal, and remotevarlo connected to it with the floppy
# served. Without a display the same connection runs headless for a few
# seconds and the board's screen is printed as remotevarlo dumps it.
#   tools/demo-remotevarlo.sh BUILD_DIR
set -e
build_dir=${1:?usage: tools/demo-remotevarlo.sh BUILD_DIR}
cd "$(dirname "$0")/.."
for p in remotevarlo tools/demoboard/demoboard; do
  [ -x "$build_dir/$p" ] || { echo "no $build_dir/$p: build first (make build)" >&2; exit 1; }
done

# The sample floppy: FAT12, made by mkfs.fat and filled by mtools.
image=$(tools/demo.sh "$build_dir" --image-only)
work=$(mktemp -d)
board_pid=
cleanup() {
  [ -n "$board_pid" ] && kill "$board_pid" 2>/dev/null && wait "$board_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

"$build_dir/tools/demoboard/demoboard" --link "$work/board" >"$work/board.out" 2>"$work/board.err" &
board_pid=$!
tries=0
until [ -e "$work/board" ]; do
  tries=$((tries + 1))
  [ $tries -gt 100 ] && { echo "the demo board did not start:" >&2; cat "$work/board.err" >&2; exit 1; }
  sleep 0.05
done

echo "Demo board on $(readlink "$work/board"), serving the floppy image $image"
echo "Open the same image in Murbeck:  $build_dir/murbeck $image"
echo

if [ -n "$DISPLAY" ] || [ -n "$WAYLAND_DISPLAY" ]; then
  echo "RemoteVarlo's window is connected to the board: type in it, press F2 for a"
  echo "screen transfer, hold Ctrl+Alt and click Del to reboot the board."
  "$build_dir/remotevarlo" --port "$work/board" --floppy "$image" --connect
  exit 0
fi

echo "No display: RemoteVarlo runs headless for a few seconds; the board's screen as it dumps it:"
echo
"$build_dir/remotevarlo" --headless --port "$work/board" --floppy "$image" --screen-dump "$work/screen.txt" &
rv=$!
# Until the board has drawn its menu, at most 15 seconds.
tries=0
until grep -q "Ctrl+Alt+Del" "$work/screen.txt" 2>/dev/null; do
  tries=$((tries + 1))
  [ $tries -gt 150 ] && break
  sleep 0.1
done
sleep 0.5
kill -INT $rv
wait $rv || true
head -n 25 "$work/screen.txt" | sed 's/^/    /'
tail -n 1 "$work/screen.txt"
