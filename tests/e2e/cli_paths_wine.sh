#!/bin/sh
# varnix-update.exe under Wine with file names outside ASCII: the command
# line arrives as UTF-16 and files are opened with the wide API, so Chinese
# and accented names work for info and flash, also from such a working
# directory.
#
#   cli_paths_wine.sh WINE-RUN PREFIX varnix-update.exe varnix-mkpkg.exe
set -u
wine_run=$1 prefix=$2 exe=$3 mkpkg=$4
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Wine turns the Unix command line into UTF-16 by the locale's character set.
export LC_ALL=C.UTF-8
fail=0
passed=0

run() {  # DIR CODE PATTERN -- program args...: runs in DIR under Wine
  dir=$1 code=$2 pattern=$3
  shift 4
  (cd "$dir" && timeout 120 "$wine_run" --prefix "$prefix" -- "$@") >"$work/out" 2>&1 </dev/null
  got=$?
  if [ "$got" -ne "$code" ] || ! grep -qF -- "$pattern" "$work/out"; then
    echo "FAIL in $dir: $*: exit $got (want $code), output:"
    sed 's/^/    /' "$work/out"
    fail=$((fail + 1))
  else
    passed=$((passed + 1))
  fi
}

mkdir -p "$work/下载" "$work/Dossier été"
(cd "$work" && "$wine_run" --prefix "$prefix" -- "$mkpkg" fw.dat \
  --record pid=0x3009,version=1.40,address=0x08003400,size=1000) >/dev/null 2>&1 || { echo "FAIL varnix-mkpkg"; exit 1; }
cp "$work/fw.dat" "$work/下载/固件.dat"
cp "$work/fw.dat" "$work/Dossier été/Paquet à jour.dat"
for name in "下载/固件.dat" "Dossier été/Paquet à jour.dat"; do
  run "$work" 0 "0x3009   1.40" -- "$exe" info "$name"
  run "$work" 0 "Firmware upgraded!" -- "$exe" --virtual-time --simulate boot:pid=0x3009,version=1.37 flash "$name" --yes
done
run "$work/下载" 0 "Firmware upgraded!" -- "$exe" --virtual-time --simulate app:version=1.37 flash "固件.dat" --yes
run "$work" 4 "is a directory" -- "$exe" info "下载"
# An output that is the package is refused and the package kept.
cp "$work/下载/固件.dat" "$work/keep.dat"
run "$work" 2 "is the package" -- "$exe" --virtual-time --simulate app:version=1.37 --record "下载/固件.dat" flash "下载/固件.dat" --yes
cmp -s "$work/keep.dat" "$work/下载/固件.dat" && passed=$((passed + 1)) || { echo "FAIL the package was changed"; fail=$((fail + 1)); }

echo "$passed passed, $fail failed"
[ "$fail" -eq 0 ]
