#!/bin/sh
# Runs a program on a fresh Xvfb display, with a window manager when one is
# installed (window frames and titles in the screenshots).
set -eu
exec xvfb-run -a -s "-screen 0 1024x768x24" sh -c '
  wm=
  if command -v openbox >/dev/null 2>&1; then
    openbox --sm-disable >/dev/null 2>&1 &
    wm=$!
    # Until the window manager has taken the display and finished starting
    # (bounded): openbox names itself before it is ready to manage windows,
    # and a window mapped in between was never exposed. The client lists
    # come last.
    i=0
    while [ $i -lt 50 ] && ! xprop -root 2>/dev/null | grep -q "^_NET_CLIENT_LIST_STACKING"; do
      sleep 0.1; i=$((i + 1))
    done
  fi
  rc=0
  QT_QPA_PLATFORM=xcb "$@" || rc=$?
  [ -n "$wm" ] && kill "$wm" 2>/dev/null
  exit $rc
' on-xvfb "$@"
