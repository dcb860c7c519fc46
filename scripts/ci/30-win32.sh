#!/bin/sh
# The Windows program: cross-built with mingw-w64, checked to import only
# system DLLs, its tests run under Wine, and the real varnix-update.exe
# started in English and in Chinese and checked from the outside, with a
# screenshot of each kept in build/win32/artifacts/.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="$root/build/win32"
gtest="$root/build/win32-gtest"
prefix="$build/wine-prefix"
toolchain="$root/cmake/toolchain-mingw64.cmake"
jobs=2

echo "== win32: GoogleTest for Windows"
# Debian ships GoogleTest as sources too; built once per build tree.
if [ ! -f "$gtest/install/lib/cmake/GTest/GTestConfig.cmake" ]; then
  cmake -S /usr/src/googletest -B "$gtest/build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$gtest/install" -DBUILD_GMOCK=OFF >/dev/null
  cmake --build "$gtest/build" -j "$jobs" --target install >/dev/null
fi

echo "== win32: Wine prefix"
# A server left from an earlier run may hold a display that has gone.
WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
trap 'WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true' EXIT
# Made before the build: test discovery runs the tests and has a time limit.
"$root/tests/win32/wine-run.sh" --prefix "$prefix" -- cmd /c exit

echo "== win32: build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" -DCMAKE_BUILD_TYPE=Release \
  -DVARNIX_WERROR=ON -DVARNIX_BENCHMARKS=OFF -DGTest_DIR="$gtest/install/lib/cmake/GTest" >/dev/null
# Everything: the whole tree must build for Windows, and every test program
# registered with ctest runs below.
cmake --build "$build" -j "$jobs"

echo "== win32: imports of varnix-update.exe"
exe="$build/bin/varnix-update.exe"
imports=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p')
echo "$imports" | tr '\n' ' '; echo
for dll in $imports; do
  case $(echo "$dll" | tr 'A-Z' 'a-z') in
    kernel32.dll|user32.dll|gdi32.dll|comctl32.dll|comdlg32.dll|setupapi.dll|hid.dll|advapi32.dll|msvcrt.dll) ;;
    api-ms-win-*.dll) ;;
    *) echo "varnix-update.exe imports $dll, which is not part of Windows" >&2; exit 1 ;;
  esac
done

echo "== win32: tests and the program under Wine"
WINEPREFIX="$prefix" wineserver -k 2>/dev/null || true
xvfb-run -a -s "-screen 0 640x480x24" sh -c '
  set -e
  cd "$1"
  ctest --output-on-failure -j "$2" --timeout 300
  "$3/tests/win32/wine-run.sh" --prefix "$1/wine-prefix" -- "$1/cli/varnix-update.exe" \
    --simulate app:version=1.37 list | grep -q "application-mode updater"
  "$3/tests/win32/gui-smoke.sh" "$1" "$1/artifacts"
' sh "$build" "$jobs" "$root"
echo "win32: $(basename "$exe") $(wc -c <"$exe") bytes; screenshots in $build/artifacts/"
