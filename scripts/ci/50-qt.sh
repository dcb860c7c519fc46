#!/bin/sh
# The desktop program (Qt 6): the host's tests on the offscreen platform at
# scale 1 and 2, the end-to-end test on Xvfb over emulated hidraw nodes with
# its screenshots, the desktop entry and the AppStream metainfo, and the
# install tree (the Debian packages: 60-packages.sh).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
jobs=2
dir="$root/build/test"
if [ ! -f "$dir/CMakeCache.txt" ]; then
  dir="$root/build/qt"
  cmake -S "$root" -B "$dir" -G Ninja -DVARNIX_WERROR=ON -DVARNIX_BENCHMARKS=OFF \
        -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVARNIX_QT=ON >/dev/null
fi
# A directory configured before Qt was installed looks again (and fails
# loudly if Qt is still missing).
cmake "$dir" -DVARNIX_QT=ON >/dev/null
cmake --build "$dir" -j "$jobs" --target varnix_qt_tests varnix_desktop_tests varnix-update-gui \
      varnix-desktop-icons varnix-update

echo "== qt: dialog host (offscreen, scale 1 and 2) and the desktop end to end (Xvfb, umockdev)"
rm -rf "$dir/artifacts/desktop"
(cd "$dir" && ctest --output-on-failure -L qt)
shots=$(ls "$dir"/artifacts/desktop/desktop-*.png | wc -l)
if [ "$shots" -ne 38 ]; then
  echo "expected 38 screenshots in $dir/artifacts/desktop, found $shots" >&2
  exit 1
fi

echo "== qt: desktop entry and AppStream metainfo"
desktop-file-validate "$root/packaging/desktop/varnix-update-gui.desktop"
appstreamcli validate --no-net "$root"/packaging/desktop/*.metainfo.xml

echo "== qt: install tree"
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR="$stage" cmake --install "$dir" --prefix /usr/local >/dev/null
for f in usr/local/bin/varnix-update-gui usr/local/share/applications/varnix-update-gui.desktop \
         usr/local/share/metainfo/example.varnix.updater.metainfo.xml \
         usr/local/share/icons/hicolor/48x48/apps/varnix-update-gui.png \
         usr/local/share/icons/hicolor/256x256/apps/varnix-update-gui.png \
         usr/local/share/man/man1/varnix-update-gui.1.gz \
         etc/udev/rules.d/70-varnix-update.rules; do
  if [ ! -f "$stage/$f" ]; then
    echo "not installed: /$f" >&2
    exit 1
  fi
done
"$stage/usr/local/bin/varnix-update-gui" --help | grep -q '^Usage: varnix-update-gui'

echo "qt: tests, screenshots ($dir/artifacts/desktop), desktop files and install tree fine"
