#!/bin/sh
# The desktop program started as a user would, without a window: --help and
# --version answer and exit 0, a wrong option exits 2, and without a
# display (none named, or one that cannot be reached) it says so and exits
# 1 rather than aborting. Both languages.
set -u
gui=$1
fail=0
check() {  # what expected-exit actual-exit output pattern
  if [ "$3" != "$2" ]; then
    echo "FAIL: $1: exit $3, expected $2" >&2; fail=1
  fi
  if ! printf '%s' "$4" | grep -q -- "$5"; then
    echo "FAIL: $1: output lacks \"$5\":" >&2; printf '%s\n' "$4" >&2; fail=1
  fi
}
nodisplay() { env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM "$@"; }

out=$(nodisplay LANG=C "$gui" --version 2>&1); check "--version" 0 $? "$out" '^varnix-update-gui 2\.30$'
out=$(nodisplay LANG=C "$gui" --help 2>&1); check "--help" 0 $? "$out" '^Usage: varnix-update-gui'
out=$(nodisplay LANG=zh_CN.UTF-8 "$gui" --help 2>&1); check "--help, zh" 0 $? "$out" '^用法：varnix-update-gui'
out=$(nodisplay LANG=C "$gui" --frobnicate 2>&1); check "a wrong option" 2 $? "$out" 'unknown option or argument: --frobnicate'
out=$(nodisplay LANG=C "$gui" 2>&1); check "no display" 1 $? "$out" 'no graphical display is available'
out=$(nodisplay LANG=zh_CN.UTF-8 "$gui" 2>&1); check "no display, zh" 1 $? "$out" '没有可用的图形显示'
# A display that is named but not there: Qt gives up, the program explains.
out=$(env -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM DISPLAY=:1999 LANG=C timeout 60 "$gui" 2>&1)
check "a display that cannot be reached" 1 $? "$out" 'no graphical display is available'
exit $fail
