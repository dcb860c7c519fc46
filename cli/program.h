// One run of varnix-update: parse the command line, open the package and
// the output files, dispatch to the command, and the exit code.
#pragma once

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace cli {

struct Backend;
class StopSource;

struct ProgramIo {
  std::FILE* out = stdout;  // standard output: human text, or JSON lines under --json
  std::FILE* err = stderr;
  // Where stop requests come from; null: the process's SIGINT and SIGTERM.
  const StopSource* stop = nullptr;
  // Called once the backend exists, and before it goes (in-process tests
  // that act on the emulated system while a command runs).
  std::function<void(Backend&)> on_backend;
  std::function<void(Backend&)> before_backend_ends;
};

// argv: bytes on Linux, UTF-8 on Windows. Ends with the JSON outcome.
int RunProgram(const std::vector<std::string>& argv, const ProgramIo& io);

}  // namespace cli
