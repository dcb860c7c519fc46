#!/bin/sh
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer and
# UndefinedBehaviorSanitizer) and runs each for a fixed time from its seed
# corpus. A finding (crash, broken check, leak, time-out) fails the step;
# the input that caused it is left in <build>/fuzz-out/<target>/artifacts/.
#
#   FUZZ_SECONDS       seconds per target (default 60)
#   VARNIX_FUZZ_BUILD  build directory (default build/fuzz)
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build="${VARNIX_FUZZ_BUILD:-$root/build/fuzz}"
seconds="${FUZZ_SECONDS:-60}"
jobs="${VARNIX_JOBS:-2}"
targets="package appmode bootmode"

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DVARNIX_FUZZ=ON -DVARNIX_SANITIZE=address,undefined >/dev/null
for t in $targets; do
  cmake --build "$build" --target "fuzz_$t" -j "$jobs"
done

for t in $targets; do
  work="$build/fuzz-out/$t"
  mkdir -p "$work/corpus" "$work/artifacts"
  echo "== fuzz_$t for $seconds s"
  if ! "$build/tests/fuzz/fuzz_$t" -max_total_time="$seconds" -timeout=20 -max_len=8192 \
      -print_final_stats=1 -artifact_prefix="$work/artifacts/" \
      "$work/corpus" "$root/tests/fuzz/corpus/$t" >"$work/log" 2>&1; then
    tail -n 40 "$work/log"
    echo "fuzz_$t: finding, input saved in $work/artifacts/" >&2
    exit 1
  fi
  grep -E '^stat::number_of_executed_units' "$work/log" | sed "s/^/fuzz_$t: /"
done
