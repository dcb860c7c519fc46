#!/bin/sh
# Runs the terminal program through a fixed set of emulated scenarios on the
# virtual clock and keeps, per scenario, every report exchanged (--record),
# the trace, the output, the JSON events and the exit code. Two trees can
# then be compared byte for byte: a change of structure must change none of
# it. The trace's source line numbers are blanked, as they move with edits.
# Usage: record-scenarios.sh VARNIX_UPDATE VARNIX_MKPKG OUTDIR
set -eu
prog=$1; mkpkg=$2; out=$3
mkdir -p "$out"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$mkpkg" "$work/all.dat" \
  --record pid=0x3009,version=1.40,address=0x08003400,size=3000 \
  --record pid=0x6007,version=1.40,address=0x01018000,size=3000 \
  --record pid=0x3208,version=1.40,address=0x08014000,size=3000 >/dev/null
"$mkpkg" "$work/old.dat" --record pid=0x3009,version=1.30,address=0x08003400,size=700 >/dev/null
"$mkpkg" "$work/away.dat" --record pid=0x3009,version=1.40,address=0x08003000,size=700 >/dev/null
"$mkpkg" "$work/none.dat" --record pid=0x6006,version=1.40,address=0x01018000,size=700 >/dev/null

n=0
run() {  # name, package, extra arguments...
  name=$1; pkg=$2; shift 2
  n=$((n + 1))
  dir="$out/$name"
  mkdir -p "$dir"
  status=0
  "$prog" --virtual-time --record "$dir/reports" --trace-file "$dir/trace.raw" "$@" \
    flash "$work/$pkg" --yes >"$dir/stdout" 2>"$dir/stderr" || status=$?
  echo "$status" >"$dir/exit"
  "$prog" --virtual-time --json "$@" flash "$work/$pkg" --yes >"$dir/json" 2>/dev/null || true
  if [ -f "$dir/trace.raw" ]; then
    sed -E 's/^([a-z_]+)\([0-9]+\)/\1(N)/' "$dir/trace.raw" >"$dir/trace"
    rm -f "$dir/trace.raw"
  fi
  # The package lives in a scratch folder whose name changes per run.
  for f in "$dir"/*; do sed -i "s|$work|PKGDIR|g" "$f"; done
  # Controllers flashed side by side interleave their lines as the threads
  # run: their order is not the program's to keep.
  case $name in two-*) for f in "$dir"/*; do LC_ALL=C sort -o "$f" "$f"; done ;; esac
}

run boot-3009 all.dat --simulate boot:pid=0x3009
run boot-6007 all.dat --simulate boot:pid=0x6007
run boot-default all.dat --simulate boot
run boot-noise all.dat --simulate boot:pid=0x3009,header=noise
run boot-late all.dat --simulate boot:pid=0x3009,slow=120,late=3@300,duplicate=4
run boot-lossy all.dat --simulate boot:pid=0x6007,lose=5
run boot-refused all.dat --simulate boot:pid=0x3009,refuse_reads=outside_version,lose=4
run boot-silent all.dat --simulate boot:pid=0x6007,silent
run boot-unplug all.dat --simulate boot:pid=0x3009,unplug=20
run boot-downgrade old.dat --simulate boot:pid=0x3009
run boot-away away.dat --simulate boot:pid=0x3009
run boot-norecord none.dat --simulate boot:pid=0x3009
run app all.dat --simulate app
run app-erase all.dat --simulate app:erase_ms=8000
run app-oldversion all.dat --simulate app:old_version=1500
run app-replug all.dat --simulate app:old_version=replug
run app-lossy all.dat --simulate app:drop=4
run two-all all.dat --simulate boot:pid=0x3009 --simulate app --all
echo "$n scenarios recorded in $out"
