#!/bin/sh
# Renews docs/remotevarlo.png: remotevarlo's window connected to the demo
# board with the sample floppy served, shot under Xvfb once the window shows
# what the board drew.
#   tools/screenshot-remotevarlo.sh [BUILD_DIR]   (default build/release)
set -e
cd "$(dirname "$0")/.."

if [ "$SCREENSHOT_INNER" = 1 ]; then
  build_dir=$2 image=$3 work=$4
  title="Remote console Varlo $("$build_dir/remotevarlo" --version | sed 's/^remotevarlo //')"
  "$build_dir/tools/demoboard/demoboard" --link "$work/board" --dump "$work/board.txt" 2>"$work/board.err" >/dev/null &
  board=$!
  until [ -e "$work/board" ]; do sleep 0.05; done
  XDG_CONFIG_HOME="$work/config" "$build_dir/remotevarlo" --port "$work/board" --floppy "$image" --connect --screen-dump "$work/host.txt" &
  pid=$!
  tries=0
  until grep -q "Ctrl+Alt+Del" "$work/board.txt" 2>/dev/null && cmp -s "$work/board.txt" "$work/host.txt"; do
    tries=$((tries + 1))
    if [ $tries -gt 300 ] || ! kill -0 $pid 2>/dev/null; then
      echo "the window did not show the board's screen" >&2
      kill $pid $board 2>/dev/null || true
      return 1 2>/dev/null || exit 1
    fi
    sleep 0.1
  done
  sleep 1.5  # the cursor mark follows the cursor at its next blink step
  xwd -silent -name "$title" -out "$work/shot.xwd"
  kill $pid $board
  wait $pid 2>/dev/null || true
  wait $board 2>/dev/null || true
  exit 0
fi

build_dir=${1:-build/release}
out=docs/remotevarlo.png
for p in remotevarlo tools/demoboard/demoboard; do
  [ -x "$build_dir/$p" ] || { echo "no $build_dir/$p: build first (make build)" >&2; exit 1; }
done
image=$(tools/demo.sh "$build_dir" --image-only)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
SCREENSHOT_INNER=1 QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 1024x768x24" sh "$0" inner "$build_dir" "$image" "$tmp"
mkdir -p docs
convert "$tmp/shot.xwd" "$out"
echo "$out"
