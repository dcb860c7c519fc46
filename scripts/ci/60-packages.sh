#!/bin/sh
# The Debian packages as a user gets them: built from a Release build by
# scripts/package.sh, checked with lintian (no error, no warning), and
# unpacked into a scratch root to see what lands where. Also the warning
# about the placeholder vendor id, at configure and at package time.
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
dir="$root/build/package"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail() { echo "packages: $*" >&2; exit 1; }

echo "== packages: build (Release, stripped)"
sh "$root/scripts/package.sh" "$dir" -DVARNIX_QT=ON -DMAKER_VENDOR_ID=0xF055 2>"$scratch/package.err" \
  || { cat "$scratch/package.err" >&2; exit 1; }
cat "$scratch/package.err" >&2
version=$(dpkg-parsechangelog -l "$root/packaging/debian/changelog" -S Version)
cli="$dir/varnix-update_${version}_$(dpkg --print-architecture).deb"
gui="$dir/varnix-update-gui_${version}_$(dpkg --print-architecture).deb"
for deb in "$cli" "$gui"; do
  [ -f "$deb" ] || fail "no $(basename "$deb"): the changelog's version $version is not the project's?"
done
# Built with the placeholder: cpack has to have said so.
grep -q 'placeholder vendor id' "$scratch/package.err" || fail "no placeholder warning from cpack"

echo "== packages: lintian"
lintian --fail-on error,warning --display-info "$cli" "$gui"

echo "== packages: fields"
cli_depends=$(dpkg-deb --field "$cli" Depends)
gui_depends=$(dpkg-deb --field "$gui" Depends)
echo "varnix-update depends on: $cli_depends"
echo "varnix-update-gui depends on: $gui_depends"
case $cli_depends in *libudev1*) ;; *) fail "varnix-update does not depend on libudev1" ;; esac
# The logind inhibitor (sd-bus) that keeps the computer awake while flashing.
case $cli_depends in *libsystemd0*) ;; *) fail "varnix-update does not depend on libsystemd0" ;; esac
case $cli_depends in *qt6*|*libqt*) fail "varnix-update depends on Qt" ;; esac
for need in "varnix-update (= $version)" libqt6widgets6 qt6-qpa-plugins; do
  case $gui_depends in *"$need"*) ;; *) fail "varnix-update-gui does not depend on $need" ;; esac
done

echo "== packages: unpacked into a scratch root"
root_dir="$scratch/root"
for deb in "$cli" "$gui"; do
  dpkg-deb -x "$deb" "$root_dir"
  dpkg-deb --contents "$deb" | awk '{print $6}' | sed 's|^\./|/|' > "$scratch/$(basename "$deb").list"
done
(cd "$root_dir" && find . ! -type d | sed 's|^\.||' | sort)
expect() {  # package list, files...
  list=$1; shift
  for f in "$@"; do
    grep -qx "$f" "$scratch/$list" || fail "$f is not in $list"
  done
}
expect "$(basename "$cli").list" /usr/bin/varnix-update /usr/lib/udev/rules.d/70-varnix-update.rules \
  /usr/share/man/man1/varnix-update.1.gz /usr/share/bash-completion/completions/varnix-update \
  /usr/share/doc/varnix-update/copyright /usr/share/doc/varnix-update/changelog.gz
expect "$(basename "$gui").list" /usr/bin/varnix-update-gui /usr/share/applications/varnix-update-gui.desktop \
  /usr/share/metainfo/example.varnix.updater.metainfo.xml \
  /usr/share/icons/hicolor/48x48/apps/varnix-update-gui.png /usr/share/man/man1/varnix-update-gui.1.gz \
  /usr/share/doc/varnix-update-gui/copyright /usr/share/doc/varnix-update-gui/changelog.gz
# Each file in one package only, and nothing of the tests or tools.
if sort "$scratch"/*.deb.list | grep -v '/$' | uniq -d | grep .; then
  fail "files in both packages"
fi
if grep -h -e mkpkg -e test -e bench -e fuzz "$scratch"/*.deb.list; then
  fail "tests or tools in a package"
fi
for program in varnix-update varnix-update-gui; do
  if readelf -S "$root_dir/usr/bin/$program" | grep -q -e '\.symtab' -e '\.debug_'; then
    fail "$program is not stripped"
  fi
done
"$root_dir/usr/bin/varnix-update" --version
"$root_dir/usr/bin/varnix-update" --help | grep -q '^Usage: varnix-update'
"$root_dir/usr/bin/varnix-update-gui" --help | grep -q '^Usage: varnix-update-gui'
# The placeholder is said in the rule itself.
grep -q 'placeholder vendor id f055' "$root_dir/usr/lib/udev/rules.d/70-varnix-update.rules" \
  || fail "the udev rule does not say that its vendor id is a placeholder"
ls -l "$cli" "$gui"

echo "== packages: the vendor id warning at configure time"
# The placeholder in another spelling still warns; a real id does not, and
# reaches the udev rule.
for case in "61525 warn f055" "0x1234 quiet 1234"; do
  set -- $case
  out="$scratch/configure-$1"
  cmake -S "$root" -B "$out" -G Ninja -DVARNIX_TESTS=OFF -DVARNIX_BENCHMARKS=OFF -DVARNIX_QT=OFF \
        -DMAKER_VENDOR_ID="$1" >/dev/null 2>"$out.err" || { cat "$out.err" >&2; fail "configure with $1"; }
  if grep -q 'MAKER_VENDOR_ID is the placeholder' "$out.err"; then said=warn; else said=quiet; fi
  [ "$said" = "$2" ] || fail "MAKER_VENDOR_ID=$1: expected $2, got $said"
  grep -q "idVendor}==\"$3\", ATTRS{idProduct}==\"3208\"" "$out/packaging/70-varnix-update.rules" \
    || fail "MAKER_VENDOR_ID=$1: the udev rule does not name $3"
done
echo "packages: $(basename "$cli") and $(basename "$gui") fine"
