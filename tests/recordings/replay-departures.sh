#!/bin/sh
# A replay whose program parts from the recording ends at once, as an unplug
# would, naming the report and the expected and actual bytes; recordings of
# another format are refused with a word on why. Nothing here may hang: each
# run is bounded by `timeout`.
# Usage: replay-departures.sh VARNIX_UPDATE VARNIX_MKPKG
set -eu
prog=$1; mkpkg=$2
corpus=$(cd "$(dirname "$0")" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state"
fail() { echo "FAIL: $*" >&2; cat "$work/err" >&2; exit 1; }
run() {  # expected exit code, arguments...
  want=$1; shift
  status=0
  timeout 60 "$prog" --virtual-time --lang en "$@" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = "$want" ] || fail "exit $status, want $want: $*"
}

# Another image (one byte longer): the erase command's length differs.
"$mkpkg" "$work/longer.dat" --record pid=0x3009,version=1.40,address=0x08003400,size=3001 >/dev/null
run 1 --simulate "replay:$corpus/boot-3009.rec" flash "$work/longer.dat" --yes
grep -q "parts from the recording at output report 3 (line [0-9]*, first difference at byte 10): expected 00 05 04 .*b8 0b.*, actual 00 05 04 .*b9 0b" "$work/err" ||
  fail "the departure is not named"
grep -q "the controller was disconnected" "$work/err" || fail "the run did not end as an unplug"

# Another version in the same place: the data differs from the first chunk on.
"$mkpkg" "$work/other.dat" --record pid=0x3009,version=1.41,address=0x08003400,size=3000 >/dev/null
run 1 --json --simulate "replay:$corpus/boot-3009.rec" flash "$work/other.dat" --yes
grep -q '"event":"replay".*"result":"departed"' "$work/out" || fail "no departed replay event"
tail -n 1 "$work/out" | grep -q '"event":"outcome".*"exit_code":1' || fail "the outcome is not the last line, exit 1"

# A recording of an older program (no head) and of a newer format.
grep ' ms  ' "$corpus/boot-3009.rec" | sed 's/ #1 / /' >"$work/old.rec"
run 2 --simulate "replay:$work/old.rec" list
grep -q "no head: it was made by an older varnix-update" "$work/err" || fail "an old recording is not named"
sed 's/^varnix-update recording 1$/varnix-update recording 9/' "$corpus/boot-3009.rec" >"$work/new.rec"
run 2 --simulate "replay:$work/new.rec" list
grep -q "recording format 9 is newer than this program reads (1)" "$work/err" || fail "a newer format is not named"
run 2 --simulate "replay:$work/missing.rec" list
grep -q "cannot read" "$work/err" || fail "a missing recording is not named"
echo "replay departures fine"
