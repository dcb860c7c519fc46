/*
 * Gathers what a bug report needs into one folder, and prints the hint that leads a user there
 * after a failed flash. CommandReport settles the folder and checks every operand before it writes
 * anything; then it writes the diagnosis and the versions, and copies the given files under fixed
 * names. From then on a failure does not stop the work: it clears a flag, the rest is still
 * gathered, and the outcome at the end is a failure.
 */
#include "cli/report.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "cli/cli_texts.h"
#include "cli/doctor.h"
#include "cli/output.h"
#include "cli/version.h"
#include "platform/native_path.h"

namespace cli {

namespace {

namespace fs = std::filesystem;

std::string Say(const char* en, const char* zh) { return ChineseTexts() ? zh : en; }

fs::path PathOf(const std::string& arg) { return platform::NativePath(platform::WidePath(arg)); }

// The stream is closed before it is tested, because buffered text may reach the disk only then and
// a full disk would otherwise go unnoticed. Binary mode keeps the line ends as they are in `text`.
bool WriteText(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  return static_cast<bool>(out);
}

// A recording starts with its head; anything else given is taken as a trace.
bool IsRecording(const fs::path& file) {
  // A file that cannot be opened leaves `first` empty and so counts as a trace; the copy made
  // later is what reports the error.
  std::ifstream in(file, std::ios::binary);
  std::string first;
  std::getline(in, first);
  return first.rfind("varnix-update recording ", 0) == 0;
}

}  // namespace

int CommandReport(const Options& o, Backend& backend) {
  Output& out = Out();
  const fs::path dir = PathOf(o.args[0]);
  std::error_code ec;
  // Nothing the user has is overwritten: the folder is new, or empty.
  if (fs::exists(dir, ec) && !(fs::is_directory(dir, ec) && fs::is_empty(dir, ec))) {
    const std::string why = Say("%s exists and is not an empty folder; name a new one",
                                "%s 已存在且不是空文件夹；请指定一个新文件夹");
    out.Error(std::string(why).replace(why.find("%s"), 2, o.args[0]));
    return out.Outcome(kExitUsage, "usage", o.args[0] + " exists and is not an empty folder");
  }
  // Missing parent folders are made too, and a folder that is already there (empty, by the check
  // above) is no error.
  fs::create_directories(dir, ec);
  if (ec) {
    out.Error(Text(Tx::kCannotWrite, o.args[0], ec.message()));
    return out.Outcome(kExitFailed, "failed", "cannot create " + o.args[0]);
  }
  // Check every file first, so that a typo leaves no half-made report.
  for (std::size_t i = 1; i < o.args.size(); ++i) {
    if (!fs::is_regular_file(PathOf(o.args[i]), ec)) {
      out.Error(o.args[i] + ": " + Text(Tx::kNotRegular));
      // Nothing has been put in the folder yet, and remove does not delete a folder that holds
      // something.
      fs::remove(dir, ec);
      return out.Outcome(kExitUsage, "usage", o.args[i] + " is not a regular file");
    }
  }
  bool ok = true;
  std::vector<std::string> made;
  auto put = [&](const std::string& name, const std::string& text) {
    // The write stands on the left of &&, so it is still done after an earlier one has failed, and
    // `ok` stays false once it is.
    ok = WriteText(dir / name, text) && ok;
    made.push_back(name);
  };
  const Diagnosis d = Diagnose(*backend.bus, *backend.clock, o.simulate.empty());
  put("doctor.txt", DoctorText(d));
  std::string versions = std::string("varnix-update ") + kProgramVersion + "\n" +
                         "maker vendor id " + Hex(kMakerVendorId, 4) +
                         (kMakerVendorId == 0xF055 ? " (placeholder)\n" : "\n") + "system " + d.system.system + "\n";
  put("versions.txt", versions);
  int recordings = 0, traces = 0;
  for (std::size_t i = 1; i < o.args.size(); ++i) {
    const fs::path from = PathOf(o.args[i]);
    const bool rec = IsRecording(from);
    std::string name = rec ? "recording" : "trace";
    // Each kind counts for itself and its first file gets no number: two recordings and a trace
    // become recording.rec, recording-2.rec and trace.txt. The names therefore never clash, which
    // matters because copy_file refuses a target that exists.
    const int n = rec ? ++recordings : ++traces;
    // Appended piece by piece: the Release build's -Werror=restrict
    // misreads a chain of string + string here.
    if (n > 1) {
      name += '-';
      name += std::to_string(n);
    }
    name += rec ? ".rec" : ".txt";
    fs::copy_file(from, dir / name, ec);
    if (ec) {
      out.Error(Text(Tx::kCannotWrite, name, ec.message()));
      ok = false;
    }
    made.push_back(name);
  }
  if (!out.quiet) {
    // The text before %s is measured in bytes to find where the folder goes, 18 for the English
    // one. Both texts must therefore begin alike in each language, or the wrong two bytes are
    // replaced.
    std::fprintf(out.human, "%s\n", Say("Report written to %s:", "报告已写入 %s：").replace(
                                        Say("Report written to ", "报告已写入 ").size(), 2, o.args[0]).c_str());
    for (const std::string& m : made) std::fprintf(out.human, "  %s\n", m.c_str());
    if (recordings == 0)
      std::fprintf(out.human, "%s\n",
                   Say("No recording given: run the failing command again with --record FILE --trace-file FILE\n"
                       "and name both files after the folder.",
                       "没有给出记录：请加上 --record FILE --trace-file FILE 再运行一次出错的命令，\n"
                       "然后在文件夹后面写上这两个文件。").c_str());
    std::fprintf(out.human, "%s\n",
                 Say("It holds no personal data but the controller's ids and serial number and the system's name.",
                     "其中除控制器的标识和序列号以及系统名称外，不含个人数据。").c_str());
    std::fflush(out.human);
  }
  // Sent under --quiet too, which silences only the text for people above.
  JsonLine j("report");
  j.Add("folder", o.args[0]).Add("recordings", std::int64_t{recordings}).Add("traces", std::int64_t{traces});
  out.json.Emit(j);
  if (!ok) return out.Outcome(kExitFailed, "failed", "the report is incomplete");
  return out.Outcome(kExitDone, "done");
}

void PrintReportHint(const Options& o) {
  // Said where the run kept its files; a run without them says nothing more
  // than its failure (the manual and docs/recordings.md say how to make them).
  if (o.record.empty() && o.trace_file.empty()) return;
  // Each name brings its own leading space, and the format below adds the closing quote: with
  // a.rec and a.txt the hint ends in 'varnix-update report DIR a.rec a.txt'. The recording comes
  // first, though CommandReport takes the files in either order.
  std::string files;
  if (!o.record.empty()) files += " " + o.record;
  if (!o.trace_file.empty()) files += " " + o.trace_file;
  std::fprintf(Out().errors, "%s%s'\n",
               Say("  This run's recording and trace are kept; to report it: 'varnix-update report DIR",
                   "  本次运行的记录和跟踪已保存；如需报告：'varnix-update report DIR")
                   .c_str(),
               files.c_str());
}

}  // namespace cli
