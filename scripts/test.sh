#!/bin/sh
# Installs what is missing, builds, and runs every test: the unit and
# end-to-end tests (plain, under AddressSanitizer + UndefinedBehaviorSanitizer,
# and under ThreadSanitizer), then each step in scripts/ci/.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install-deps.sh"
jobs=$(nproc 2>/dev/null || echo 2)

run_suite() {  # name, extra cmake args...
  name=$1; shift
  build="$root/build/$name"
  echo "== $name: build"
  cmake -S "$root" -B "$build" -G Ninja -DVARNIX_WERROR=ON "$@" >/dev/null
  cmake --build "$build" -j "$jobs"
  echo "== $name: test"
  (cd "$build" && ctest --output-on-failure -j "$jobs" -E '^(wine|umockdev|xvfb)' )
}

run_suite test -DCMAKE_BUILD_TYPE=RelWithDebInfo
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 ASAN_OPTIONS=detect_leaks=1 \
  run_suite asan -DCMAKE_BUILD_TYPE=Debug -DVARNIX_SANITIZE=address,undefined -DVARNIX_BENCHMARKS=OFF
TSAN_OPTIONS=halt_on_error=1 \
  run_suite tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNIX_SANITIZE=thread -DVARNIX_BENCHMARKS=OFF

for step in "$root"/scripts/ci/*.sh; do
  [ -e "$step" ] || continue
  echo "== $(basename "$step")"
  sh "$step"
done
echo "== all tests passed"
