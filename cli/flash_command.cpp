// flash PACKAGE: one path for one controller and for `--all`. Flashing one
// controller is flashing a list of one: each controller of the list gets
// its own view of the bus, screen, observer and update on a worker of its
// own, and the same texts, refusals, exit code, stop report, resume point
// and JSON events, whether it is flashed alone or with others. `--all`
// adds the path in front of each line and a table of the results.
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/texts.h"
#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/controller_flash.h"
#include "cli/discovery.h"
#include "cli/output.h"
#include "cli/stop_signal.h"
#include "cli/stop_target.h"
#include "platform/utf.h"

namespace cli {

namespace {

// The result column of the --all table, in the user's language.
std::string ResultWord(const std::string& result) {
  if (result == "done") return Text(Tx::kResultDone);
  if (result == "unconfirmed") return Text(Tx::kResultUnconfirmed);
  if (result == "cancelled") return Text(Tx::kResultCancelled);
  if (result == "refused") return Text(Tx::kResultRefused);
  if (result == "dry-run") return Text(Tx::kResultDryRun);
  if (result == "stopped") return Text(Tx::kResultStopped);
  return Text(Tx::kResultFailed);
}

// Columns padded by display width: a Chinese character takes two.
std::string Pad(const std::string& text, std::size_t width) {
  std::size_t shown = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if ((c & 0xC0) == 0x80) continue;
    shown += c >= 0xE0 ? 2 : 1;
  }
  return text + std::string(width > shown ? width - shown : 0, ' ');
}

}  // namespace

int CommandFlash(const Options& o, Backend& backend, const PackageFile& pkg, const PackageScan& scan,
                 const StopSource& stop) {
  Output& out = Out();
  std::vector<Controller> chosen;
  if (const int code = ChooseControllers(o, *backend.bus, &chosen); code != kExitDone) return code;
  if (chosen.empty()) {
    // The status line stands before the error, as with a controller that
    // went away before it was examined.
    out.Line(platform::ToUtf8(LookupText(kTextTitle)));
    PrintNoControllerHint(!o.simulate.empty());
    return out.Outcome(kExitNoController, "no-controller", "no controller found");
  }
  FlashPlan plan{o, backend, pkg, scan, stop, ResumeStore(ResumeStore::DefaultDir()),
                 o.simulate.empty() ? "usb" : "emulated", o.all, {}};
  platform::Clock& clock = *backend.clock;
  std::vector<std::unique_ptr<ControllerFlash>> flashes;
  for (const Controller& c : chosen) flashes.push_back(std::make_unique<ControllerFlash>(plan, c));

  // From here the first stop signal asks every update to stop at its next
  // step and wakes this thread; a hang-up lets them run to their end.
  SetStopTarget(
      [&flashes] {
        for (auto& f : flashes) f->Update().RequestStop();
      },
      &clock, /*finish_after_hang_up=*/true);
  std::vector<std::thread> workers;
  for (auto& f : flashes) {
    ControllerFlash* one = f.get();
    workers.push_back(clock.Spawn([one, &clock] {
      one->Work();
      {
        std::lock_guard<std::mutex> lock(clock.Mutex());
        one->MarkDone();
      }
      clock.NotifyAll();
    }));
  }
  auto all_done = [&] {
    return std::all_of(flashes.begin(), flashes.end(), [](const auto& f) { return f->Done(); });
  };
  {
    std::unique_lock<std::mutex> lock(clock.Mutex());
    clock.WaitUntil(lock, [&] { return all_done() || flashes.front()->Update().StopRequested(); }, std::nullopt);
  }

  std::vector<FlashEnd> ends(flashes.size());
  const int signal = stop.First();
  if (signal != 0) {
    // Stopped by a signal: each worker stops at its next chunk; wait for
    // them, a bounded time, before telling what each controller holds.
    for (auto& f : flashes) f->BeginStop();
    {
      std::unique_lock<std::mutex> lock(clock.Mutex());
      clock.WaitUntil(lock, all_done, clock.Now() + platform::MsToUs(10000));
    }
    for (std::size_t i = 0; i < flashes.size(); ++i)
      ends[i] = flashes[i]->FinishedAnyway() ? flashes[i]->EndReport() : flashes[i]->StopReport(signal);
  }
  // The workers' steps are each bounded: one that did not stop in time
  // still ends.
  for (std::thread& w : workers) clock.Join(w);
  SetStopTarget(nullptr, nullptr);
  if (signal == 0)
    for (std::size_t i = 0; i < flashes.size(); ++i) ends[i] = flashes[i]->EndReport();

  if (!o.all) return out.Outcome(ends[0].code, ends[0].result, ends[0].message, ends[0].verify);

  // --all: a table of the results, one row per controller.
  std::size_t width = 4;
  for (const auto& f : flashes) width = std::max(width, f->Name().size());
  out.Line("");
  out.Line(Pad(Text(Tx::kColumnPath), width) + "  " + Pad(Text(Tx::kColumnPersonality), 11) + "  " +
           Pad(Text(Tx::kColumnResult), 11) + "  " + Text(Tx::kColumnReason));
  std::size_t succeeded = 0;
  for (std::size_t i = 0; i < flashes.size(); ++i) {
    const ControllerFlash& f = *flashes[i];
    const FlashEnd& e = ends[i];
    std::string reason = e.code == kExitNoController ? Text(Tx::kNoLongerAttached) : e.message;
    // The result column says it failed already.
    const std::string failed = Text(Tx::kUpdateFailed) + ": ";
    if (reason.rfind(failed, 0) == 0) reason.erase(0, failed.size());
    const std::string result = e.result;
    if (e.code == kExitDone && (result == "done" || result == "unconfirmed")) ++succeeded;
    out.Line(Pad(f.Name(), width) + "  " + Pad(Text(f.Boot() ? Tx::kBootLoaderShort : Tx::kUpdaterShort), 11) +
             "  " + Pad(ResultWord(e.result), 11) + "  " + reason);
    JsonLine r("result");
    r.Add("path", f.Name()).Add("personality", PersonalityKey(f.Boot())).Add("result", e.result);
    r.Add("exit_code", std::int64_t{e.code});
    if (!reason.empty()) r.Add("message", reason);
    out.json.Emit(r);
  }
  const std::string tally = Text(Tx::kTally, std::to_string(succeeded), std::to_string(flashes.size()));
  out.Line(tally);
  // One controller's flash ends as it would alone; several end with the
  // code they share, else as failed.
  if (flashes.size() == 1) return out.Outcome(ends[0].code, ends[0].result, ends[0].message, ends[0].verify);
  const bool any_stopped =
      std::any_of(ends.begin(), ends.end(), [](const FlashEnd& e) { return std::string(e.result) == "stopped"; });
  if (signal != 0 && any_stopped) return out.Outcome(StopSignals::ExitCodeFor(signal), "stopped", tally);
  const bool same_code =
      std::all_of(ends.begin(), ends.end(), [&](const FlashEnd& e) { return e.code == ends[0].code; });
  if (!same_code) return out.Outcome(kExitFailed, "failed", tally);
  const bool same_result = std::all_of(ends.begin(), ends.end(),
                                       [&](const FlashEnd& e) { return std::string(e.result) == ends[0].result; });
  if (same_result) return out.Outcome(ends[0].code, ends[0].result, tally);
  // Updated everywhere, some without the controller's confirmation.
  return out.Outcome(ends[0].code, ends[0].code == kExitDone ? "unconfirmed" : "failed", tally);
}

}  // namespace cli
