/*
 * Turns the command line into an Options value, or into a message that says why it cannot. The
 * loop sorts arguments into options and operands, and the first operand becomes the command.
 * Checks on combinations run after the loop, so the order of the options does not matter to them.
 * Everything is gathered in a local copy that reaches the caller only on success. The help text
 * stands here too and has to be kept in step with the parser.
 */
#include "cli/options.h"

#include <cstring>

#include "cli/cli_texts.h"

namespace cli {

// The Chinese and English texts are separate literals: a change to an option, command or exit code
// has to be made in both. Codes 0 to 5 mirror the kExit constants; 130 and 143 are 128 plus the
// signal number, 2 for SIGINT and 15 for SIGTERM.
std::string UsageText() {
  if (ChineseTexts())
    return "用法：varnix-update [选项] [命令 [参数]]\n"
           "\n"
           "通过 USB 改写 Varnix 游戏手柄的固件。\n"
           "\n"
           "命令：\n"
           "  list              显示已连接的控制器：路径、工作模式、USB 标识、\n"
           "                    固件版本、引导程序的产品号和存储布局\n"
           "  info PACKAGE      列出固件包（.dat）中的记录\n"
           "  flash PACKAGE     把固件包 PACKAGE 写入已连接的控制器\n"
           "  doctor            列出系统中的每个 HID 接口及其是否可用的原因，\n"
           "                    并检查 udev 规则、用户组和程序的构建设置\n"
           "  report DIR [FILE...]  把 doctor 的输出、版本以及给出的记录和跟踪文件\n"
           "                    收集到新文件夹 DIR，用于附在问题报告中\n"
           "  （无命令）        等待控制器连接，并显示连接的是哪一个\n"
           "\n"
           "选项（--opt VALUE 或 --opt=VALUE；-- 表示选项结束）：\n"
           "  --device PATH     连接了多个控制器时要使用的那一个（见 list）\n"
           "  --all             同时写入所有已连接的控制器，各自独立进行（flash）\n"
           "  -y, --yes         对确认问题回答“确定”（flash）\n"
           "  --force           与 --yes 一起时允许降级；允许写入为另一系列控制器\n"
           "                    制作的记录，或地址不是引导程序映像地址的记录\n"
           "  -n, --dry-run     执行到确认之前为止，不写入任何内容\n"
           "  --no-verify       写入后不读回校验固件\n"
           "  --require-verified  控制器没有确认新固件时以 1 退出\n"
           "                    （固件已发送；默认以 0 退出）\n"
           "  --json            在标准输出上每行一个 JSON 对象（格式 1）；\n"
           "                    给人看的文字输出到标准错误\n"
           "  -q, --quiet       只显示错误\n"
           "  -v, --trace       把跟踪记录写到标准错误\n"
           "  --trace-file FILE 把跟踪记录写到文件 FILE\n"
           "  --record FILE     把与控制器交换的每个报告写到文件 FILE\n"
           "  --lang zh|en      文字的语言（默认取 LC_ALL、LC_MESSAGES、LANG）\n"
           "  --simulate DEVICE 使用模拟的控制器而不是 USB；DEVICE 例如\n"
           "                    app、app:version=1.37、boot:pid=0x6007,version=1.37\n"
           "  --virtual-time    与 --simulate 一起：在模拟时间中运行，等待不耗时\n"
           "                    （用于脚本化测试）\n"
           "  -h, --help        显示本说明\n"
           "  --version         显示程序版本\n"
           "\n"
           "写入过程中按 Ctrl-C 或收到 SIGTERM 时，程序在下一个数据块处停止，\n"
           "说明控制器中现有的内容，并保存续传点（引导程序）；再按一次 Ctrl-C\n"
           "立即退出。\n"
           "\n"
           "退出码：0 完成（已发送但未确认也是 0，见 --require-verified），\n"
           "1 失败，2 用法错误，3 没有找到控制器，\n"
           "4 已拒绝（固件包或版本；无法打开或读取的固件包也算），5 被用户取消，\n"
           "130 被 Ctrl-C（SIGINT）停止，143 被 SIGTERM 停止。\n";
  return "Usage: varnix-update [OPTIONS] [COMMAND [ARGS]]\n"
         "\n"
         "Rewrites the firmware of a Varnix game controller over USB.\n"
         "\n"
         "Commands:\n"
         "  list              show the attached controllers: path, personality, USB ids,\n"
         "                    firmware version, boot loader product id and memory layout\n"
         "  info PACKAGE      list the records of a firmware package (.dat)\n"
         "  flash PACKAGE     flash PACKAGE to the attached controller\n"
         "  doctor            every HID interface the system shows and why it is or is not\n"
         "                    taken; the udev rule, the user's groups, the build's settings\n"
         "  report DIR [FILE...]  gather doctor's output, the versions and the recording\n"
         "                    and trace FILEs given into the new folder DIR, for a bug report\n"
         "  (none)            wait for a controller and show which one arrived\n"
         "\n"
         "Options (--opt VALUE or --opt=VALUE; -- ends the options):\n"
         "  --device PATH     the controller to use when several are attached (see list)\n"
         "  --all             flash every attached controller at once, each on its own (flash)\n"
         "  -y, --yes         answer OK to the confirmation (flash)\n"
         "  --force           with --yes, flash a downgrade; flash a record made for\n"
         "                    a controller of another family, or one whose address\n"
         "                    is not the boot loader's image address\n"
         "  -n, --dry-run     do everything up to the confirmation, write nothing\n"
         "  --no-verify       skip reading the firmware back after flashing\n"
         "  --require-verified  exit 1 when the controller did not confirm the new\n"
         "                    firmware (it was sent; by default that exits 0)\n"
         "  --json            one JSON object per line on standard output (schema 1);\n"
         "                    the human text goes to standard error\n"
         "  -q, --quiet       print errors only\n"
         "  -v, --trace       write the trace lines to standard error\n"
         "  --trace-file FILE write the trace lines to FILE\n"
         "  --record FILE     write every report exchanged with the controller to FILE\n"
         "  --lang zh|en      language of the texts (default: LC_ALL, LC_MESSAGES, LANG)\n"
         "  --simulate DEVICE use an emulated controller instead of USB; DEVICE is e.g.\n"
         "                    app, app:version=1.37, boot:pid=0x6007,version=1.37\n"
         "  --virtual-time    with --simulate: run in emulated time, where waits cost\n"
         "                    nothing (for scripted tests)\n"
         "  -h, --help        show this text\n"
         "  --version         show the program's version\n"
         "\n"
         "Ctrl-C or SIGTERM during a flash stops at the next chunk, says what the\n"
         "controller holds and saves a resume point (boot loader); Ctrl-C again quits\n"
         "at once.\n"
         "\n"
         "Exit codes: 0 done (also sent but not confirmed, see --require-verified),\n"
         "1 failed, 2 usage error, 3 no controller found,\n"
         "4 refused (package or version), 5 cancelled by the user,\n"
         "130 stopped by Ctrl-C (SIGINT), 143 stopped by SIGTERM.\n"
         "A package file that cannot be opened or read is refused too (4).\n";
}

// Starts at argv[1], since argv[0] is the program's name. On failure *out keeps its old value and
// *error holds the message; on success *error is not written. An option with a value that is given
// twice keeps the last one, except --simulate, which collects them.
bool ParseOptions(const std::vector<std::string>& argv, Options* out, std::string* error) {
  Options o;
  std::vector<std::string> positional;
  bool options_ended = false;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    std::string arg = argv[i];
    // A lone "-" or an empty argument is shorter than 2 characters and counts as an operand.
    // Operands may stand between options: "flash --yes a.dat" gives flash and a.dat.
    if (options_ended || arg.size() < 2 || arg[0] != '-') {
      positional.push_back(arg);
      continue;
    }
    // The marker itself is dropped. A second "--" is an operand, since options_ended is tested
    // first.
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    // --name=value
    std::string inline_value;
    bool has_inline = false;
    // Only long options are split, at the first "=": "--device=a=b" gives the name --device and
    // the value a=b. "-n=x" stays whole and ends as an unknown option.
    if (arg.rfind("--", 0) == 0) {
      const std::size_t eq = arg.find('=');
      if (eq != std::string::npos) {
        inline_value = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        has_inline = true;
      }
    }
    // Takes the text after "=", or else the next argument, moving i on so that the loop does not
    // read it again. The next argument is taken even when it begins with a dash: in "--device
    // --yes" the path is --yes.
    auto value = [&](std::string* dest) {
      if (has_inline) {
        *dest = inline_value;
      } else if (i + 1 < argv.size()) {
        *dest = argv[++i];
      } else {
        *error = Text(Tx::kNeedsValue, arg);
        return false;
      }
      // Catches both "--device=" and an empty next argument, so an empty string in Options can go
      // on meaning that the option was not given.
      if (dest->empty()) {
        *error = Text(Tx::kNeedsValue, arg);
        return false;
      }
      return true;
    };
    // For options without a value: "--json=1" is an error and is not read as "on".
    auto flag = [&](bool* dest) {
      if (has_inline) {
        *error = Text(Tx::kTakesNoValue, arg);
        return false;
      }
      *dest = true;
      return true;
    };
    bool ok = true;
    // flag needs somewhere to write true; --no-verify clears a field instead of setting one, so it
    // writes here.
    bool unused = false;
    if (arg == "--help" || arg == "-h") {
      ok = flag(&o.help);
    } else if (arg == "--version") {
      ok = flag(&o.version);
    } else if (arg == "--trace" || arg == "-v" || arg == "--verbose") {
      // --verbose works as well, though the help text names only -v and --trace.
      ok = flag(&o.trace);
    } else if (arg == "--all") {
      ok = flag(&o.all);
    } else if (arg == "--yes" || arg == "-y") {
      ok = flag(&o.yes);
    } else if (arg == "--force") {
      ok = flag(&o.force);
    } else if (arg == "--dry-run" || arg == "-n") {
      ok = flag(&o.dry_run);
    } else if (arg == "--json") {
      ok = flag(&o.json);
    } else if (arg == "--quiet" || arg == "-q") {
      ok = flag(&o.quiet);
    } else if (arg == "--virtual-time") {
      ok = flag(&o.virtual_time);
    } else if (arg == "--no-verify") {
      ok = flag(&unused);
      // Runs even when flag failed, without effect: the ok test below returns before o is copied
      // out.
      o.verify = false;
    } else if (arg == "--require-verified") {
      ok = flag(&o.require_verified);
    } else if (arg == "--simulate") {
      std::string text;
      ok = value(&text);
      o.simulate.push_back(text);
    } else if (arg == "--record") {
      ok = value(&o.record);
    } else if (arg == "--trace-file") {
      ok = value(&o.trace_file);
    } else if (arg == "--device") {
      ok = value(&o.device);
    } else if (arg == "--lang") {
      ok = value(&o.lang);
      // ok is tested first so that the message about a missing value is not overwritten. Past this
      // point lang is empty, "zh" or "en".
      if (ok && o.lang != "zh" && o.lang != "en") {
        *error = Text(Tx::kLangValue, o.lang);
        return false;
      }
    } else {
      *error = Text(Tx::kUnknownOption, arg);
      return false;
    }
    if (!ok) return false;
  }
  // Without operands command stays empty, which stands for waiting for a controller.
  if (!positional.empty()) {
    o.command = positional.front();
    o.args.assign(positional.begin() + 1, positional.end());
  }
  // Has to wait for the end of the loop, since --simulate may come after --virtual-time.
  if (o.virtual_time && o.simulate.empty()) {
    *error = Text(Tx::kVirtualTimeNeedsSimulate);
    return false;
  }
  // A dry run under --all stops each controller at its confirmation, as alone.
  if (o.all && !o.device.empty()) {
    *error = Text(Tx::kAllExcludesDevice);
    return false;
  }
  // The empty test guards front(), which is undefined on an empty vector.
  if (o.all && !positional.empty() && positional.front() != "flash") {
    *error = Text(Tx::kAllGoesWithFlash);
    return false;
  }
  // --trace-file fills another field, so it may be combined with -q.
  if (o.quiet && o.trace) {
    *error = Text(Tx::kQuietExcludesTrace);
    return false;
  }
  if (o.require_verified && !o.verify) {
    *error = Text(Tx::kRequireVerifiedExcludesNoVerify);
    return false;
  }
  // --help and --version skip the checks of command and operands, so "--help nonsense" is
  // accepted. The checks of option pairs above still apply to them.
  if (!o.help && !o.version) {
    // Counts the operands after the command: "info a.dat" gives 1, "info" alone gives 0.
    const std::size_t n = o.args.size();
    if (o.command == "list" || o.command == "doctor" || o.command.empty()) {
      if (n != 0) {
        *error = Text(Tx::kTakesNoArguments, o.command.empty() ? std::string("varnix-update") : o.command);
        return false;
      }
    } else if (o.command == "report") {
      // Only the folder is required; the number of files after it is not limited here.
      if (n < 1) {
        *error = ChineseTexts() ? "“report”需要一个文件夹（DIR），其后可跟文件" : "'report' takes a folder (DIR), then files";
        return false;
      }
    } else if (o.command == "info" || o.command == "flash") {
      // Exactly one, which lets CommandInfo read args[0] without a test of its own.
      if (n != 1) {
        *error = Text(Tx::kTakesOnePackage, o.command);
        return false;
      }
    } else {
      *error = Text(Tx::kUnknownCommand, o.command);
      return false;
    }
  }
  *out = o;
  return true;
}

}  // namespace cli
