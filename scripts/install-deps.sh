#!/bin/sh
# Installs the Debian packages the build and the tests need (as root),
# from the lists in scripts/deps/: the lists named as arguments (such as
# "build"), or all of them. Does nothing when all are present.
set -eu
here=$(cd "$(dirname "$0")" && pwd)
if [ $# -gt 0 ]; then
  lists=""
  for name in "$@"; do
    [ -f "$here/deps/$name.txt" ] || { echo "install-deps: no list scripts/deps/$name.txt" >&2; exit 2; }
    lists="$lists $here/deps/$name.txt"
  done
else
  lists=$(ls "$here"/deps/*.txt)
fi
# shellcheck disable=SC2086
pkgs=$(cat $lists | sed 's/#.*//' | tr -s ' \n' '\n' | grep -v '^$' | sort -u)
missing=""
for p in $pkgs; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing="$missing $p"
done
if [ -n "$missing" ]; then
  echo "Installing:$missing"
  if [ "$(id -u)" -ne 0 ]; then
    echo "install-deps: run as root to install:$missing" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  # shellcheck disable=SC2086
  apt-get install -y -qq --no-install-recommends $missing
fi
