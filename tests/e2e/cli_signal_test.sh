#!/bin/sh
# varnix-update stopped by Ctrl-C (SIGINT) or SIGTERM: the real program on a
# slow emulated boot loader, in real time (a signal must meet a running
# flash). Each wait is bounded; the whole script takes a few seconds.
set -u
bin=$1
mkpkg=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
passed=0
bad() { echo "FAIL $1"; [ -f "$work/out" ] && sed 's/^/    /' "$work/out"; fail=$((fail + 1)); }
ok() { passed=$((passed + 1)); }
export XDG_STATE_HOME="$work/state"

pkg=$work/fw.dat
"$mkpkg" "$pkg" --record pid=0x3009,version=1.40,address=0x08003400,size=20000,seed=1 >/dev/null || exit 1
slow="boot:pid=0x3009,version=1.37,slow=2"

# Starts the program in the background; $pid, output in $work/out.
start() {
  rm -f "$work/out"
  "$bin" "$@" >"$work/out" 2>&1 </dev/null &
  pid=$!
}
# Waits (at most 10 s) until the output holds TEXT.
wait_for() {
  i=0
  while ! grep -qF -- "$1" "$work/out" 2>/dev/null; do
    i=$((i + 1))
    [ $i -gt 200 ] && return 1
    sleep 0.05
  done
}
finish() { wait "$pid"; code=$?; }

# A real controller's resume point, which an emulated run must leave alone.
mkdir -p "$work/state/varnix-update"
printf 'varnix-update resume 2\nbackend usb\n' >"$work/state/varnix-update/resume-usb-0123456789abcdef"
cp "$work/state/varnix-update/resume-usb-0123456789abcdef" "$work/usb-before"

# 1. Ctrl-C while writing: stops at a chunk, says what the controller holds,
#    saves the resume point, exits 130; the same command resumes.
start --simulate "$slow" flash "$pkg" --yes
if wait_for "20%"; then
  kill -INT "$pid"
  finish
  [ "$code" -eq 130 ] && ok || bad "SIGINT while writing: exit $code, want 130"
  held=$(sed -n 's/^Stopped: the controller holds \([0-9]*\) of 20000 bytes.*/\1/p' "$work/out")
  [ -n "$held" ] && [ "$held" -gt 0 ] && ok || bad "SIGINT while writing: no 'holds N of 20000 bytes'"
  grep -qF "Resume point saved: the same command continues from byte $held." "$work/out" && ok || bad "no resume point promised"
  state=$(ls "$work/state/varnix-update/"resume-emulated-* 2>/dev/null)
  [ -n "$state" ] && grep -qx "confirmed $held" "$state" && ok || bad "resume point not saved as $held"
  cmp -s "$work/usb-before" "$work/state/varnix-update/resume-usb-0123456789abcdef" && ok || bad "the real controller's state was changed"
  # Plugged in again, the loader may come back on another path (here the
  # second emulated device): it is the same controller and resumes.
  two="--simulate app:version=1.37 --simulate boot:pid=0x3009,version=1.37"
  # shellcheck disable=SC2086
  path=$("$bin" $two list | sed -n 's/^\([^ ]*hidraw2\)  .*/\1/p')
  # shellcheck disable=SC2086
  "$bin" --virtual-time $two --device "$path" flash "$pkg" --yes >"$work/out" 2>&1
  [ $? -eq 0 ] && grep -qF "Resuming: $held of 20000 bytes" "$work/out" && ok || bad "the next run (at $path) did not resume"
  [ -z "$(ls "$work/state/varnix-update/"resume-emulated-* 2>/dev/null)" ] && ok || bad "resume point kept after success"
else
  kill "$pid"; wait "$pid"; bad "the flash never reached 20%"
fi

# 2. SIGTERM: the same stop, exit 143.
start --simulate "$slow" flash "$pkg" --yes
if wait_for "10%"; then
  kill -TERM "$pid"
  finish
  [ "$code" -eq 143 ] && grep -qF "Stopped: the controller holds" "$work/out" && ok || bad "SIGTERM: exit $code, want 143"
else
  kill "$pid"; wait "$pid"; bad "SIGTERM: the flash never reached 10%"
fi
rm -f "$work/state/varnix-update/"resume-emulated-*

# 2b. Ctrl-C during flash --all: every update stops at its next step, the
#     table of results is printed, exit 130.
start --simulate "$slow" --simulate "boot:pid=0x3009,version=1.37,slow=2" flash "$pkg" --all --yes
if wait_for "20%"; then
  kill -INT "$pid"
  finish
  [ "$code" -eq 130 ] && ok || bad "SIGINT during --all: exit $code, want 130"
  [ "$(grep -c 'boot loader  stopped' "$work/out")" -eq 2 ] && ok || bad "SIGINT during --all: not both stopped"
  # Each controller's stop is told as when it is flashed alone, with a
  # resume point of its own.
  [ "$(grep -c 'Resume point saved' "$work/out")" -eq 2 ] && ok || bad "SIGINT during --all: not two resume points"
  [ "$(grep -c '^confirmed ' "$work/state/varnix-update/"resume-emulated-*)" -eq 2 ] && ok ||
    bad "SIGINT during --all: the state file does not hold both points"
else
  kill "$pid"; wait "$pid"; bad "--all: the flash never reached 20%"
fi
rm -f "$work/state/varnix-update/"resume-emulated-*

# 3. A resume point that cannot be saved is not promised.
start --simulate "$slow" flash "$pkg" --yes
if wait_for "10%"; then
  rm -rf "$work/state"; : >"$work/state"  # the state folder cannot be made
  kill -INT "$pid"
  finish
  [ "$code" -eq 130 ] && grep -qF "The resume point could not be saved" "$work/out" &&
    ! grep -qF "Resume point saved" "$work/out" && ok || bad "unsaved resume point: exit $code"
else
  kill "$pid"; wait "$pid"; bad "unsaved: the flash never reached 10%"
fi
rm -f "$work/state"

# 4. Ctrl-C twice: the second ends at once (a very slow controller).
start --simulate boot:pid=0x3009,version=1.37,slow=1000 flash "$pkg" --yes
if wait_for "erasing"; then
  kill -INT "$pid"
  wait_for "Stopping" && kill -INT "$pid"
  finish
  [ "$code" -eq 130 ] && ! grep -qF "Stopped:" "$work/out" && ok || bad "second Ctrl-C: exit $code, want 130 at once"
else
  kill "$pid"; wait "$pid"; bad "second Ctrl-C: never started writing"
fi

# 5. Ctrl-C before the confirmation was answered (dry run blocks nothing, so
#    stop the wait for a controller instead): exit 130, nothing touched.
start --simulate app:vid=0x1234
if wait_for "Waiting for a controller"; then
  kill -INT "$pid"
  finish
  [ "$code" -eq 130 ] && ok || bad "Ctrl-C while waiting: exit $code, want 130"
else
  kill "$pid"; wait "$pid"; bad "never waited"
fi

# 6. Ctrl-C at the OK/Cancel prompt (standard input a terminal): the
#    question ends, nothing is written, exit 130.
if command -v script >/dev/null 2>&1; then
  rm -f "$work/out" "$work/pid"
  # An input that stays open and says nothing (not an end of input, which
  # answers the prompt); script gives the program a terminal, and the
  # program tells its own pid, for the signal.
  mkfifo "$work/in"
  exec 3<>"$work/in"
  script -qec "sh -c 'echo \$\$ >\"$work/pid\"; exec \"$bin\" --simulate boot:pid=0x3009,version=1.37 flash \"$pkg\"'" /dev/null \
    >"$work/out" 2>&1 <"$work/in" &
  spid=$!
  if wait_for "OK to flash?" && [ -s "$work/pid" ]; then
    kill -INT "$(cat "$work/pid")"
    wait "$spid"
    code=$?
    [ "$code" -eq 130 ] && grep -qF "Stopped: the controller is untouched." "$work/out" &&
      ! grep -qF "erasing" "$work/out" && ok || bad "Ctrl-C at the prompt: exit $code, want 130"
  else
    kill "$spid"; wait "$spid"; bad "the prompt never came"
  fi
  exec 3>&-
fi

echo "$passed passed, $fail failed"
[ "$fail" -eq 0 ]
