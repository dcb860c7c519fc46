#!/bin/sh
# The real Windows programs under Wine, talking to emulated controllers
# through Wine's own HID stack (winebus on hidraw, hidclass, hid.dll,
# SetupAPI, device notifications): the terminal program's scenarios, then
# the dialog end to end on an X display with screenshots in English and in
# Chinese. Logs, traces and screenshots stay in build/wine-hid/artifacts/.
# Arguments go to the test program (e.g. --gtest_filter=...).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
win="$root/build/win32"
host="$root/build/wine-host"
work="$root/build/wine-hid"
prefix="$work/prefix"
artifacts="$work/artifacts"
toolchain="$root/cmake/toolchain-mingw64.cmake"
jobs=2
start=$(date +%s)

echo "== wine-hid: builds"
# The Windows tree of scripts/ci/30-win32.sh; configured here only when
# this step runs alone.
if [ ! -f "$win/CMakeCache.txt" ]; then
  gtest="$root/build/win32-gtest"
  if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
    cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
      -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest/install" -DBUILD_GMOCK=OFF >/dev/null
    cmake --build "$gtest/build" -j "$jobs" --target install >/dev/null
  fi
  cmake -S "$root" -B "$win" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
    -DVARNIX_WERROR=ON -DVARNIX_BENCHMARKS=OFF -DGTest_DIR="$gtest/install/lib/cmake/GTest" >/dev/null
fi
cmake --build "$win" -j "$jobs" --target varnix-update varnix-update-gui varnix_dlg_state varnix_hid_caps
# The Linux side (the emulated controllers and the scenarios): in the plain
# suite's build of scripts/test.sh when there is one.
if [ -f "$root/build/test/CMakeCache.txt" ]; then
  host="$root/build/test"
elif [ ! -f "$host/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$host" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNIX_WERROR=ON \
    -DVARNIX_BENCHMARKS=OFF >/dev/null
fi
cmake --build "$host" -j "$jobs" --target varnix_wine_hid_tests

echo "== wine-hid: prefix"
mkdir -p "$work/tmp"
# Every Wine command of a prefix needs the same TMPDIR (its server socket
# lives there); the emulated system's directories go there too.
export TMPDIR="$work/tmp"
export WINEPREFIX="$prefix"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml=;winedbg.exe=d"
WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
if [ ! -f "$prefix/.varnix-hidraw" ]; then
  # The prefix of wine-run.sh (fonts, Chinese font names, virtual desktop)...
  "$root/tests/win32/wine-run.sh" --prefix "$prefix" -- cmd /c exit
  # ...whose HID bus reads hidraw nodes: Debian's Wine starts that bus only
  # with this value, the SDL one otherwise.
  wine reg add 'HKLM\System\CurrentControlSet\Services\winebus' /v 'Enable SDL' /t REG_DWORD /d 0 /f >/dev/null
  # A desktop as large as the screen: the file dialog fits, and screen and
  # desktop coordinates are the same for the clicks.
  wine reg add 'HKCU\Software\Wine\Explorer\Desktops' /v Default /d 640x480 /f >/dev/null
  wineserver -w
  touch "$prefix/.varnix-hidraw"
fi
wineserver -k 2>/dev/null || true

# The dialog's languages come from the locale; none may be generated here.
locales="$work/locales"
for locale in en_US zh_CN; do
  if [ ! -f "$locales/$locale.UTF-8/LC_CTYPE" ]; then
    mkdir -p "$locales"
    localedef -i "$locale" -f UTF-8 "$locales/$locale.UTF-8" || [ -f "$locales/$locale.UTF-8/LC_CTYPE" ]
  fi
done

echo "== wine-hid: scenarios"
rm -rf "$artifacts"
mkdir -p "$artifacts"
status=0
VARNIX_WIN_BUILD="$win" VARNIX_ARTIFACTS="$artifacts" VARNIX_LOCPATH="$locales" \
  timeout -k 10 900 xvfb-run -a -s "-screen 0 640x480x24" \
  "$host/tests/wine/varnix_wine_hid_tests" --gtest_output="xml:$artifacts/results.xml" "$@" \
  >"$artifacts/run.log" 2>&1 || status=$?
cat "$artifacts/run.log"
WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
if [ "$status" != 0 ]; then
  echo "wine-hid: FAILED (exit $status): $(grep '^\[  FAILED  \]' "$artifacts/run.log" | sort -u | tr '\n' ' ')" >&2
  echo "wine-hid: logs and screenshots in $artifacts" >&2
  exit 1
fi
echo "wine-hid: passed in $(( $(date +%s) - start )) s; logs and screenshots in $artifacts"
