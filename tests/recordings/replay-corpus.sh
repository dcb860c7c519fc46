#!/bin/sh
# Replays every recording of the corpus against the program under test:
# each must end with the exit code the manifest gives, the program sending
# every output report recorded and parting from none. A run that departs
# names the report, with expected and actual bytes.
# Usage: replay-corpus.sh VARNIX_UPDATE VARNIX_MKPKG [CORPUS_DIR]
set -eu
prog=$1; mkpkg=$2
corpus=${3:-$(cd "$(dirname "$0")" && pwd)}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
sh "$corpus/packages.sh" "$mkpkg" "$work"
export XDG_STATE_HOME="$work/state"
fails=0; n=0
grep -v '^#' "$corpus/corpus.txt" | while read -r name pkg want rest; do
  [ -n "$name" ] || continue
  n=$((n + 1))
  package="$work/$pkg"
  [ -f "$package" ] || package="$corpus/$pkg"
  rm -rf "$XDG_STATE_HOME"
  status=0
  # shellcheck disable=SC2086  # the options are words
  "$prog" --virtual-time --lang en --json --simulate "replay:$corpus/$name.rec" $rest flash "$package" --yes \
    >"$work/out" 2>"$work/err" || status=$?
  replays=$(grep -c '"event":"replay"' "$work/out" || true)
  complete=$(grep -c '"event":"replay".*"result":"complete"' "$work/out" || true)
  if [ "$status" != "$want" ] || [ "$replays" -eq 0 ] || [ "$complete" != "$replays" ]; then
    echo "FAIL $name: exit $status (want $want), $complete of $replays replays complete" >&2
    grep -i 'replay' "$work/err" >&2 || true
    fails=$((fails + 1))
  else
    echo "ok   $name (exit $status)"
  fi
  echo "$fails" >"$work/fails"
done
fails=$(cat "$work/fails" 2>/dev/null || echo 1)
if [ "$fails" -ne 0 ]; then
  echo "$fails recordings of the corpus fail" >&2
  exit 1
fi
