#!/bin/sh
# The logind inhibitor: the terminal program flashing an emulated controller
# in real time against a D-Bus daemon and a mock logind that the test starts
# itself (tests/logind/inhibit_test.sh). Needs dbus-daemon, python3-dbusmock
# (Debian's /usr/bin/python3) and systemd-inhibit.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=2
# The plain suite's build of scripts/test.sh when there is one.
dir="$root/build/test"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  dir="$root/build/logind"
  cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNIX_WERROR=ON \
    -DVARNIX_BENCHMARKS=OFF >/dev/null
fi
echo "== logind: build"
cmake --build "$dir" -j "$jobs" --target varnix-update varnix-mkpkg
echo "== logind: inhibitor during a flash"
timeout -k 10 300 sh "$root/tests/logind/inhibit_test.sh" "$dir/cli/varnix-update" "$dir/tools/varnix-mkpkg"
