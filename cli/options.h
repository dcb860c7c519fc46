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

struct Options {
  std::string command;             // "list", "info", "flash", "" (wait for a controller)
  std::vector<std::string> args;   // the command's operands
  std::vector<std::string> simulate;  // --simulate DEVICE, once per emulated controller
  bool trace = false;
  std::string trace_file;          // --trace-file FILE
  std::string lang;                // "zh", "en" or "" (the system's)
  std::string record;              // --record FILE
  bool yes = false;
  bool verify = true;              // --no-verify clears it
  bool virtual_time = false;       // --virtual-time: emulated time, waits cost nothing
  bool help = false;
  bool version = false;
};

// Parses argv; false with a message in *error on a usage error.
bool ParseOptions(int argc, char** argv, Options* out, std::string* error);

const char* UsageText();

}  // namespace cli
