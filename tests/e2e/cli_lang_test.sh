#!/bin/sh
# varnix-update under --lang zh: each message path is run and what the user
# sees (standard output and error) may hold no English word but names: paths,
# numbers, option and command names, product names and a few technical terms.
set -u
bin=$1
mkpkg=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_STATE_HOME="$work/state"
fail=0
passed=0

# The words a Chinese text may hold: names, commands and their operands,
# technical terms. Everything else of two or more Latin letters is English
# left untranslated.
allowed=" Varnix Update DaraZov USB varnix update mkpkg PACKAGE PATH FILE DEVICE VALUE OPTIONS COMMAND ARGS DIR HID doctor report 
 list info flash app boot pid version vid zh en opt dat Ctrl SIGINT SIGTERM HOME LED BOOT udev udevadm trigger ls
 dev hidraw hidraw0 Linux CRC JSON LC_ALL LC_MESSAGES LANG beta "

pkg=$work/fw.dat
"$mkpkg" "$pkg" --record pid=0x3009,version=1.40,address=0x08003400,size=1000,seed=3 \
                --record pid=0x6007,version=1.40b2,address=0x01018000,size=3000,seed=4 >/dev/null || exit 1
head -c 2000 "$pkg" >"$work/cut.dat"
head -c 40 "$pkg" >"$work/header.dat"
: >"$work/empty.dat"
mkdir "$work/dir"
"$mkpkg" "$work/zero.dat" --record pid=0x3009,version=1.40,address=0x08003400,size=0 >/dev/null || exit 1
"$mkpkg" "$work/alt-first.dat" --record pid=0x6007,version=1.40,address=0x08003400,size=1000 >/dev/null || exit 1
"$mkpkg" "$work/other-pid.dat" --record pid=0x3001,version=1.40,address=0x08003400,size=1000 >/dev/null || exit 1
"$mkpkg" "$work/no6007.dat" --record pid=0x3009,version=1.40,address=0x08003400,size=1000 >/dev/null || exit 1
truncate -s 3G "$work/huge.dat"
sim="--virtual-time --simulate"
two="--virtual-time --simulate boot:pid=0x3009,version=1.37 --simulate app:version=1.37"

# run NAME -- ARGS...: runs the program under --lang zh and flags English.
run() {
  name=$1
  shift 2
  timeout 30 "$bin" --lang zh "$@" >"$work/out" 2>&1 </dev/null
  # Names out: paths, numbers and ids, options, what is quoted (commands,
  # the user's own words).
  words=$(sed -e "s|$work[^ ：，（）“”]*||g" -e 's/“[^”]*”//g' \
              -e 's|/[A-Za-z0-9_./*-]*||g' \
              -e 's/0x[0-9a-fA-F]*//g' -e 's/[0-9a-f]\{4\}:[0-9a-f]\{4\}//g' \
              -e 's/--*[a-z][a-z-]*//g' -e 's/\[y\/N\]//g' -e 's/L+R+HOME//g' \
              "$work/out" | grep -oE '[A-Za-z_]{2,}' | sort -u)
  english=
  for w in $words; do
    case "$allowed" in *" $w "*) ;; *) english="$english $w" ;; esac
  done
  # The dialog's instructions name its button; the terminal has none.
  if grep -qE '按钮|点击|Click|button' "$work/out"; then
    echo "FAIL $name: the dialog's instructions"
    sed 's/^/    /' "$work/out"
    fail=$((fail + 1))
  elif [ -n "$english" ]; then
    echo "FAIL $name: English words:$english"
    sed 's/^/    /' "$work/out"
    fail=$((fail + 1))
  elif [ ! -s "$work/out" ]; then
    echo "FAIL $name: printed nothing"
    fail=$((fail + 1))
  else
    passed=$((passed + 1))
  fi
  # And the other way round: no Chinese under --lang en.
  timeout 30 "$bin" --lang en "$@" >"$work/out" 2>&1 </dev/null
  if LC_ALL=C.UTF-8 grep -qP '\p{Han}' "$work/out"; then
    echo "FAIL $name (en): Chinese text"
    sed 's/^/    /' "$work/out"
    fail=$((fail + 1))
  else
    passed=$((passed + 1))
  fi
}

run "help" -- --help
run "usage: unknown option" -- --frob
run "usage: unknown command" -- frobnicate
run "usage: --all with --device" -- $sim app flash "$pkg" --all --device x
run "usage: same output file" -- $sim app --record "$work/a" --trace-file "$work/a" flash "$pkg" --yes

run "info" -- info "$pkg"
run "info: cut short" -- info "$work/cut.dat"
run "info: header cut short" -- info "$work/header.dat"
run "info: empty" -- info "$work/empty.dat"
run "info: zero length" -- info "$work/zero.dat"
run "info: missing" -- info "$work/none.dat"
run "info: folder" -- info "$work/dir"
run "info: not a regular file" -- info /dev/null
run "info: larger than a package" -- info "$work/huge.dat"

run "list" -- $sim boot:pid=0x6007,version=1.37 --simulate app:version=1.37 --simulate boot:pid=0x3009,version=none --simulate boot:pid=0x6007,silent list
run "list: none" -- $sim app:vid=0x1234 list
run "wait for a controller" -- $sim boot:pid=0x6007,version=1.37
run "wait: no firmware" -- $sim boot:pid=0x3009,version=none

run "flash: updater" -- $sim app:version=1.37 flash "$pkg" --yes
run "flash: boot loader" -- $sim boot:pid=0x6007,version=1.37 flash "$pkg" --yes
run "flash: no valid firmware" -- $sim boot:pid=0x3009,version=none flash "$pkg" --yes
run "flash: no record for the product" -- $sim boot:pid=0x6007,version=1.37 flash "$work/no6007.dat" --yes
run "flash: downgrade refused" -- $sim boot:pid=0x3009,version=1.50 flash "$pkg" --yes
run "flash: same version" -- $sim boot:pid=0x3009,version=1.40 flash "$pkg" --yes
run "flash: another family" -- $sim boot:pid=0x3009,version=1.37 flash "$work/alt-first.dat" --yes
run "flash: another product" -- $sim boot:pid=0x3009,version=1.37 flash "$work/other-pid.dat" --yes
run "flash: controller failure" -- $sim app:version=1.37,error=0x15@50 flash "$pkg" --yes
run "flash: unplugged" -- $sim boot:pid=0x3009,version=1.37,unplug=20 flash "$pkg" --yes
run "flash: silent boot loader" -- $sim boot:pid=0x6007,silent flash "$pkg" --yes
run "flash: no controller" -- $sim app:vid=0x1234 flash "$pkg" --yes
run "flash: no controller at" -- $two --device /nowhere flash "$pkg" --yes
run "flash: several" -- $two flash "$pkg" --yes
run "flash: dry run" -- $sim boot:pid=0x3009,version=1.37 flash "$pkg" --yes --dry-run
run "flash: no terminal to ask" -- $sim app:version=1.37 flash "$pkg"
run "flash: cut short" -- $sim app flash "$work/cut.dat" --yes
run "flash: larger than a package" -- $sim app flash "$work/huge.dat" --yes
run "flash --all" -- $sim boot:pid=0x6007,silent --simulate app:version=1.37 --simulate boot:pid=0x3009,version=1.37,unplug=20 \
  --simulate boot:pid=0x3009,version=1.50 flash "$pkg" --all --yes

echo "$passed passed, $fail failed"
[ "$fail" -eq 0 ]
