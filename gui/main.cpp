// varnix-update-gui: the update dialog on a Linux desktop (Qt 6 Widgets),
// over the hidraw backend.
#include <QApplication>

#include <cstdio>
#include <cstring>
#include <memory>

#include "app/updateapp.h"
#include "gui/access_notice.h"
#include "platform/clock.h"
#include "platform/language.h"
#include "platform/linux/linux_hid_bus.h"
#include "platform/qt/qt_dialog_host.h"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) {
      std::printf(
          "Usage: varnix-update-gui\n"
          "Rewrites the firmware of a Varnix USB game controller: plug the controller in its\n"
          "update mode, press \"USB Update\" and choose the firmware package (*.dat).\n"
          "The language follows LC_ALL, LC_MESSAGES and LANG (zh_CN: Chinese, else English).\n");
      return 0;
    }
  }
  QApplication app(argc, argv);
  QApplication::setApplicationName(QStringLiteral("varnix-update-gui"));
  QApplication::setDesktopFileName(QStringLiteral("varnix-update-gui"));
  QApplication::setWindowIcon(platform::qt::ProgramIcon());

  platform::qt::UseQtTranslations();

  platform::RealClock clock;
  std::unique_ptr<platform::HidBus> bus = platform::MakeLinuxHidBus();
  platform::qt::QtDialogHost host(clock);
  host.SetNoticeProvider([] {
    return gui::AccessNotice(platform::ListHidrawNodes(), platform::GetUserDefaultUILanguage());
  });
  CUpdateApp update(platform::Services{bus.get(), &host, &clock});
  update.InitInstance();
  return 0;
}
