#!/bin/sh
# varnix-update on files far larger than a package, and on large packages
# under a limit of virtual memory: each ends fast with a clear refusal or
# works, never an abort, and --json always ends with its outcome.
set -u
bin=$1
mkpkg=$2
# "no-limits" for a sanitizer build, whose shadow memory no limit of
# virtual memory leaves room for: the cases under a limit run without it.
limits=${3:-limits}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
passed=0
export XDG_STATE_HOME="$work/state"
sim="--virtual-time --simulate"

# check NAME CODE PATTERN LIMIT_KB -- ARGS...: runs the program (under
# `ulimit -v LIMIT_KB` unless LIMIT_KB is -), checks the exit code, that
# the output holds PATTERN and, with --json, ends with an outcome line.
check() {
  name=$1 code=$2 pattern=$3 limit=$4
  shift 5
  if [ "$limit" != - ] && [ "$limits" = no-limits ]; then
    # Without the limit, a refusal for want of memory cannot happen.
    case "$pattern" in *"not enough memory"*) echo "skipped under a sanitizer: $name"; return ;; esac
    limit=-
  fi
  (
    [ "$limit" = - ] || ulimit -v "$limit"
    exec timeout 60 "$bin" "$@"
  ) >"$work/out" 2>"$work/err" </dev/null
  got=$?
  why=
  [ "$got" -eq "$code" ] || why="exit $got (want $code)"
  grep -qF -- "$pattern" "$work/out" "$work/err" || why="$why; no '$pattern'"
  case " $* " in
    *" --json "*) tail -n 1 "$work/out" | grep -q "\"event\":\"outcome\",\"result\":\"[a-z-]*\",\"exit_code\":$code" ||
      why="$why; no outcome line" ;;
  esac
  if [ -n "$why" ]; then
    echo "FAIL $name: $why"
    sed 's/^/    out: /' "$work/out" | tail -n 5
    sed 's/^/    err: /' "$work/err" | tail -n 5
    fail=$((fail + 1))
  else
    passed=$((passed + 1))
  fi
}

# Sparse files: nothing on disk, their length all the same.
truncate -s 64G "$work/64g.dat" && truncate -s 2G "$work/2g.dat" || { echo "no sparse files here"; exit 1; }
for f in 64g 2g; do
  for limit in - 200000; do
    check "info on a $f file (limit $limit)" 4 "larger than a package can be" $limit -- info "$work/$f.dat" --json
    check "flash on a $f file (limit $limit)" 4 "larger than a package can be" $limit -- \
      $sim boot:pid=0x6007,version=1.37 flash "$work/$f.dat" --yes --dry-run --json
  done
done

# 32 768 records of 4 KiB (135 MB), the last one for 0x6007, under a limit
# smaller than the package: its headers are read by position.
"$mkpkg" "$work/r.dat" --record pid=0x3009,version=1.40,address=0x08003400,size=4096 >/dev/null || exit 1
"$mkpkg" "$work/last.dat" --record pid=0x6007,version=1.40,address=0x01018000,size=4096 >/dev/null || exit 1
for i in 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15; do
  cat "$work/r.dat" "$work/r.dat" >"$work/r2.dat" && mv "$work/r2.dat" "$work/r.dat"
done
head -c -4124 "$work/r.dat" >"$work/many.dat" && cat "$work/last.dat" >>"$work/many.dat"
rm -f "$work/r.dat"
check "info on 32768 records under a limit" 0 "32767  135131108  0x6007" 100000 -- info "$work/many.dat"
check "info --json on 32768 records under a limit" 0 '"index":32767' 100000 -- info "$work/many.dat" --json
check "flash --dry-run finds the last record under a limit" 0 "New firmware 1.40 and current is 1.37" 100000 -- \
  $sim boot:pid=0x6007,version=1.37 flash "$work/many.dat" --yes --dry-run --json

# A record that claims 1.5 GB, on a sparse image: no room to read it under
# the limit is a refusal.
printf '\214\000\000\000\000\064\000\010\000\057\150\131\011\060\000\000\000\000\000\000\000\000\000\000\000\000\000\000' \
  >"$work/huge.dat"
truncate -s $((28 + 1500000000)) "$work/huge.dat"
check "info on a 1.5 GB record" 0 "1500000000" - -- info "$work/huge.dat"
check "flash of a 1.5 GB record without the memory for it" 4 "not enough memory for the image of 1500000000 bytes" \
  400000 -- $sim boot:pid=0x3009,version=1.37 flash "$work/huge.dat" --yes --json

echo "$passed passed, $fail failed"
[ "$fail" -eq 0 ]
