#!/bin/sh
# The terminal program keeps the computer awake while it flashes: a D-Bus
# daemon of this test's own stands in for the system bus, with a mock logind
# (python3-dbusmock's logind template) on it. During a flash
# `systemd-inhibit --list` on that bus shows our block lock on sleep,
# shutdown, idle and the lid switch; after it, nothing. Where logind or the
# whole bus is missing, the flash goes on and the trace says so.
#   inhibit_test.sh VARNIX_UPDATE VARNIX_MKPKG
set -u
bin=$1
mkpkg=$2
work=$(mktemp -d)
daemon=
mock=
flash=
cleanup() {
  for p in $flash $mock $daemon; do kill "$p" 2>/dev/null; done
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail=0
passed=0
bad() { echo "FAIL $1"; for f in "$@"; do [ -f "$f" ] && sed 's/^/    /' "$f"; done; fail=$((fail + 1)); }
ok() { passed=$((passed + 1)); }
export XDG_STATE_HOME="$work/state"

# The bus: a session-style daemon on a socket of ours, taken as the system bus
# by everything started from here.
address="unix:path=$work/system_bus_socket"
: >"$work/daemon.out"
dbus-daemon --session --nofork --nopidfile --address="$address" --print-address=1 >"$work/daemon.out" 2>&1 &
daemon=$!
export DBUS_SYSTEM_BUS_ADDRESS="$address"
i=0
until grep -q "^unix:" "$work/daemon.out"; do
  i=$((i + 1))
  if [ $i -gt 100000 ] || ! kill -0 "$daemon" 2>/dev/null; then
    echo "dbus-daemon did not start"; cat "$work/daemon.out"; exit 1
  fi
done

pkg=$work/fw.dat
"$mkpkg" "$pkg" --record pid=0x3009,version=1.40,address=0x08003400,size=6000,seed=1 >/dev/null || exit 1
slow="boot:pid=0x3009,version=1.37,slow=2"
list() { systemd-inhibit --list --no-pager --no-legend 2>&1; }

# 1. No logind on the bus: the flash goes on, the trace says why.
"$bin" --trace-file "$work/no-logind.trace" --virtual-time --simulate "$slow" flash "$pkg" --yes >"$work/out" 2>&1
code=$?
[ $code -eq 0 ] && ok || bad "without logind, virtual time: exit $code" "$work/out"
grep -q "logind" "$work/no-logind.trace" && bad "on the virtual clock no inhibitor is asked for" "$work/no-logind.trace" || ok
"$bin" --trace-file "$work/no-logind.trace" --simulate "$slow" flash "$pkg" --yes >"$work/out" 2>&1
code=$?
[ $code -eq 0 ] && ok || bad "without logind: exit $code" "$work/out"
grep -q "logind is absent, so nothing keeps the computer awake during the flash" "$work/no-logind.trace" && ok ||
  bad "without logind: not in the trace" "$work/no-logind.trace"

# 2. No bus at all.
DBUS_SYSTEM_BUS_ADDRESS="unix:path=$work/nothing-here" "$bin" --trace-file "$work/no-bus.trace" \
  --simulate "$slow" flash "$pkg" --yes >"$work/out" 2>&1
code=$?
[ $code -eq 0 ] && ok || bad "without a bus: exit $code" "$work/out"
grep -q "no system bus, so nothing keeps the computer awake during the flash" "$work/no-bus.trace" && ok ||
  bad "without a bus: not in the trace" "$work/no-bus.trace"

# 3. With logind: the lock is listed while the flash runs, and not after.
/usr/bin/python3 -m dbusmock --system --template logind >"$work/mock.out" 2>&1 &
mock=$!
timeout 20 gdbus wait --system --timeout 15 org.freedesktop.login1 || { bad "the mock logind did not start" "$work/mock.out"; exit 1; }
before=$(list)
echo "$before" | grep -q "Varnix Update" && bad "a lock before the flash" || ok
"$bin" --trace-file "$work/flash.trace" --simulate "$slow" flash "$pkg" --yes >"$work/out" 2>&1 &
flash=$!
seen=
while kill -0 "$flash" 2>/dev/null; do
  now=$(list)
  if echo "$now" | grep -q "Varnix Update"; then
    seen=$now
    break
  fi
done
wait "$flash"
code=$?
flash=
[ $code -eq 0 ] && ok || bad "with logind: exit $code" "$work/out"
if [ -n "$seen" ]; then
  ok
  echo "during the flash: $seen"
  echo "$seen" | grep "Varnix Update" | grep -q "sleep:shutdown:idle:handle-lid-switch" && ok || bad "not every lock: $seen"
  echo "$seen" | grep "Varnix Update" | grep -q "block" && ok || bad "not a block lock: $seen"
else
  bad "the lock was never listed during the flash" "$work/flash.trace"
fi
grep -q "logind inhibitor taken: sleep:shutdown:idle:handle-lid-switch, block" "$work/flash.trace" && ok ||
  bad "taken: not in the trace" "$work/flash.trace"
grep -q "logind inhibitor released" "$work/flash.trace" && ok || bad "released: not in the trace" "$work/flash.trace"
# The lock ends with the program's descriptor; the mock drops it on the
# hang-up, which it may handle just after this first question.
gone=
for i in 1 2 3 4 5 6 7 8 9 10; do
  if ! list | grep -q "Varnix Update"; then gone=1; break; fi
done
[ -n "$gone" ] && ok || bad "the lock is still listed after the flash: $(list)"

echo "logind inhibitor: $passed passed, $fail failed"
[ $fail -eq 0 ]
