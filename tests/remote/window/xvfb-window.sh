#!/bin/sh
# The real window under Xvfb, connected to the demo board with a floppy
# served: what remotevarlo dumps of its screen (--screen-dump) must be what
# the board drew, and the window must show it.
#   xvfb-window.sh REMOTEVARLO DEMOBOARD WORK_DIR
set -e
remotevarlo=$1
demoboard=$2
work=$3
# The title carries the version that --version prints.
title="Remote console Varlo $("$remotevarlo" --version | sed 's/^remotevarlo //')"

if [ "$XVFB_INNER" = 1 ]; then
  rm -f "$work/host.txt" "$work/board.txt" "$work/board"
  "$demoboard" --link "$work/board" --dump "$work/board.txt" >"$work/board.out" 2>"$work/board.err" &
  board=$!
  tries=0
  until [ -e "$work/board" ]; do
    tries=$((tries + 1))
    [ $tries -gt 100 ] && { echo "FAIL: the demo board did not start"; cat "$work/board.err"; kill $board; exit 1; }
    sleep 0.05
  done
  # A configuration folder of its own: no remembered settings of the user's.
  XDG_CONFIG_HOME="$work/config" QT_QPA_PLATFORM=xcb "$remotevarlo" --port "$work/board" --floppy "$work/test.img" --connect \
    --screen-dump "$work/host.txt" 2>"$work/remotevarlo.err" &
  pid=$!
  stop() { kill $pid $board 2>/dev/null || true; wait $pid 2>/dev/null || true; wait $board 2>/dev/null || true; }
  tries=0
  until xwd -silent -name "$title" -out "$work/shot.xwd" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 600 ] || ! kill -0 $pid 2>/dev/null; then
      echo "FAIL: the remotevarlo window did not appear"
      cat "$work/remotevarlo.err"
      stop
      exit 1
    fi
    sleep 0.1
  done
  # The board has drawn its screen (menu included) and the window shows the same.
  tries=0
  until grep -q "Ctrl+Alt+Del" "$work/board.txt" 2>/dev/null && cmp -s "$work/board.txt" "$work/host.txt"; do
    tries=$((tries + 1))
    if [ $tries -gt 300 ]; then
      echo "FAIL: the window's screen dump differs from what the board drew"
      diff "$work/board.txt" "$work/host.txt" || true
      cat "$work/board.err"
      stop
      exit 1
    fi
    sleep 0.1
  done
  sleep 0.3
  xwd -silent -name "$title" -out "$work/shot.xwd"
  kill -0 $pid || { echo "FAIL: remotevarlo ended"; stop; exit 1; }
  stop
  exit 0
fi

rm -rf "$work"
mkdir -p "$work"
export MTOOLS_SKIP_CHECK=1
mkfs.fat -C "$work/test.img" 1440 >/dev/null
printf 'Served by RemoteVarlo.\r\nSecond line of the file.\r\n' >"$work/README.TXT"
mcopy -i "$work/test.img" "$work/README.TXT" ::README.TXT

# xvfb-run -a can lose the race for a display number to another X server
# starting or ending at the same moment: the whole check is tried again.
for attempt in 1 2 3; do
  if XVFB_INNER=1 xvfb-run -a -e "$work/xvfb.err" -s "-screen 0 1024x768x24" sh "$0" "$remotevarlo" "$demoboard" "$work"; then
    break
  fi
  if [ $attempt = 3 ]; then
    echo "FAIL: under Xvfb (attempt $attempt)"
    cat "$work/xvfb.err"
    exit 1
  fi
  sleep 2
done

# The text of the file, read by the board from the served floppy.
grep -q "^Second line of the file\." "$work/host.txt" || { echo "FAIL: the floppy's file is not on the screen"; cat "$work/host.txt"; exit 1; }

convert "$work/shot.xwd" "$work/shot.png"
pixel() { convert "$work/shot.png" -format "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]" -crop "1x1+$1+$2" info:; }
size=$(convert "$work/shot.png" -format "%wx%h" info:)
[ "$size" = "720x496" ] || { echo "FAIL: window is $size, not 720x496"; exit 1; }
# Row 0 of the screen, below the 96-pixel panel, is blue (attribute 1F); the
# menu row 18 is cyan (30); the rows between are black.
[ "$(pixel 2 98)" = "0,0,127" ] || { echo "FAIL: no blue title row at 2,98: $(pixel 2 98)"; exit 1; }
[ "$(pixel 2 $((96 + 18 * 16 + 8)))" = "0,127,127" ] || { echo "FAIL: no cyan menu row: $(pixel 2 $((96 + 18 * 16 + 8)))"; exit 1; }
[ "$(pixel 700 $((96 + 10 * 16 + 8)))" = "0,0,0" ] || { echo "FAIL: no black screen at row 10"; exit 1; }
# Text in the title row: white pixels on blue.
light=$(convert "$work/shot.png" -crop 400x16+18+96 -colorspace Gray -threshold 60% -format "%[fx:int(w*h*mean)]" info:)
[ "$light" -gt 100 ] || { echo "FAIL: no text in the title row ($light light pixels)"; exit 1; }
echo "PASS: remotevarlo window under Xvfb shows the board's screen"
