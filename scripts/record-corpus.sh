#!/bin/sh
# Records the replay corpus (tests/recordings/) anew: each emulated scenario
# below is flashed once on the virtual clock with --record, and its recording
# goes into the corpus with the exit code the run had. Run it after a change
# that alters what the program sends (the replays then name the departure),
# and review the diff of tests/recordings/ before committing it.
# Recordings users sent (any *.rec not made here) are left as they are.
# Usage: record-corpus.sh VARNIX_UPDATE VARNIX_MKPKG [CORPUS_DIR]
set -eu
prog=$1; mkpkg=$2
here=$(cd "$(dirname "$0")/.." && pwd)
corpus=${3:-$here/tests/recordings}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sh "$corpus/packages.sh" "$mkpkg" "$work"
# No resume point of an earlier run may change what a run sends.
export XDG_STATE_HOME="$work/state"

manifest="$corpus/corpus.txt"
made="$work/made.txt"
: >"$made"
n=0
rec() {  # name, package, "flash options", --simulate device(s)...
  name=$1; pkg=$2; opts=$3; shift 3
  rm -rf "$XDG_STATE_HOME"
  status=0
  # shellcheck disable=SC2086  # the options are words
  "$prog" --virtual-time --lang en --record "$corpus/$name.rec" "$@" $opts flash "$work/$pkg" --yes \
    >/dev/null 2>&1 || status=$?
  echo "$name $pkg $status $opts" | sed 's/ *$//' >>"$made"
  n=$((n + 1))
}

# Each personality and boot loader layout.
rec boot-3009 all.dat "" --simulate boot:pid=0x3009
rec boot-6007 all.dat "" --simulate boot:pid=0x6007
rec boot-3208 all.dat "" --simulate boot
rec app all.dat "" --simulate app
rec app-st-vid all.dat "" --simulate app:vid=0x0483
# Rows of the controller's envelope.
rec boot-header-noise all.dat "" --simulate boot:pid=0x3009,header=noise
rec boot-header-zero all.dat "" --simulate boot:pid=0x6007,header=zero
rec boot-late all.dat "" --simulate boot:pid=0x3009,slow=120,late=3@300,duplicate=4
rec boot-lossy all.dat "" --simulate boot:pid=0x6007,lose=5
rec boot-drop all.dat "" --simulate boot:pid=0x3009,drop=4
rec boot-other-command all.dat "" --simulate boot:pid=0x3009,other_command=5
rec boot-refused-reads all.dat "" --simulate boot:pid=0x3009,refuse_reads=outside_version,lose=4
rec boot-finish-restart all.dat "" --simulate boot:pid=0x3009,finish_restart=400
rec app-erase all.dat "" --simulate app:erase_ms=8000
rec app-old-version all.dat "" --simulate app:old_version=1500
rec app-replug all.dat "" --simulate app:old_version=replug
rec app-loose all.dat "" --simulate app:loose
rec app-end-restart all.dat "" --simulate app:end_restart=500
# Failures, a downgrade, a package without the controller's record.
rec boot-silent all.dat "" --simulate boot:pid=0x6007,silent
rec boot-unplug all.dat "" --simulate boot:pid=0x3009,unplug=20
rec boot-restart all.dat "" --simulate boot:pid=0x3009,restart=30@300
rec boot-refused-write all.dat "" --simulate boot:pid=0x3009,refuse=10
rec boot-downgrade old.dat "--force" --simulate boot:pid=0x3009
rec boot-norecord none.dat "" --simulate boot:pid=0x3009
rec two-all all.dat "--all" --simulate boot:pid=0x3009 --simulate app

# The manifest: these scenarios, then the lines of recordings made elsewhere.
{
  echo "# The replay corpus: NAME PACKAGE EXIT [flash options...]. Each NAME.rec is replayed"
  echo "# with 'varnix-update --virtual-time --simulate replay:NAME.rec [options] flash PACKAGE --yes'"
  echo "# and must end with EXIT, the program sending every output report recorded."
  echo "# PACKAGE is one packages.sh makes, or a file of this folder. docs/recordings.md"
  cat "$made"
  if [ -f "$manifest" ]; then
    grep -v '^#' "$manifest" | while read -r name rest; do
      [ -n "$name" ] || continue
      grep -q "^$name " "$made" || echo "$name $rest"
    done
  fi
} >"$work/manifest"
mv "$work/manifest" "$manifest"
echo "$n scenarios recorded into $corpus"
