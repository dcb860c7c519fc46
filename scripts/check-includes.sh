#!/bin/sh
# Includes point down only. Fails, naming each offending line, when
#  - the core (app/, hid/, firmware/, protocol/) includes the emulator or
#    anything of tests/;
#  - protocol/, firmware/ or hid/ include a front end (app/, cli/, gui/,
#    win/);
#  - platform/ (the OS services) includes the dialog layer, the emulator,
#    the core or a front end;
#  - dialog/ includes a protocol, the package, device access or a front end;
#  - emulator/ includes a front end, the dialog layer or anything of tests/;
#  - anything shipped (the folders the programs are built from) includes
#    tests/;
#  - the portable code includes a system backend (platform/linux/,
#    platform/win32/, dialog/qt/, dialog/win32/);
#  - the selection or a protocol (firmware/, protocol/appmode/,
#    protocol/bootmode/) includes the session that is built from them.
# Usage: check-includes.sh [SOURCE_DIR]
set -eu
root=${1:-$(cd "$(dirname "$0")/.." && pwd)}
cd "$root"
status=0

check() {  # description, extended regex, directories or files...
  what=$1; pattern=$2; shift 2
  found=$(grep -rnE --include='*.h' --include='*.cpp' --include='*.in' "$pattern" "$@" 2>/dev/null || true)
  if [ -n "$found" ]; then
    echo "$what:" >&2
    echo "$found" >&2
    status=1
  fi
}

inc='^[[:space:]]*#[[:space:]]*include[[:space:]]+"'
# Test code is reached as "tests/..." or, through the test programs' include
# path, as "support/...".
tests_dirs='(tests|support)/'

check "the core includes the emulator or test code" "$inc(emulator/|$tests_dirs)" \
  app hid firmware protocol
check "the core includes a front end" "$inc(app|cli|gui|win)/" \
  protocol firmware hid
check "the OS services include the dialog layer, the emulator, the core or a front end" \
  "$inc(dialog|emulator|app|hid|firmware|protocol|cli|gui|win)/" \
  platform
check "the dialog layer includes a protocol, the package, device access or a front end" \
  "$inc(protocol|firmware|hid|app|cli|gui|win)/" \
  dialog
check "the emulator includes a front end, the dialog layer or test code" \
  "$inc((app|cli|gui|win|dialog)/|$tests_dirs)" \
  emulator
check "shipped code includes test code" "$inc$tests_dirs" \
  app cli gui win dialog emulator platform hid firmware protocol tools packaging
portable_platform=$(find platform dialog -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \))
# shellcheck disable=SC2086
check "the portable core includes a system backend" \
  "$inc(platform/(linux|win32)|dialog/(qt|win32))/" \
  protocol firmware hid emulator $portable_platform
check "a protocol includes the session" "${inc}protocol/update_session\.h\"" \
  firmware protocol/appmode protocol/bootmode

[ "$status" -eq 0 ] && echo "includes point down only"
exit "$status"
