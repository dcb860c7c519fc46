/*
 * Decides from the arguments and the environment whether a window can be opened at all, and
 * supplies the texts printed when it is not. Parsing comes first and leaves argv as it is, so that
 * Qt can read its own options from it later; the display check follows only when the action is
 * still kRun. The texts pick their language at each call and end in their own newline, since main
 * prints them with fputs, which adds none.
 */
#include "gui/command_line.h"

#include <cstdlib>
#include <cstring>

#include "platform/language.h"

#ifndef VARNIX_VERSION
#error "VARNIX_VERSION is set by the build"
#endif

namespace gui {
namespace {

bool Chinese() { return platform::GetUserDefaultUILanguage() == platform::kLangZhCN; }

bool Set(const char* name) {
  const char* value = std::getenv(name);
  // A variable set to nothing, as in "DISPLAY=", counts as not set.
  return value && *value;
}

// Qt options that take a value in the next argument.
bool QtOptionWithValue(const char* arg) {
  // Both spellings are taken: for "--platform" the comparison starts at the second dash and so
  // sees "-platform".
  for (const char* name : {"-platform", "-platformpluginpath", "-platformtheme", "-display", "-style", "-stylesheet",
                           "-qwindowgeometry", "-qwindowtitle", "-qwindowicon", "-plugin", "-session", "-name",
                           "-title", "-geometry"})
    if (std::strcmp(arg, name) == 0 || (arg[0] == '-' && arg[1] == '-' && std::strcmp(arg + 1, name) == 0))
      return true;
  return false;
}

bool QtFlag(const char* arg) {
  for (const char* name : {"-reverse", "-nograb", "-dograb", "-sync", "-widgetcount"})
    if (std::strcmp(arg, name) == 0) return true;
  return false;
}

}  // namespace

CommandLine ParseCommandLine(int argc, char** argv) {
  CommandLine out;
  // The first argument that settles the action ends the loop: "--help --foo" prints the help,
  // while "--foo --help" is a usage error.
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "-h") == 0) {
      out.action = CommandLine::kHelp;
      return out;
    }
    if (std::strcmp(arg, "--version") == 0) {
      out.action = CommandLine::kVersion;
      return out;
    }
    // The value is stepped over too: in "-platform offscreen", "offscreen" would otherwise be an
    // unknown argument. When the option comes last, i passes argc and the loop ends without
    // reading further.
    if (QtOptionWithValue(arg)) {
      if (std::strchr(arg, '=') == nullptr) ++i;
      continue;
    }
    if (QtFlag(arg)) continue;
    out.action = CommandLine::kUsageError;
    out.bad_argument = arg;
    return out;
  }
  return out;
}

// The exit statuses named in both languages repeat kExitNoDisplay and kExitUsage; change them
// together.
std::string HelpText() {
  if (Chinese())
    return "用法：varnix-update-gui [--help] [--version]\n"
           "改写 Varnix USB 游戏手柄的固件：让手柄进入升级模式并插入电脑，\n"
           "点击“USB 升级”按钮，然后选择固件升级文件（*.dat）。\n"
           "窗口中的状态行说明程序正在做什么：等待手柄、已找到、正在更新、完成或失败及其原因。\n"
           "同一时间只能有一个程序使用手柄；若另一个程序正在使用，本程序不会写入任何数据。\n"
           "\n"
           "  -h, --help     显示此帮助并退出\n"
           "  --version      显示版本并退出\n"
           "\n"
           "语言取自 LC_ALL、LC_MESSAGES 和 LANG（zh_CN 为中文，其他为英文）。\n"
           "需要图形桌面（DISPLAY 或 WAYLAND_DISPLAY）；没有时请使用终端程序 varnix-update。\n"
           "退出状态：0 窗口已关闭；1 没有可用的显示；2 命令行有误。\n";
  return "Usage: varnix-update-gui [--help] [--version]\n"
         "Rewrites the firmware of a Varnix USB game controller: plug the controller in its\n"
         "update mode, press \"USB Update\" and choose the firmware package (*.dat).\n"
         "A status line in the window says what the program is doing: waiting for a\n"
         "controller, found it, updating, done, or failed and why.\n"
         "One program at a time uses a controller; while another program holds it, this\n"
         "one writes nothing to it.\n"
         "\n"
         "  -h, --help     show this help and exit\n"
         "  --version      show the program's version and exit\n"
         "\n"
         "The language follows LC_ALL, LC_MESSAGES and LANG (zh_CN: Chinese, else English).\n"
         "It needs a graphical desktop (DISPLAY or WAYLAND_DISPLAY); without one, use the\n"
         "terminal program varnix-update.\n"
         "Exit status: 0 the window was closed; 1 no display; 2 a wrong command line.\n";
}

std::string VersionLine() { return std::string("varnix-update-gui ") + VARNIX_VERSION + "\n"; }

std::string UsageErrorText(const std::string& argument) {
  if (Chinese())
    return "varnix-update-gui：未知的选项或参数：" + argument + "\n请运行 varnix-update-gui --help 查看用法。\n";
  return "varnix-update-gui: unknown option or argument: " + argument +
         "\nRun varnix-update-gui --help for its usage.\n";
}

std::string NoDisplayText() {
  if (Chinese())
    return "varnix-update-gui：无法打开窗口：没有可用的图形显示（未设置 DISPLAY 或 WAYLAND_DISPLAY，"
           "或无法连接到该显示）。\n请在图形桌面中运行，或使用终端程序 varnix-update。\n";
  return "varnix-update-gui: cannot open a window: no graphical display is available (DISPLAY and\n"
         "WAYLAND_DISPLAY are not set, or the display cannot be reached).\n"
         "Run it on a desktop, or use the terminal program varnix-update.\n";
}

// Only looks at names and connects to nothing, so a display that is named but gone passes here;
// main's message handler catches that case when Qt starts.
bool DisplayNamed() { return Set("DISPLAY") || Set("WAYLAND_DISPLAY") || Set("QT_QPA_PLATFORM"); }

}  // namespace gui
