#!/bin/bash
# Tab completion of varnix-update: candidates come whole (names with spaces
# are one candidate each) and Tab never starts the program.
set -u
completion=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail=0
passed=0

# A varnix-update that leaves a mark when started and then hangs, as one
# waiting for a silent controller would.
mkdir -p "$work/bin" "$work/pk/sub dir"
printf '#!/bin/sh\n: >"%s/started"\nsleep 30\n' "$work" >"$work/bin/varnix-update"
chmod +x "$work/bin/varnix-update"
export PATH="$work/bin:$PATH"
: >"$work/pk/My Package.dat"
: >"$work/pk/other.DAT"
: >"$work/pk/notes.txt"
# shellcheck disable=SC1090
source "$completion"

# complete WANT WORDS...: completes the last word, compares the candidates
# (sorted, one per line) with WANT (lines separated by |).
complete_words() {
  local want=$1
  shift
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMP_LINE="$*"
  COMP_POINT=${#COMP_LINE}
  COMPREPLY=()
  _varnix_update
  local got
  got=$(printf '%s\n' "${COMPREPLY[@]}" | sort | paste -sd'|')
  if [ "$got" = "$want" ]; then
    passed=$((passed + 1))
  else
    echo "FAIL completing '${*: -1}' after '${*:1:$#-1}': got '$got', want '$want'"
    fail=$((fail + 1))
  fi
}

cd "$work/pk" || exit 1
complete_words "My Package.dat" varnix-update flash "My"
complete_words "My Package.dat|other.DAT|sub dir" varnix-update info ""
complete_words "My Package.dat|notes.txt|other.DAT|sub dir" varnix-update --record ""
complete_words "sub dir" varnix-update flash "sub"
complete_words "flash" varnix-update fl
complete_words "--dry-run" varnix-update flash --dr
complete_words "zh" varnix-update --lang z
complete_words "boot:pid=0x3009|boot:pid=0x6007" varnix-update --simulate boot

# --device offers the system's HID nodes and nothing else, without asking
# any controller.
want=$(for n in /dev/hidraw*; do [ -e "$n" ] && echo "$n"; done | sort | paste -sd'|')
start=$SECONDS
complete_words "$want" varnix-update --device ""
complete_words "" varnix-update --device "/nowhere"
if [ -e "$work/started" ] || [ $((SECONDS - start)) -gt 5 ]; then
  echo "FAIL Tab started the program"
  fail=$((fail + 1))
else
  passed=$((passed + 1))
fi

echo "$passed passed, $fail failed"
[ "$fail" -eq 0 ]
