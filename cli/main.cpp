// varnix-update: the update sessions of the portable core, driven from a
// terminal. The run itself is cli/program.cpp; here the process's entry.
#include <new>
#include <string>
#include <system_error>
#include <vector>

#include "cli/cli_texts.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/program.h"
#include "cli/stop_signal.h"
#include "platform/utf.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#endif

namespace {

// Memory running out on this thread ends the run with a message and its
// JSON outcome, never an abort.
int RunGuarded(const std::vector<std::string>& argv) {
  // Before any thread starts: every thread inherits the blocked signals,
  // and only the watcher takes them.
  cli::StopSignals::BlockInThisThread();
  cli::StopSignals::IgnoreLostReaders();
  try {
    return cli::RunProgram(argv, cli::ProgramIo());
  } catch (const std::bad_alloc&) {
    cli::Out().Error(cli::Text(cli::Tx::kOutOfMemory));
    return cli::Out().Outcome(cli::kExitFailed, "failed", "not enough memory");
  } catch (const std::system_error& e) {
    // A thread that could not start (no memory left for its stack).
    cli::Out().Error(cli::Text(cli::Tx::kOutOfMemory) + ": " + e.what());
    return cli::Out().Outcome(cli::kExitFailed, "failed", std::string("not enough memory: ") + e.what());
  }
}

}  // namespace

#ifdef _WIN32
// The command line as UTF-16, so that any file name reaches the program.
int wmain(int argc, wchar_t** wargv) {
  if (_isatty(_fileno(stdout))) SetConsoleOutputCP(CP_UTF8);
  if (_isatty(_fileno(stdin))) SetConsoleCP(CP_UTF8);
  std::vector<std::string> argv;
  for (int i = 0; i < argc; ++i) argv.push_back(platform::ToUtf8(wargv[i]));
  return RunGuarded(argv);
}
#else
int main(int argc, char** argv) { return RunGuarded(std::vector<std::string>(argv, argv + argc)); }
#endif
