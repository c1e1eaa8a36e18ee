#!/bin/sh
# The window's tests that take real input in a real X window: run under Xvfb
# on the xcb platform (the primary selection, focus, the mouse, drops).
#   xvfb-gtest.sh TEST_BINARY GTEST_FILTER
set -e
binary=$1
filter=$2
# xvfb-run -a can lose the race for a display number to another X server
# starting or ending at the same moment: tried again then.
for attempt in 1 2 3; do
  status=0
  QT_QPA_PLATFORM=xcb xvfb-run -a -s "-screen 0 2048x1536x24" "$binary" --gtest_filter="$filter" || status=$?
  [ $status = 0 ] && exit 0
  # A test that failed (not the server) is not tried again.
  [ $status = 1 ] && exit 1
  sleep 2
done
exit 1
