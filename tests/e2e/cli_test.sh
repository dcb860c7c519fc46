#!/bin/sh
# varnix-update end to end: each case runs the program and checks its exit
# code and what it printed.
set -u
bin=$1
mkpkg=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
passed=0

# expect NAME CODE PATTERN -- ARGS...: runs the program, checks the exit
# code and that the output (stdout+stderr) contains PATTERN (fixed string).
expect() {
  name=$1 code=$2 pattern=$3
  shift 4
  "$bin" "$@" >"$work/out" 2>&1 </dev/null
  got=$?
  if [ "$got" -ne "$code" ] || ! grep -qF -- "$pattern" "$work/out"; then
    echo "FAIL $name: exit $got (want $code), output:"
    sed 's/^/    /' "$work/out"
    echo "    (wanted to see: $pattern)"
    fail=$((fail + 1))
  else
    passed=$((passed + 1))
  fi
}

pkg=$work/fw.dat
"$mkpkg" "$pkg" --record pid=0x3009,version=1.40,address=0x08003400,size=1000,seed=3 \
                --record pid=0x6007,version=1.40b2,address=0x01018000,size=3000,seed=4 || exit 1
head -c 2000 "$pkg" >"$work/cut.dat"
: >"$work/empty.dat"
sim="--virtual-time --simulate"

expect "help" 0 "flash PACKAGE" -- --help
expect "usage: unknown command" 2 "unknown command 'frobnicate'" -- frobnicate
expect "usage: info without a package" 2 "'info' takes one PACKAGE" -- info
expect "usage: bad --lang" 2 "--lang takes zh or en" -- --lang fr list
expect "usage: bad simulated device" 2 "--simulate" -- --simulate warp list

expect "info lists the records" 0 "0x6007   1.40 beta2" -- info "$pkg"
expect "info names the record cut short" 1 "record 1 at offset 1028 (pid 0x6007): image of 3000 bytes runs past the end" -- info "$work/cut.dat"
expect "info on an empty file" 1 "the package is empty" -- info "$work/empty.dat"
expect "info on a missing file" 1 "cannot read the file" -- info "$work/none.dat"

expect "list an emulated boot loader" 0 "boot loader  $(printf %s f055):3208" -- $sim boot:pid=0x6007 list
expect "list an emulated updater" 0 "application-mode updater" -- $sim app list

expect "boot flash 0x6007" 0 "Firmware upgraded!" -- $sim boot:pid=0x6007,version=1.37 flash "$pkg" --yes
expect "boot flash shows the version change" 0 "New firmware 1.40 beta2 and current is 1.37" -- $sim boot:pid=0x6007,version=1.37 flash "$pkg" --yes
expect "boot flash 0x3009 takes the first record" 0 "New firmware 1.40 and current is 1.37" -- $sim boot:pid=0x3009,version=1.37 flash "$pkg" --yes
expect "app flash" 0 "Firmware upgraded!" -- $sim app:version=1.37 flash "$pkg" --yes
expect "app flash title" 0 "Varnix Update v2.30(DaraZov V1.37)" -- $sim app:version=1.37 flash "$pkg" --yes
expect "chinese texts" 0 "升级成功。" -- --lang zh $sim app:version=1.37 flash "$pkg" --yes
expect "no terminal and no --yes cancels" 1 "Cancelled: nothing was written." -- $sim app:version=1.37 flash "$pkg"
expect "a package cut short is refused before the device" 1 "runs past the end" -- $sim app flash "$work/cut.dat" --yes
expect "no controller" 3 "no controller found" -- $sim app:vid=0x1234 flash "$pkg" --yes
expect "device error ends with a failure" 1 "update failed" -- $sim app:version=1.37,error=0x15@50 flash "$pkg" --yes
expect "silent boot loader fails" 1 "update failed" -- $sim boot:pid=0x6007,silent flash "$pkg" --yes
expect "wait mode sees the controller" 0 "Controller: boot loader" -- $sim boot:pid=0x6007,version=1.37
expect "record file" 0 "Firmware upgraded!" -- $sim app:version=1.37 --record "$work/wire.txt" flash "$pkg" --yes
if ! grep -qi " OUT  00 05 00 1a 01 00 00" "$work/wire.txt"; then
  echo "FAIL record file: no GET_DEVICE_INFO report in it"; fail=$((fail + 1))
else
  passed=$((passed + 1))
fi

echo "$passed passed, $fail failed"
[ "$fail" -eq 0 ]
