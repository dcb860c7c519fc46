#!/bin/sh
# Builds the benchmarks in Release and runs them on a 256 KiB image:
#   package_lookup  a 100 000-record package's lookup: time and memory
#                 (targets: under 50 ms and 10 MB)
#   host_cost/*   host time per report round trip, emulated controller
#                 answering at once, virtual clock (target: at most 2 us)
#   usb_frames/*  share of the USB full-speed frame limit reached, real clock
#                 (target: at least 97 %)
#   usb_frames_8, usb_frames_32  the same with eight and thirty-two
#                 controllers at once, each on its own session and thread
#                 (target: each at least 99 %)
# for the application-mode updater and the boot loader (0x3009, and 0x6007
# with its other memory layout and CRC).
#
#   scripts/bench.sh [--image-kib N] [--rt] [-- extra benchmark flags]
#
# --rt runs the frame-timed parts at real-time priority (chrt -f 10, needs
# root or an rtprio limit). They mostly sleep, so this takes no CPU from
# others; it only keeps the wake-up after each USB frame from waiting behind
# other programs for a core, which is what a busy machine otherwise measures.
# The load average is printed before each part: the wall-time figures follow
# it, the CPU-time ones much less.
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="${VARNIX_BENCH_BUILD:-$root/build/bench}"
jobs="${VARNIX_JOBS:-2}"
kib=256
rt=0
while [ $# -gt 0 ]; do
  case "$1" in
    --image-kib) kib=$2; shift 2 ;;
    --rt) rt=1; shift ;;
    --) shift; break ;;
    *) echo "bench.sh: unknown option $1" >&2; exit 2 ;;
  esac
done

launcher=""
if command -v ccache >/dev/null 2>&1; then
  launcher="-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache"
fi
# shellcheck disable=SC2086  # the launcher is two words or none
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVARNIX_BENCHMARKS=ON $launcher >/dev/null
cmake --build "$build" --target varnix_bench -j "$jobs"
bench="$build/tests/bench/varnix_bench"

framed() {  # the frame-timed runs, at real-time priority with --rt
  if [ "$rt" -eq 1 ]; then chrt -f 10 "$bench" "$@"; else "$bench" "$@"; fi
}
load() { echo "== $1 (load average $(cut -d' ' -f1-3 /proc/loadavg))"; }

echo "== $(date -u '+%Y-%m-%d %H:%M UTC'), $(nproc) cores"
load "package lookup"
"$bench" --benchmark_filter='^package_lookup' "$@"
load "host cost (virtual clock)"
"$bench" --image_kib="$kib" --benchmark_filter='^host_cost/' "$@"
load "throughput against the USB frame limit (real clock$([ "$rt" -eq 1 ] && echo ', real-time priority'))"
framed --image_kib="$kib" --benchmark_filter='^usb_frames/' "$@"
load "eight controllers at once against the USB frame limit (real clock$([ "$rt" -eq 1 ] && echo ', real-time priority'))"
framed --image_kib="$kib" --benchmark_filter='^usb_frames_8' "$@"
load "thirty-two controllers at once against the USB frame limit (real clock$([ "$rt" -eq 1 ] && echo ', real-time priority'))"
framed --image_kib="$kib" --benchmark_filter='^usb_frames_32' "$@"
