#!/bin/sh
# The Linux backend on emulated hidraw nodes (umockdev), plain and under the
# sanitizers; then the install tree as a user gets it (the Debian packages:
# 60-packages.sh).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=2

# The test suites' build directories (scripts/test.sh) hold these targets
# already; a directory of our own is configured only where one is missing.
build() {  # suite name, cmake arguments...
  name=$1; shift
  dir="$root/build/$name"
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    case $name in
      test) dir="$root/build/linux" ;;
      *) dir="$root/build/linux-$name" ;;
    esac
    cmake -S "$root" -B "$dir" -G Ninja -DVARNIX_WERROR=ON -DVARNIX_BENCHMARKS=OFF "$@" >/dev/null
  fi
  cmake --build "$dir" -j "$jobs" --target varnix_linux_tests varnix-update
  built="$dir"
}

run_umockdev() {  # directory
  (cd "$1" && ctest --output-on-failure -R '^umockdev')
}

echo "== linux: umockdev tests"
build test -DCMAKE_BUILD_TYPE=RelWithDebInfo
plain="$built"
run_umockdev "$plain"

echo "== linux: umockdev tests under AddressSanitizer + UndefinedBehaviorSanitizer"
build asan -DCMAKE_BUILD_TYPE=Debug -DVARNIX_SANITIZE=address,undefined
ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 run_umockdev "$built"

echo "== linux: umockdev tests under ThreadSanitizer"
build tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNIX_SANITIZE=thread
TSAN_OPTIONS=halt_on_error=1 run_umockdev "$built"

echo "== linux: install tree"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$plain" --prefix /usr/local >/dev/null
for f in usr/local/bin/varnix-update etc/udev/rules.d/70-varnix-update.rules \
         usr/local/share/man/man1/varnix-update.1.gz; do
  if [ ! -f "$stage/$f" ]; then
    echo "not installed: /$f" >&2
    exit 1
  fi
done
"$stage/usr/local/bin/varnix-update" --help | grep -q '^Usage: varnix-update'
# Without any hidraw node the program has to say so, with exit code 3.
if ! ls /dev/hidraw* >/dev/null 2>&1; then
  rc=0
  "$stage/usr/local/bin/varnix-update" list 2>"$stage/list.err" || rc=$?
  if [ "$rc" -ne 3 ] || ! grep -q 'udev rule' "$stage/list.err"; then
    echo "varnix-update list without a controller: exit code $rc" >&2
    cat "$stage/list.err" >&2
    exit 1
  fi
fi

echo "linux: umockdev tests and install tree fine"
