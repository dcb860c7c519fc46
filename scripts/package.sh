#!/bin/sh
# Builds the Debian packages varnix-update and varnix-update-gui: a Release
# build with the distribution's hardening flags, stripped by cpack. Installs
# what the build needs when it is missing (as root); varnix-update-gui is
# made when Qt 6 is installed (scripts/deps/qt.txt).
#   sh scripts/package.sh [BUILD_DIR] [-DMAKER_VENDOR_ID=0x.... | other cmake arguments]
# BUILD_DIR defaults to build/package; the packages land there.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$root/build/package
if [ $# -gt 0 ] && [ "${1#-}" = "$1" ]; then
  dir=$1
  shift
fi
jobs=$(nproc 2>/dev/null || echo 2)
"$root/scripts/install-deps.sh" build packages

# The flags a Debian package is built with (hardening: PIE, stack
# protector, fortified functions, read-only relocations, immediate
# binding), run from the source directory so that file prefixes map to ".".
# Without -g: cpack strips the programs anyway.
flags=$(cd "$root" && DEB_BUILD_MAINT_OPTIONS=hardening=+all DEB_CFLAGS_MAINT_STRIP=-g \
        DEB_CXXFLAGS_MAINT_STRIP=-g dpkg-buildflags --export=sh)
eval "$flags"
launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
# shellcheck disable=SC2086
cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
      -DVARNIX_TESTS=OFF -DVARNIX_BENCHMARKS=OFF -DVARNIX_WERROR=ON \
      "-DCMAKE_C_FLAGS=$CPPFLAGS $CFLAGS" "-DCMAKE_CXX_FLAGS=$CPPFLAGS $CXXFLAGS" \
      "-DCMAKE_EXE_LINKER_FLAGS=$LDFLAGS" $launcher "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
rm -f "$dir"/varnix-update_*.deb "$dir"/varnix-update-gui_*.deb
(cd "$dir" && cpack -G DEB --config CPackConfig.cmake)
ls "$dir"/*.deb
