// varnix-update-gui: the update dialog on a Linux desktop (Qt 6 Widgets),
// over the hidraw backend.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <unistd.h>

#include "gui/access_notice.h"
#include "gui/command_line.h"
#include "gui/status_line.h"
#include "platform/clock.h"
#include "platform/language.h"
#include "platform/linux/linux_hid_bus.h"
#include "platform/linux/logind_awake.h"
#include "dialog/qt/qt_dialog_host.h"

namespace {

// True until the application object stands: a fatal message in that time
// is Qt failing to reach a display, which must not end in an abort.
bool g_starting = true;
QtMessageHandler g_previous_handler = nullptr;

void StartupMessages(QtMsgType type, const QMessageLogContext& context, const QString& message) {
  if (g_starting && type == QtFatalMsg) {
    std::fputs(gui::NoDisplayText().c_str(), stderr);
    std::fflush(stderr);
    _exit(gui::kExitNoDisplay);
  }
  if (g_previous_handler) g_previous_handler(type, context, message);
}

}  // namespace

int main(int argc, char** argv) {
  const gui::CommandLine command = gui::ParseCommandLine(argc, argv);
  switch (command.action) {
    case gui::CommandLine::kHelp:
      std::fputs(gui::HelpText().c_str(), stdout);
      return 0;
    case gui::CommandLine::kVersion:
      std::fputs(gui::VersionLine().c_str(), stdout);
      return 0;
    case gui::CommandLine::kUsageError:
      std::fputs(gui::UsageErrorText(command.bad_argument).c_str(), stderr);
      return gui::kExitUsage;
    case gui::CommandLine::kRun:
      break;
  }
  // Said plainly before Qt tries, and caught if Qt fails anyway (a display
  // named but gone, no platform plugin).
  if (!gui::DisplayNamed()) {
    std::fputs(gui::NoDisplayText().c_str(), stderr);
    return gui::kExitNoDisplay;
  }
  g_previous_handler = qInstallMessageHandler(&StartupMessages);
  QApplication app(argc, argv);
  g_starting = false;
  QApplication::setApplicationName(QStringLiteral("varnix-update-gui"));
  QApplication::setDesktopFileName(QStringLiteral("varnix-update-gui"));
  QApplication::setWindowIcon(platform::qt::ProgramIcon());

  platform::qt::UseQtTranslations();

  platform::RealClock clock;
  std::unique_ptr<platform::HidBus> bus = platform::MakeLinuxHidBus();
  std::unique_ptr<platform::Awake> awake = platform::linux_hid::MakeLogindAwake();
  platform::qt::QtDialogHost host(clock);
  host.SetNoticeProvider([] {
    return gui::AccessNotice(platform::ListHidrawNodes(), platform::GetUserDefaultUILanguage());
  });
  gui::DesktopUpdateDlg dlg(platform::Services{bus.get(), &host, &clock, awake.get()});
  dlg.m_controllerClosed = [] { return gui::AnyClosedController(platform::ListHidrawNodes()); };
  dlg.DoModal();
  return 0;
}
