#!/bin/sh
# Renews docs/murbeck.png: murbeck's window on the sample image, shot under Xvfb.
#   tools/screenshot-murbeck.sh [BUILD_DIR]   (default build/release)
set -e
cd "$(dirname "$0")/.."
# Inside the X server: start the window, wait until it is mapped (xwd finds it
# by its title), give it a moment to paint, then dump it.
shot() {
  title="Murbeck $("$1" --version | sed 's/^murbeck //') - $(basename "$2") - /"
  "$1" "$2" &
  pid=$!
  tries=0
  until xwd -silent -name "$title" -out "$3.xwd" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 300 ] || ! kill -0 $pid 2>/dev/null; then
      kill $pid 2>/dev/null || true
      echo "the murbeck window did not appear" >&2
      return 1
    fi
    sleep 0.1
  done
  sleep 1
  xwd -silent -name "$title" -out "$3.xwd"
  kill $pid
  wait $pid 2>/dev/null || true
}

if [ "$SCREENSHOT_INNER" = 1 ]; then
  shot "$2" "$3" "$4"
  exit
fi

build_dir=${1:-build/release}
out=docs/murbeck.png
[ -x "$build_dir/murbeck" ] || { echo "no $build_dir/murbeck: build first (make build)" >&2; exit 1; }
image=$(tools/demo.sh "$build_dir" --image-only)

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
SCREENSHOT_INNER=1 xvfb-run -a -s "-screen 0 1280x800x24" sh "$0" inner "$build_dir/murbeck" "$image" "$tmp/shot"
convert "$tmp/shot.xwd" "$out"
echo "$out"
