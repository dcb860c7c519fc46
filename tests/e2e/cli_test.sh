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
# The state folder of this run only: resume points never mix with the user's.
export XDG_STATE_HOME="$work/state"

bad() {
  echo "FAIL $1"
  fail=$((fail + 1))
}
ok() { passed=$((passed + 1)); }

# expect NAME CODE PATTERN -- ARGS...: runs the program, checks the exit
# code and that the output (stdout+stderr) contains PATTERN (fixed string).
expect() {
  name=$1 code=$2 pattern=$3
  shift 4
  # Bounded: a program that blocks (on a FIFO, say) fails instead of hanging.
  timeout 30 "$bin" "$@" >"$work/out" 2>&1 </dev/null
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
                --record pid=0x6007,version=1.40b2,address=0x01018000,size=3000,seed=4 >/dev/null || exit 1
head -c 2000 "$pkg" >"$work/cut.dat"
: >"$work/empty.dat"
# First record made for a 0x6007 (another family than a 0x3009 loader), and
# one for an unknown product.
"$mkpkg" "$work/alt-first.dat" --record pid=0x6007,version=1.40,address=0x08003400,size=1000 >/dev/null || exit 1
"$mkpkg" "$work/other-pid.dat" --record pid=0x3001,version=1.40,address=0x08003400,size=1000 >/dev/null || exit 1
sim="--virtual-time --simulate"

expect "help" 0 "flash PACKAGE" -- --help
expect "help names the exit codes" 0 "4 refused (package or version), 5 cancelled by the user" -- --help
expect "usage: unknown command" 2 "unknown command 'frobnicate'" -- frobnicate
expect "usage: info without a package" 2 "'info' takes one PACKAGE" -- info
expect "usage: bad --lang" 2 "--lang takes zh or en" -- --lang fr list
expect "usage: --lang= form checked too" 2 "--lang takes zh or en" -- --lang=fr list
expect "usage: bad simulated device" 2 "--simulate" -- --simulate warp list
expect "usage: a flag given a value" 2 "--yes takes no value" -- --yes=1 list
expect "usage: -q with -v" 2 "exclude each other" -- -q -v list
# Usage errors follow --lang wherever it stands among the options.
expect "chinese usage: unknown option" 2 "未知选项“--frob”" -- --lang zh --frob list
expect "chinese usage: --lang after the error" 2 "请运行“varnix-update --help”查看用法。" -- --frob --lang=zh list
expect "chinese usage: flash without a package" 2 "“flash”需要一个固件包（PACKAGE）" -- --lang zh flash
expect "chinese usage: options that exclude each other" 2 "--quiet 与 --trace (-v) 不能同时使用" -- -q -v --lang zh list
expect "english usage by --lang" 2 "unknown option '--frob'" -- --lang en --frob list

expect "info lists the records" 0 "0x6007   1.40 beta2" -- info "$pkg"
expect "info names the record cut short" 4 "record 1 at offset 1028 (pid 0x6007): image of 3000 bytes runs past the end" -- info "$work/cut.dat"
expect "info on an empty file" 4 "the package is empty" -- info "$work/empty.dat"
# Every package file that cannot be used is refused alike: missing, not a
# regular file, or bad inside.
expect "info on a missing file" 4 "cannot read the file" -- info "$work/none.dat"
expect "flash of a missing file" 4 "cannot read the file" -- $sim app flash "$work/none.dat" --yes
expect "info on /dev/null" 4 "is not a regular file" -- info /dev/null
expect "-- ends the options" 0 "1.40 beta2" -- --lang=en info -- "$pkg"

# --- File names: bytes on Linux, in any locale, from any working directory ---
mkdir -p "$work/下载" "$work/dir" "$(printf "$work/caf\351")"
for file in "下载/固件.dat" "Pakét çà.dat" "$(printf 'caf\351/fw\377.dat')"; do
  cp "$pkg" "$work/$file"
  for locale in C C.UTF-8; do
    LC_ALL=$locale expect "info $file ($locale)" 0 "0x6007   1.40 beta2" -- info "$work/$file"
    LC_ALL=$locale expect "flash $file ($locale)" 0 "Firmware upgraded!" -- $sim boot:pid=0x6007,version=1.37 flash "$work/$file" --yes
  done
done
# In a subshell, whose counts are lost: its exit status carries the result.
if (cd "$work/下载" || exit 1
    before=$fail
    LC_ALL=C expect "flash from a non-ASCII working directory" 0 "Firmware upgraded!" -- $sim boot:pid=0x3009,version=1.37 flash 固件.dat --yes
    [ "$fail" -eq "$before" ]); then
  ok
else
  bad "flash from a non-ASCII working directory"
fi

# --- Only regular files are packages; nothing blocks ---
expect "a directory is refused" 4 "is a directory, not a package file" -- info "$work/dir"
expect "a directory is refused by flash" 4 "is a directory" -- $sim app flash "$work/dir" --yes
mkfifo "$work/fifo.dat"
expect "a FIFO is refused without blocking" 4 "is not a regular file" -- info "$work/fifo.dat"

# --- An output file that is the package is refused and the package kept ---
cp "$pkg" "$work/keep.dat"
ln -s "$work/keep.dat" "$work/link.dat"
ln "$work/keep.dat" "$work/hard.dat"
# (Both option forms; the temporary folder's name has no spaces.)
for out in "--record $work/keep.dat" "--trace-file $work/keep.dat" "--record=$work/link.dat" "--trace-file=$work/hard.dat"; do
  # shellcheck disable=SC2086
  expect "$out names the package" 2 "is the package" -- $sim app:version=1.37 $out flash "$work/keep.dat" --yes
  cmp -s "$pkg" "$work/keep.dat" && ok || bad "$out: the package was changed"
done

# --- --record and --trace-file never share a file, however it is named ---
mkdir -p "$work/o"
ln -s "$work/o/new.txt" "$work/o/dangling"
for pair in "$work/o/a.txt|$work/o/a.txt" "$work/o/b.txt|$work/o/./b.txt" \
            "$work/o/dangling|$work/o/new.txt" "$work/o/c.txt|$work/o/../o/c.txt"; do
  rec=${pair%%|*} tr=${pair#*|}
  expect "same file: $rec and $tr" 2 "--record and --trace-file name the same file" -- \
    $sim app:version=1.37 --record "$rec" --trace-file "$tr" flash "$pkg" --yes
  [ -e "$work/o/new.txt" ] && bad "same file: $rec and $tr: a file was written"
done
# Relative to the working directory, existing or not.
if (cd "$work/o" && before=$fail &&
    expect "same file: ./d.txt and d.txt" 2 "name the same file" -- $sim app:version=1.37 --record ./d.txt --trace-file d.txt flash "$pkg" --yes &&
    : >e.txt && expect "same file: existing e.txt and its absolute name" 2 "name the same file" -- \
      $sim app:version=1.37 --record e.txt --trace-file "$work/o/e.txt" flash "$pkg" --yes &&
    [ "$fail" -eq "$before" ]); then ok; else bad "same file, relative names"; fi
expect "two different output files are fine" 0 "Firmware upgraded!" -- \
  $sim app:version=1.37 --record "$work/o/r.txt" --trace-file "$work/o/t.txt" flash "$pkg" --yes
# Trace lines end with LF alone on this system.
if [ -s "$work/o/t.txt" ] && ! grep -q "$(printf '\r')" "$work/o/t.txt"; then ok; else bad "the trace file holds CR"; fi
grep -q "^Get_OffsetForUpdatefile\|^file_len\|cur_devVersion" "$work/o/t.txt" && ok || bad "the trace file lacks its lines"

# --- --json: every run ends with its outcome, usage errors and --help too ---
for args in "--json --frob" "--json info" "--json --lang fr list" "--json --help" "--json --version"; do
  # shellcheck disable=SC2086
  "$bin" $args >"$work/json" 2>/dev/null
  code=$?
  tail -n 1 "$work/json" | grep -q "\"event\":\"outcome\",\"result\":\"[a-z]*\",\"exit_code\":$code" && ok ||
    bad "varnix-update $args: no outcome line (exit $code): $(cat "$work/json")"
done
"$bin" --json --help 2>/dev/null | grep -q "Usage" && bad "--json --help wrote the help text to standard output" || ok

# --- varnix-mkpkg has its own --help ---
"$mkpkg" --help >"$work/o/help" 2>&1 && grep -q "Usage: varnix-mkpkg" "$work/o/help" && ok || bad "varnix-mkpkg --help"
"$mkpkg" >/dev/null 2>&1; [ $? -eq 2 ] && ok || bad "varnix-mkpkg without arguments is a usage error"

# --- A record or trace that could not be written says so ---
if [ -w /dev/full ]; then
  expect "--record on a full disk" 1 "--record /dev/full: not everything could be written; it is incomplete" -- $sim app:version=1.37 --record /dev/full flash "$pkg" --yes
  expect "--trace-file on a full disk" 1 "--trace-file /dev/full: not everything could be written; it is incomplete" -- $sim app:version=1.37 --trace-file=/dev/full flash "$pkg" --yes
fi

# --- Exit codes and the confirmation ---
expect "list an emulated boot loader" 0 "boot loader  $(printf %s f055):3208  firmware 1.37  pid 0x6007  layout alternate" -- $sim boot:pid=0x6007,version=1.37 list
expect "list an emulated updater" 0 "application-mode updater  f055:5750  firmware 1.37" -- $sim app:version=1.37 list
expect "list: a boot loader that does not answer" 0 "does not answer" -- $sim boot:pid=0x6007,silent list

expect "boot flash 0x6007" 0 "Firmware upgraded!" -- $sim boot:pid=0x6007,version=1.37 flash "$pkg" --yes
expect "boot flash shows the version change" 0 "New firmware 1.40 beta2 and current is 1.37" -- $sim boot:pid=0x6007,version=1.37 flash "$pkg" --yes
expect "boot flash 0x3009 takes the first record" 0 "New firmware 1.40 and current is 1.37" -- $sim boot:pid=0x3009,version=1.37 flash "$pkg" --yes
expect "app flash" 0 "Firmware upgraded!" -- $sim app:version=1.37 flash "$pkg" --yes
expect "app flash title" 0 "Varnix Update v2.30(DaraZov V1.37)" -- $sim app:version=1.37 flash "$pkg" --yes
expect "chinese texts" 0 "升级成功。" -- --lang zh $sim app:version=1.37 flash "$pkg" --yes
expect "chinese terminal texts" 0 "已校验" -- --lang zh $sim app:version=1.37 flash "$pkg" --yes
expect "no terminal and no --yes cancels" 5 "Cancelled: nothing was written." -- $sim app:version=1.37 flash "$pkg"
expect "a package cut short is refused before the device" 4 "runs past the end" -- $sim app flash "$work/cut.dat" --yes
expect "no controller" 3 "no controller found" -- $sim app:vid=0x1234 flash "$pkg" --yes
expect "device error ends with a failure" 1 "update failed" -- $sim app:version=1.37,error=0x15@50 flash "$pkg" --yes
expect "silent boot loader is not flashed" 1 "does not answer" -- $sim boot:pid=0x6007,silent flash "$pkg" --yes
expect "wait mode sees the controller" 0 "Controller: boot loader" -- $sim boot:pid=0x6007,version=1.37
expect "an updater that restarts after the end is followed to Verified" 0 "Verified" -- $sim app:version=1.37,end_restart=1500 flash "$pkg" --yes --require-verified
expect "dry run stops at the confirmation" 0 "Dry run" -- $sim boot:pid=0x3009,version=1.37 flash "$pkg" --yes --dry-run
expect "flash --json: progress names the controller" 0 '"event":"progress","path":"/dev/sim/hidraw1","percent":' -- $sim app:version=1.37 flash "$pkg" --yes --json
expect "flash --json: a refusal names the controller" 4 '"event":"answer","path":"/dev/sim/hidraw1","ok":false,"by":"refused"' -- $sim boot:pid=0x3009,version=1.50 flash "$pkg" --yes --json
"$bin" -q $sim app:version=1.37 flash "$pkg" --yes >"$work/out" 2>&1
[ $? -eq 0 ] && [ ! -s "$work/out" ] && ok || bad "-q printed: $(cat "$work/out")"

# Versions: downgrade and same version are named; a downgrade needs --force with --yes.
expect "downgrade refused with --yes alone" 4 "downgrade" -- $sim boot:pid=0x3009,version=1.50 flash "$pkg" --yes
expect "downgrade with --force" 0 "New firmware 1.40 and current is 1.50 (downgrade)" -- $sim boot:pid=0x3009,version=1.50 flash "$pkg" --yes --force
expect "same version" 0 "New firmware 1.40 and current is 1.40 (same version)" -- $sim boot:pid=0x3009,version=1.40 flash "$pkg" --yes
expect "a release after its beta is no downgrade" 0 "current is 1.40 beta3
" -- $sim boot:pid=0x3009,version=1.40b3 flash "$pkg" --yes
expect "no valid firmware" 0 "New firmware 1.40 and current is no valid firmware" -- $sim boot:pid=0x3009,version=none flash "$pkg" --yes
expect "chinese: a directory" 4 "是文件夹" -- --lang zh info "$work/dir"
expect "chinese: no controller" 3 "没有找到控制器" -- --lang zh $sim app:vid=0x1234 flash "$pkg" --yes
expect "chinese: no valid firmware" 0 "没有有效固件" -- --lang zh $sim boot:pid=0x3009,version=none flash "$pkg" --yes

# What the controller confirmed: verified, sent but not confirmed (exit 0,
# or 1 when the confirmation is required), and "updated" for a confirmed
# change that is no upgrade.
unconfirmed="The firmware was sent, but the controller did not confirm it."
expect "app: old version until re-plugged is not a failure" 0 "$unconfirmed" -- $sim app:version=1.37,old_version_after_end flash "$pkg" --yes
expect "app: no version answer is not a success" 0 "$unconfirmed" -- $sim app:version=1.37,no_version_after_end flash "$pkg" --yes
expect "app: --require-verified fails an unconfirmed update" 1 "did not confirm the new firmware (--require-verified)" -- $sim app:version=1.37,old_version_after_end flash "$pkg" --yes --require-verified
expect "app: --require-verified passes a verified one" 0 "Firmware upgraded!" -- $sim app:version=1.37,old_version_after_end=1500 flash "$pkg" --yes --require-verified
expect "chinese: sent but not confirmed" 0 "固件已发送，但手柄没有确认收到。" -- --lang zh $sim app:version=1.37,old_version_after_end flash "$pkg" --yes
expect "app: an 8 s erase before the first request" 0 "Firmware upgraded!" -- $sim app:version=1.37,erase_ms=8000 flash "$pkg" --yes
expect "confirmed downgrade says updated" 0 "Firmware updated!" -- $sim boot:pid=0x3009,version=1.50 flash "$pkg" --yes --force
expect "confirmed re-flash says updated" 0 "Firmware updated!" -- $sim app:version=1.40 flash "$pkg" --yes
expect "chinese: confirmed downgrade" 0 "更新成功。" -- --lang zh $sim app:version=1.50 flash "$pkg" --yes --force
expect "usage: --require-verified with --no-verify" 2 "--require-verified and --no-verify exclude each other" -- $sim app flash "$pkg" --yes --no-verify --require-verified
expect "help names --require-verified" 0 "--require-verified" -- --help
expect "flash --all: an unconfirmed row" 0 "updater      unconfirmed" -- --virtual-time --simulate app:old_version_after_end --simulate app flash "$pkg" --all --yes
expect "flash --all: --require-verified counts it as not updated" 1 "1 of 2 controllers updated" -- --virtual-time --simulate app:old_version_after_end --simulate app flash "$pkg" --all --yes --require-verified

# A record away from the boot loader's image address is refused; --force
# erases and writes it at the image address.
"$mkpkg" "$work/away.dat" --record pid=0x3009,version=1.40,address=0x08014000,size=1000 >/dev/null || exit 1
expect "record away from the image base refused" 4 "keeps its image at 0x08003400" -- $sim boot:pid=0x3009,version=1.37 flash "$work/away.dat" --yes
expect "record away from the image base with --force" 0 "Firmware upgraded!" -- $sim boot:pid=0x3009,version=1.37 flash "$work/away.dat" --yes --force

# Product ids: a record for another product is named; one for another family refused.
expect "record of another family refused" 4 "another family" -- $sim boot:pid=0x3009,version=1.37 flash "$work/alt-first.dat" --yes
expect "record of another family with --force" 0 "Note: this record is for product 0x6007, the boot loader is product 0x3009." -- $sim boot:pid=0x3009,version=1.37 flash "$work/alt-first.dat" --yes --force
expect "record of another product is named" 0 "Note: this record is for product 0x3001" -- $sim boot:pid=0x3009,version=1.37 flash "$work/other-pid.dat" --yes

# --device chooses among several; without it flash names them and stops.
two="--simulate boot:pid=0x3009,version=1.37 --simulate app:version=1.37"
expect "several controllers need --device" 2 "choose one with --device PATH" -- --virtual-time $two flash "$pkg" --yes
"$bin" --virtual-time $two list >"$work/list" 2>&1
app_path=$(grep "application-mode updater" "$work/list" | cut -d' ' -f1)
expect "--device picks the updater" 0 "Varnix Update v2.30(DaraZov V1.37)" -- --virtual-time $two --device "$app_path" flash "$pkg" --yes
expect "--device that is not there" 3 "no controller at /nowhere" -- --virtual-time $two --device /nowhere flash "$pkg" --yes

expect "record file" 0 "Firmware upgraded!" -- $sim app:version=1.37 --record "$work/wire.txt" flash "$pkg" --yes
grep -qi " OUT #1  00 05 00 1a 01 00 00" "$work/wire.txt" && ok || bad "record file: no GET_DEVICE_INFO report in it"

# --- The prompt on a terminal: y, yes, 是 (Chinese texts) and nothing else ---
if command -v script >/dev/null 2>&1; then
  prompt() {  # ANSWER CODE [OPTIONS...]
    answer=$1 want=$2
    shift 2
    printf '%s\n' "$answer" | script -qec "'$bin' $* --virtual-time --simulate app:version=1.37 flash '$pkg'" /dev/null >"$work/out" 2>&1
    got=$?
    [ "$got" -eq "$want" ] && ok || { bad "prompt answer '$answer' $*: exit $got, want $want"; sed 's/^/    /' "$work/out"; }
  }
  prompt y 0
  prompt YES 0
  prompt o 5
  prompt n 5
  prompt "是" 0 --lang zh
  prompt "是" 5 --lang en

  # Several controllers: a choice outside the list asks again; the end of
  # input cancels with a word.
  choose() {  # INPUT CODE PATTERN
    printf "$1" | script -qec "'$bin' --virtual-time $two flash '$pkg'" /dev/null >"$work/out" 2>&1
    got=$?
    if [ "$got" -eq "$2" ] && grep -qF -- "$3" "$work/out"; then ok; else
      bad "device prompt '$1': exit $got, want $2 and '$3'"; sed 's/^/    /' "$work/out"
    fi
  }
  choose 'x\n9\n2\ny\n' 0 "'9' is not in the list: type a number from 1 to 2"
  choose '0\n1\ny\n' 0 "Firmware upgraded!"
  choose '3\n\004' 5 "cancelled: no controller was chosen"

  # The bar fits the terminal's width, with the phase in front of it.
  for cols in 50 120; do
    script -qec "stty cols $cols; '$bin' --virtual-time --simulate boot:pid=0x3009,version=1.37 flash '$pkg' --yes" /dev/null >"$work/out" 2>&1
    widest=$(tr '\r' '\n' <"$work/out" | grep -F '[' | awk '{ if (length($0) > w) w = length($0) } END { print w + 0 }')
    grep -qF "writing [" "$work/out" && [ "$widest" -gt 0 ] && [ "$widest" -lt "$cols" ] && ok ||
      bad "bar of $widest columns on a terminal of $cols"
  done
fi

# --- An unplug mid-flash is named; the next run checks the saved point and,
# on another emulated controller (fresh flash), says it starts over ---
expect "unplug mid-flash is named" 1 "update failed: the controller was disconnected" -- $sim boot:pid=0x3009,version=1.37,unplug=12 flash "$pkg" --yes
expect "a resume point that does not hold starts over" 0 "the check found other data: starting over" -- $sim boot:pid=0x3009,version=1.37 flash "$pkg" --yes
expect "unplug named in Chinese" 1 "升级失败: 控制器已断开连接" -- --lang zh $sim boot:pid=0x3009,version=1.37,unplug=12 flash "$pkg" --yes
expect "starting over in Chinese, with the erase phase" 0 '"phase":"erasing"' -- --lang zh --json $sim boot:pid=0x3009,version=1.37 flash "$pkg" --yes
grep -qF "检查发现数据不一致：从头开始" "$work/out" && ok || bad "starting over in Chinese: not said"

# --- Every attached controller at once: each its own record and answer, a
# row per controller, exit 0 only when all were updated ---
all="--virtual-time --simulate app:version=1.37 --simulate boot:pid=0x3009 --simulate boot:pid=0x6007"
expect "flash --all updates each controller" 0 "3 of 3 controllers updated" -- $all flash "$pkg" --all --yes
expect "flash --all: one unplugged fails alone" 1 "3 of 4 controllers updated" -- $all --simulate boot:pid=0x3009,unplug=20 flash "$pkg" --all --yes
expect "flash --all: its row says why" 1 "boot loader  failed       the controller was disconnected" -- $all --simulate boot:pid=0x3009,unplug=20 flash "$pkg" --all --yes
expect "flash --all without --yes off a terminal is cancelled" 5 "0 of 3 controllers updated" -- $all flash "$pkg" --all
expect "flash --all: JSON results carry the path" 0 '"event":"result","path":"/dev/sim/hidraw3","personality":"boot-loader","result":"done"' -- $all flash "$pkg" --all --yes --json
expect "flash --all: no controller" 3 "no controller found" -- $sim app:vid=0x1234 flash "$pkg" --all --yes
expect "usage: --all with --device" 2 "--all and --device exclude each other" -- $all flash "$pkg" --all --device x

# --- The manual page documents every option of --help, every exit code and
# every environment variable the program reads ---
man=$(dirname "$0")/../../packaging/varnix-update.1
if [ -f "$man" ]; then
  sed 's/\\-/-/g' "$man" >"$work/man"
  for option in $("$bin" --help | grep -o -- '--[a-z][a-z-]*' | sort -u) -q -v -y -n -h; do
    grep -qF -- "$option" "$work/man" && ok || bad "the manual page lacks $option"
  done
  for code in 0 1 2 3 4 5 130 143; do
    grep -qx "\.B $code" "$work/man" && ok || bad "the manual page lacks exit status $code"
  done
  for variable in LC_ALL LC_MESSAGES LANG XDG_STATE_HOME HOME; do
    grep -qF "$variable" "$work/man" && ok || bad "the manual page lacks $variable"
  done
fi

echo "$passed passed, $fail failed"
[ "$fail" -eq 0 ]
