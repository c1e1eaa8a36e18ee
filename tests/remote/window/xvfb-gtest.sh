#!/bin/sh
# The window's tests that take real input in a real X window: run under Xvfb
# on the xcb platform (the primary selection, focus, the mouse, drops).
#   xvfb-gtest.sh TEST_BINARY GTEST_FILTER
binary=$1
filter=$2
# xvfb-run -a can lose the race for a display number to another X server
# starting or ending at the same moment: a run whose server did not start is
# tried again; a run whose tests ran stands.
for attempt in 1 2 3; do
  out=$(mktemp)
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 2048x1536x24" "$binary" --gtest_filter="$filter" >"$out" 2>&1
  status=$?
  cat "$out"
  ran=$(grep -c '^\[ RUN' "$out")
  rm -f "$out"
  [ "$ran" -gt 0 ] && exit $status
  echo "Xvfb did not start (attempt $attempt)"
  sleep 2
done
exit 1
