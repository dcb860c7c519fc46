#include "cli/program.h"

#include <cstdlib>
#include <memory>
#include <optional>

#include "cli/backend.h"
#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/files.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/package_scan.h"
#include "cli/replay.h"
#include "cli/report.h"
#include "cli/stop_signal.h"
#include "cli/stop_target.h"
#include "cli/trace_file.h"
#include "cli/version.h"
#include "platform/language.h"
#include "platform/recording_bus.h"
#include "platform/trace.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace cli {

namespace {

void SetLanguage(const std::string& lang) {
  if (lang == "zh") platform::SetUiLanguageOverride([] { return platform::kLangZhCN; });
  if (lang == "en") platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
}

// The command, once the package and the output files are open.
int Dispatch(const Options& o, const ProgramIo& io, const StopSource& stop, const PackageFile& pkg,
             const PackageScan& scan, std::FILE* record, bool* record_ok) {
  Output& out = Out();
  if (o.command == "info") return CommandInfo(o, pkg, scan);
  Backend backend;
  std::string error;
  if (!MakeBackend(o, record, &backend, &error)) {
    out.Error(error);
    return out.Outcome(o.simulate.empty() ? kExitFailed : kExitUsage, "usage", error);
  }
  if (io.on_backend) io.on_backend(backend);
  WatchReplays(backend);
  int code;
  if (o.command == "list") {
    code = CommandList(o, backend);
  } else if (o.command == "doctor") {
    code = CommandDoctor(o, backend);
  } else if (o.command == "report") {
    code = CommandReport(o, backend);
  } else if (o.command == "flash") {
    if (!scan.problem.ok) {
      out.Error(o.args[0] + ": " + Reason(scan.problem.message));
      code = out.Outcome(kExitRefused, "refused", Reason(scan.problem.message));
    } else {
      code = CommandFlash(o, backend, pkg, scan, stop);
      if (code == kExitFailed && !out.quiet) PrintReportHint(o);
    }
  } else {
    code = RunWaitMode(o, backend, out.human);
    if (stop.First() != 0) code = StopSignals::ExitCodeFor(stop.First());
    out.Outcome(code, code == 0 ? "done" : stop.First() ? "stopped" : "no-controller");
  }
  Out().before_outcome = nullptr;  // the backend it looks at goes now
  if (io.before_backend_ends) io.before_backend_ends(backend);
  if (backend.recorder) *record_ok = backend.recorder->CloseFile();
  return code;
}

}  // namespace

int RunProgram(const std::vector<std::string>& argv, const ProgramIo& io) {
  Output& out = Out();
  out.human = io.out;
  out.errors = io.err;
  out.quiet = false;
  out.before_outcome = nullptr;
  out.json.enabled = false;
  out.json.out = io.out;
  // The language first, so that a usage error is told in it too.
  for (std::size_t i = 1; i < argv.size() && argv[i] != "--"; ++i) {
    if (argv[i] == "--lang" && i + 1 < argv.size()) SetLanguage(argv[i + 1]);
    else if (argv[i].rfind("--lang=", 0) == 0) SetLanguage(argv[i].substr(7));
    // --json too, so that a usage error still ends with its outcome.
    if (argv[i] == "--json") out.json.enabled = true;
  }
  Options o;
  std::string error;
  if (!ParseOptions(argv, &o, &error)) {
    out.Error(error);
    std::fprintf(out.errors, "%s\n", Text(Tx::kTryHelp).c_str());
    return out.Outcome(kExitUsage, "usage", error);
  }
  // Under --json, standard output holds JSON lines only.
  std::FILE* text_out = o.json ? io.err : io.out;
  if (o.help) {
    std::fputs(UsageText().c_str(), text_out);
    return out.Outcome(kExitDone, "done");
  }
  if (o.version) {
    std::fprintf(text_out, "varnix-update %s\n", kProgramVersion);
    return out.Outcome(kExitDone, "done");
  }
  SetLanguage(o.lang);
  out.json.enabled = o.json;
  out.human = text_out;
  out.quiet = o.quiet;

  std::optional<StopSignals> signals;
  if (!io.stop) {
    signals.emplace([](int signal, int count) {
      // A hang-up is no stop: a running flash goes on to its end.
      if (count == 0 ? HangUpTarget() : StopTarget(count)) return;
      // No update to stop, or the second signal: end now. The line may hold
      // a progress bar; end it first.
      static const char kEnd[] = "\n";
#ifdef _WIN32
      std::fputs(kEnd, stderr);
#else
      (void)!::write(2, kEnd, 1);
#endif
      std::_Exit(StopSignals::ExitCodeFor(signal));
    });
  }
  const StopSource& stop = io.stop ? *io.stop : *signals;

  // The package is read and checked before any output file is opened, and
  // an output file that is the package is refused: nothing is truncated
  // before that. Its headers are walked here, once; the flash takes what
  // this walk found.
  PackageFile pkg;
  PackageScan scan;
  if (o.command == "info" || o.command == "flash") {
    int code;
    if (!OpenPackage(o.args[0], &pkg, &scan, &code)) return code;
    for (const std::string* file : {&o.record, &o.trace_file}) {
      if (!file->empty() && IdOf(*file) == pkg.id) {
        const std::string what = (file == &o.record ? "--record " : "--trace-file ") + *file;
        out.Error(Text(Tx::kIsThePackage, what));
        return out.Outcome(kExitUsage, "usage", what + " is the package");
      }
    }
  }
  // report reads the files of a run; writing them here would truncate them.
  if (o.command == "report" && (!o.record.empty() || !o.trace_file.empty())) {
    out.Error(ChineseTexts() ? "report 不写记录或跟踪：请把这些文件写在文件夹后面"
                             : "report writes no recording or trace: name those files after the folder");
    return out.Outcome(kExitUsage, "usage", "report takes the recording and trace as operands");
  }
  if (!o.record.empty() && !o.trace_file.empty() && SameFile(o.record, o.trace_file)) {
    out.Error(Text(Tx::kSameOutputFile));
    return out.Outcome(kExitUsage, "usage", "--record and --trace-file name the same file");
  }

  std::unique_ptr<FileTraceSink> trace;
  if (!o.trace_file.empty()) {
    std::FILE* f = OpenOutput(o.trace_file, &error);
    if (!f) {
      out.Error(Text(Tx::kCannotWrite, o.trace_file, error));
      return out.Outcome(kExitUsage, "usage", "cannot write " + o.trace_file);
    }
    trace = std::make_unique<FileTraceSink>(f, /*owns=*/true);
  } else if (o.trace) {
    trace = std::make_unique<FileTraceSink>(io.err, /*owns=*/false);
  }
  platform::SetTraceSink(trace.get());
  std::FILE* record = nullptr;
  // report takes recordings as operands; it writes none.
  if (!o.record.empty() && o.command != "info" && o.command != "report") {
    record = OpenOutput(o.record, &error);
    if (!record) {
      platform::SetTraceSink(nullptr);
      out.Error(Text(Tx::kCannotWrite, o.record, error));
      return out.Outcome(kExitUsage, "usage", "cannot write " + o.record);
    }
  }

  bool record_ok = true;
  int code = Dispatch(o, io, stop, pkg, scan, record, &record_ok);
  platform::SetTraceSink(nullptr);
  const bool trace_ok = !trace || trace->Close();
  // A record or trace attached to a bug report must be whole, or say so.
  if (!record_ok) out.Error(Text(Tx::kIncomplete, "--record " + o.record));
  if (!trace_ok)
    out.Error(Text(Tx::kIncomplete, o.trace_file.empty() ? std::string("--trace") : "--trace-file " + o.trace_file));
  if ((!record_ok || !trace_ok) && code == kExitDone) code = kExitFailed;
  return code;
}

}  // namespace cli
