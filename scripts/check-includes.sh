#!/bin/sh
# Includes point down only. Fails, naming each offending line, when
#  - protocol/, firmware/, hid/ or platform/ include the front ends (app/,
#    cli/, gui/);
#  - protocol/, firmware/, hid/ or the portable part of platform/ include a
#    system backend (platform/linux/, platform/win32/, platform/qt/);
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

check "the core includes a front end" '^[[:space:]]*#[[:space:]]*include[[:space:]]+"(app|cli|gui)/' \
  protocol firmware hid platform
portable_platform=$(find platform -maxdepth 1 -type f \( -name '*.h' -o -name '*.cpp' \))
# shellcheck disable=SC2086
check "the portable core includes a system backend" \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]+"platform/(linux|win32|qt)/' \
  protocol firmware hid platform/sim platform/ui $portable_platform
check "a protocol includes the session" '^[[:space:]]*#[[:space:]]*include[[:space:]]+"protocol/update_session\.h"' \
  firmware protocol/appmode protocol/bootmode

[ "$status" -eq 0 ] && echo "includes point down only"
exit "$status"
