#!/bin/sh
# Starts the real varnix-update.exe under Wine, in English and in Chinese,
# checks its dialog from the outside (varnix_gui_probe.exe: title, controls,
# texts, button disabled without a controller, glyphs of the dialog font,
# trace) and keeps a screenshot of each run.
#
#   gui-smoke.sh BUILD_DIR OUT_DIR
#
# Needs a display (run it under xvfb-run); BUILD_DIR is a cross build with
# the targets varnix-update-gui and varnix_gui_probe built.
set -eu
build=$(cd "$1" && pwd)
mkdir -p "$2"
out=$(cd "$2" && pwd)
here=$(cd "$(dirname "$0")" && pwd)
prefix="$build/wine-prefix"
: "${DISPLAY:?gui-smoke.sh needs a display: run it under xvfb-run}"

# Wine takes its user interface language from the locale; this machine may
# have none generated, so the two are built into the build tree.
locales="$build/locales"
for locale in en_US zh_CN; do
  if [ ! -f "$locales/$locale.UTF-8/LC_CTYPE" ]; then
    mkdir -p "$locales"
    localedef -i "$locale" -f UTF-8 "$locales/$locale.UTF-8" || [ -f "$locales/$locale.UTF-8/LC_CTYPE" ]
  fi
done

# Windows paths of files in the build tree, through Wine's Z: drive.
winpath() { printf 'Z:%s' "$1" | tr '/' '\\'; }

status=0
for lang in en zh; do
  case $lang in
    en) locale=en_US.UTF-8 ;;
    zh) locale=zh_CN.UTF-8 ;;
  esac
  shot="$out/varnix-update-$lang"
  trace="$out/trace-$lang.txt"
  rm -f "$shot.bmp" "$shot.png" "$trace"
  echo "-- $lang ($locale)"
  if LOCPATH="$locales" LANG="$locale" LC_ALL="$locale" \
      "$here/wine-run.sh" --prefix "$prefix" -- "$build/bin/varnix_gui_probe.exe" \
      --lang "$lang" --shot "$(winpath "$shot.bmp")" --trace "$(winpath "$trace")"; then
    :
  else
    status=1
  fi
  if [ -f "$shot.bmp" ]; then
    convert "$shot.bmp" "$shot.png" && rm -f "$shot.bmp"
    echo "screenshot: $shot.png"
  fi
done
exit $status
