#!/bin/sh
# Runs a Windows program under Wine, in a prefix of the build tree that is
# created on first use (fonts copied so dialogs draw their glyphs, Chinese
# dialog fonts mapped to a font that has them, a virtual desktop so windows
# get a title bar under a bare X server).
#
#   wine-run.sh --prefix DIR [--raw] -- program.exe [args...]
#
# The program's exit code is passed on. Console output loses the \r that
# Windows puts before each \n (parsers such as test discovery read it),
# unless --raw is given.
set -eu
prefix=""
raw=0
while [ $# -gt 0 ]; do
  case "$1" in
    --prefix) prefix=$2; shift 2 ;;
    --raw) raw=1; shift ;;
    --) shift; break ;;
    *) break ;;
  esac
done
[ -n "$prefix" ] || { echo "wine-run.sh: --prefix DIR is required" >&2; exit 2; }

export WINEPREFIX="$prefix"
export WINEARCH=win64
# Skip the Mono and Gecko installers; without winedbg a crash exits with a
# failure every time instead of sometimes 0.
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
: "${WINEDEBUG:=-all}"
export WINEDEBUG

mkdir -p "$(dirname "$prefix")"
(
  # One setup at a time: test discovery and ctest may start several.
  flock -w 300 9 || { echo "wine-run.sh: prefix lock timed out" >&2; exit 1; }
  if [ ! -f "$prefix/.varnix-ready" ]; then
    rm -rf "$prefix"
    wineboot -i </dev/null >/dev/null 2>&1 || true
    wineserver -w
    mkdir -p "$prefix/drive_c/windows/Fonts"
    cp /usr/share/wine/fonts/*.ttf "$prefix/drive_c/windows/Fonts/"
    # regedit reads Chinese key names only from a UTF-16 file.
    iconv -f UTF-8 -t UTF-16 >"$prefix/drive_c/varnix-prefix.reg" <<'REG'
Windows Registry Editor Version 5.00

[HKEY_CURRENT_USER\Software\Wine\Fonts\Replacements]
"SimSun"="WenQuanYi Micro Hei"
"NSimSun"="WenQuanYi Micro Hei"
"宋体"="WenQuanYi Micro Hei"
"新宋体"="WenQuanYi Micro Hei"

[HKEY_CURRENT_USER\Software\Wine\Explorer]
"Desktop"="Default"

[HKEY_CURRENT_USER\Software\Wine\Explorer\Desktops]
"Default"="480x320"
REG
    wine regedit /S 'C:\varnix-prefix.reg' </dev/null >/dev/null 2>&1
    wineserver -w
    touch "$prefix/.varnix-ready"
  fi
) 9>"$prefix.lock"

# The server stays a minute after its last client, which keeps later runs
# of one build fast (~0.1 s instead of ~1 s).
wineserver -p60 </dev/null >/dev/null 2>&1 || true

# Wine's own services, started with the first program of a server, inherit
# that program's output and outlive it. Were the output a pipe, a caller
# reading it (test discovery) would wait for them; so the program writes to
# files, which are passed on once it has ended.
out=$(mktemp)
err=$(mktemp)
pass_on() {
  if [ "$raw" = 1 ]; then
    cat "$out"
    cat "$err" >&2
  else
    tr -d '\r' <"$out"
    tr -d '\r' <"$err" >&2
  fi
  rm -f "$out" "$err"
}
wine "$@" </dev/null >"$out" 2>"$err" &
pid=$!
# Stopped from outside (a test time-out): the program goes too, and what it
# wrote so far is still shown.
trap 'kill -KILL "$pid" 2>/dev/null; pass_on; exit 124' TERM INT HUP
wait "$pid" && status=0 || status=$?
trap - TERM INT HUP
pass_on
exit "$status"
