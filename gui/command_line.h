// The desktop program's command line: --help and --version answer without
// a window; anything else it does not know is a usage error. Texts follow
// the user interface language (LC_ALL, LC_MESSAGES, LANG).
#pragma once

#include <string>

namespace gui {

constexpr int kExitNoDisplay = 1;
constexpr int kExitUsage = 2;

struct CommandLine {
  enum Action { kRun, kHelp, kVersion, kUsageError };
  Action action = kRun;
  std::string bad_argument;  // kUsageError
};

// Qt's own options (-platform, -display, -style…) are left for Qt.
CommandLine ParseCommandLine(int argc, char** argv);

std::string HelpText();
std::string VersionLine();
std::string UsageErrorText(const std::string& argument);
std::string NoDisplayText();

// True when the environment names a display Qt may reach: an X display, a
// Wayland one, or a platform chosen with QT_QPA_PLATFORM (offscreen, …).
bool DisplayNamed();

}  // namespace gui
