// varnix-icon-png DIR SIZE...: writes DIR/SIZExSIZE/apps/varnix-update-gui.png
// for each size, from the program's own icon picture.
#include <QDir>
#include <QImage>

#include <cstdio>
#include <cstdlib>

#include "dialog/qt/qt_dialog_host.h"

// Handles the sizes one by one, so a bad size (status 2) or a failed write (status 1) ends the run
// with the earlier PNGs already on disk.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: varnix-icon-png DIR SIZE...\n");
    return 2;
  }
  const QString root = QString::fromLocal8Bit(argv[1]);
  for (int i = 2; i < argc; ++i) {
    const int size = std::atoi(argv[i]);
    // atoi yields 0 for text without a leading number, so the lower bound rejects that too.
    if (size < 16 || size > 1024) {
      std::fprintf(stderr, "varnix-icon-png: bad size %s\n", argv[i]);
      return 2;
    }
    const QString dir = QStringLiteral("%1/%2x%2/apps").arg(root).arg(size);
    const QString file = dir + QStringLiteral("/varnix-update-gui.png");
    // mkpath also succeeds when the directory exists, so a rerun overwrites. QImage, unlike
    // QPixmap, needs no application object.
    if (!QDir().mkpath(dir) || !platform::qt::IconImageAt(size).save(file, "PNG")) {
      std::fprintf(stderr, "varnix-icon-png: cannot write %s\n", qPrintable(file));
      return 1;
    }
  }
  return 0;
}
