#include "cli/options.h"

#include <cstring>

namespace cli {

const char* UsageText() {
  return "Usage: varnix-update [OPTIONS] [COMMAND [ARGS]]\n"
         "\n"
         "Rewrites the firmware of a Varnix game controller over USB.\n"
         "\n"
         "Commands:\n"
         "  list              show the attached controllers (path, personality, USB ids)\n"
         "  info PACKAGE      list the records of a firmware package (.dat)\n"
         "  flash PACKAGE     flash PACKAGE to the attached controller\n"
         "  (none)            wait for a controller and show which one arrived\n"
         "\n"
         "Options:\n"
         "  --simulate DEVICE use an emulated controller instead of USB; DEVICE is e.g.\n"
         "                    app, app:version=1.37, boot:pid=0x6007,version=1.37\n"
         "  --yes             answer OK to the confirmation (flash)\n"
         "  --no-verify       skip reading the firmware back after flashing\n"
         "  --record FILE     write every report exchanged with the controller to FILE\n"
         "  --trace           write the trace lines to standard error\n"
         "  --trace-file FILE write the trace lines to FILE\n"
         "  --lang zh|en      language of the texts (default: from LC_ALL/LC_MESSAGES/LANG)\n"
         "  --virtual-time    with --simulate: run in emulated time, where waits cost\n"
         "                    nothing (for scripted tests)\n"
         "  --help            show this text\n"
         "  --version         show the program's version\n"
         "\n"
         "Exit codes: 0 done, 1 failed, 2 usage error, 3 no controller found.\n";
}

bool ParseOptions(int argc, char** argv, Options* out, std::string* error) {
  Options o;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&](const char* name, std::string* dest) {
      if (i + 1 >= argc) {
        *error = std::string(name) + " needs a value";
        return false;
      }
      *dest = argv[++i];
      return true;
    };
    if (arg == "--help" || arg == "-h") {
      o.help = true;
    } else if (arg == "--version") {
      o.version = true;
    } else if (arg == "--trace") {
      o.trace = true;
    } else if (arg == "--yes" || arg == "-y") {
      o.yes = true;
    } else if (arg == "--virtual-time") {
      o.virtual_time = true;
    } else if (arg == "--no-verify") {
      o.verify = false;
    } else if (arg == "--simulate") {
      std::string text;
      if (!value("--simulate", &text)) return false;
      o.simulate.push_back(text);
    } else if (arg == "--record") {
      if (!value("--record", &o.record)) return false;
    } else if (arg == "--trace-file") {
      if (!value("--trace-file", &o.trace_file)) return false;
    } else if (arg == "--lang") {
      if (!value("--lang", &o.lang)) return false;
      if (o.lang != "zh" && o.lang != "en") {
        *error = "--lang takes zh or en, not '" + o.lang + "'";
        return false;
      }
    } else if (arg.size() > 1 && arg[0] == '-') {
      *error = "unknown option '" + arg + "'";
      return false;
    } else {
      positional.push_back(arg);
    }
  }
  if (!positional.empty()) {
    o.command = positional.front();
    o.args.assign(positional.begin() + 1, positional.end());
  }
  if (o.virtual_time && o.simulate.empty()) {
    *error = "--virtual-time needs --simulate";
    return false;
  }
  if (!o.help && !o.version) {
    const std::size_t n = o.args.size();
    if (o.command == "list" || o.command.empty()) {
      if (n != 0) {
        *error = "'" + (o.command.empty() ? std::string("varnix-update") : o.command) + "' takes no arguments";
        return false;
      }
    } else if (o.command == "info" || o.command == "flash") {
      if (n != 1) {
        *error = "'" + o.command + "' takes one PACKAGE";
        return false;
      }
    } else {
      *error = "unknown command '" + o.command + "'";
      return false;
    }
  }
  *out = o;
  return true;
}

}  // namespace cli
