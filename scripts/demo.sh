#!/bin/sh
# The main job: install what is missing (the compiler and build tools only),
# build varnix-update, and flash a demo package onto emulated controllers
# (a boot loader and an updater).
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh" build
build="$root/build/release"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNIX_TESTS=OFF -DVARNIX_BENCHMARKS=OFF >/dev/null
cmake --build "$build" --target varnix-update varnix-mkpkg
bin="$build/cli/varnix-update"
pkg="$build/demo.dat"
"$build/tools/varnix-mkpkg" "$pkg" \
  --record pid=0x3009,version=1.40,address=0x08003400,size=40000,seed=1 \
  --record pid=0x6007,version=1.40,address=0x01018000,size=65536,seed=2
echo "== Package"
"$bin" info "$pkg"
echo "== Boot loader 0x6007 at 1.37"
"$bin" --simulate boot:pid=0x6007,version=1.37 flash "$pkg" --yes
echo "== Application-mode updater at 1.37"
"$bin" --simulate app:version=1.37 flash "$pkg" --yes
