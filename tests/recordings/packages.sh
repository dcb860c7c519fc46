#!/bin/sh
# The packages the corpus is flashed with, made alike every time.
# Usage: packages.sh VARNIX_MKPKG DIR
set -eu
mkpkg=$1; dir=$2
"$mkpkg" "$dir/all.dat" \
  --record pid=0x3009,version=1.40,address=0x08003400,size=3000 \
  --record pid=0x6007,version=1.40,address=0x01018000,size=3000 \
  --record pid=0x3208,version=1.40,address=0x08014000,size=3000 >/dev/null
"$mkpkg" "$dir/old.dat" --record pid=0x3009,version=1.30,address=0x08003400,size=700 >/dev/null
"$mkpkg" "$dir/none.dat" --record pid=0x6006,version=1.40,address=0x01018000,size=700 >/dev/null
