#!/bin/sh
# The real window under Xvfb: `murbeck IMAGE` shows the explorer with its grid
# beside the message pane. Also: the command line needs no display.
#   xvfb-window.sh MURBECK WORK_DIR
set -e
murbeck=$1
work=$2

if [ "$XVFB_INNER" = 1 ]; then
  # Inside the X server: start the window, wait until xwd finds it by its
  # title, let it paint, dump it.
  title="Murbeck $("$murbeck" --version | sed 's/^murbeck //') - test.img - /"
  QT_QPA_PLATFORM=xcb "$murbeck" "$work/test.img" 2>"$work/murbeck.err" &
  pid=$!
  tries=0
  until xwd -silent -name "$title" -out "$work/shot.xwd" 2>/dev/null; do
    tries=$((tries + 1))
    if [ $tries -gt 600 ] || ! kill -0 $pid 2>/dev/null; then
      kill $pid 2>/dev/null || true
      echo "FAIL: the murbeck window did not appear"
      cat "$work/murbeck.err"
      exit 1
    fi
    sleep 0.1
  done
  sleep 1
  xwd -silent -name "$title" -out "$work/shot.xwd"
  kill -0 $pid || { echo "FAIL: murbeck ended"; exit 1; }
  kill $pid
  wait $pid 2>/dev/null || true
  exit 0
fi

rm -rf "$work"
mkdir -p "$work"
export MTOOLS_SKIP_CHECK=1
mkfs.fat -C "$work/test.img" 1440 >/dev/null
head -c 1000 /dev/zero | tr '\0' 'r' >"$work/README.TXT"
mcopy -i "$work/test.img" "$work/README.TXT" ::README.TXT
mmd -i "$work/test.img" ::DOCS

# The command line runs without any display.
listing=$(env -u DISPLAY -u QT_QPA_PLATFORM "$murbeck" ls "$work/test.img")
echo "$listing" | grep -q '^Files - 2  #     1024$' || { echo "FAIL: murbeck ls: $listing"; exit 1; }

# xvfb-run -a can lose the race for a display number to another X server
# starting or ending at the same moment (the program then cannot connect to
# it): the whole check is tried again, and fails only when every try failed.
for attempt in 1 2 3; do
  if XVFB_INNER=1 xvfb-run -a -e "$work/xvfb.err" -s "-screen 0 1280x800x24" sh "$0" "$murbeck" "$work"; then
    break
  fi
  if [ $attempt = 3 ]; then
    echo "FAIL: under Xvfb (attempt $attempt)"
    cat "$work/xvfb.err"
    exit 1
  fi
  sleep 2
done
convert "$work/shot.xwd" "$work/shot.png"

pixel() { convert "$work/shot.png" -format "%[fx:int(255*r)],%[fx:int(255*g)],%[fx:int(255*b)]" -crop "1x1+$1+$2" info:; }
width=$(convert "$work/shot.png" -format "%w" info:)
# Wide enough for every column of the grid, the pane beside it.
[ "$width" -ge 900 ] || { echo "FAIL: window is $width wide, too narrow for the grid's columns"; exit 1; }
# The grid's white body, the splitter's dark stripe after the last column, the pane.
[ "$(pixel 150 400)" = "255,255,255" ] || { echo "FAIL: no grid body at 150,400: $(pixel 150 400)"; exit 1; }
splitter=$(convert "$work/shot.png" -crop "${width}x1+0+400" txt:- | grep -m1 '#000000' | cut -d, -f1)
[ -n "$splitter" ] && [ "$splitter" -gt 700 ] || { echo "FAIL: splitter at '$splitter', not after the columns"; exit 1; }
[ "$(pixel $((width - 60)) 470)" = "255,255,255" ] || { echo "FAIL: no message pane: $(pixel $((width - 60)) 470)"; exit 1; }
# Text in the grid's DOCS row (row 2): dark pixels on white.
dark=$(convert "$work/shot.png" -crop 110x16+20+88 -colorspace Gray -threshold 50% -negate -format "%[fx:int(w*h*mean)]" info:)
[ "$dark" -gt 20 ] || { echo "FAIL: no text in the grid's second row ($dark dark pixels)"; exit 1; }
echo "PASS: murbeck window with its grid under Xvfb"
