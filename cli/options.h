// Command line of varnix-update.
#pragma once

#include <string>
#include <vector>

namespace cli {

// Exit codes.
constexpr int kExitDone = 0;
constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;
constexpr int kExitNoController = 3;
constexpr int kExitRefused = 4;     // the package or the version was refused
constexpr int kExitCancelled = 5;   // the user did not confirm
// 130 and 143: stopped by SIGINT (Ctrl-C) or SIGTERM.

struct Options {
  std::string command;             // "list", "info", "flash", "" (wait for a controller)
  std::vector<std::string> args;   // the command's operands
  std::vector<std::string> simulate;  // --simulate DEVICE, once per emulated controller
  bool trace = false;              // --trace, -v
  std::string trace_file;          // --trace-file FILE
  std::string lang;                // "zh", "en" or "" (the system's)
  std::string record;              // --record FILE
  std::string device;              // --device PATH
  bool all = false;                // --all: flash every attached controller at once
  bool yes = false;
  bool force = false;              // --force: flash a downgrade with --yes, or another family's record
  bool dry_run = false;            // --dry-run: stop at the confirmation
  bool json = false;               // --json: JSON lines on stdout, human text on stderr
  bool quiet = false;              // -q: errors only
  bool verify = true;              // --no-verify clears it
  bool require_verified = false;   // --require-verified: an unconfirmed update exits 1
  bool virtual_time = false;       // --virtual-time: emulated time, waits cost nothing
  bool help = false;
  bool version = false;
};

// Parses argv (bytes on Linux, UTF-8 on Windows); false with a message in
// *error on a usage error.
bool ParseOptions(const std::vector<std::string>& argv, Options* out, std::string* error);

const char* UsageText();

}  // namespace cli
