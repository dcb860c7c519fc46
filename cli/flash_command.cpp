// flash PACKAGE: one path for one controller and for `--all`. Flashing one
// controller is flashing a list of one: each controller of the list gets
// its own view of the bus, screen, observer and update on a worker of its
// own, and the same texts, refusals, exit code, stop report, resume point
// and JSON events, whether it is flashed alone or with others. `--all`
// adds the path in front of each line and a table of the results.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/texts.h"
#include "app/version_change.h"
#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/discovery.h"
#include "cli/flash_session.h"
#include "cli/output.h"
#include "cli/resume_store.h"
#include "cli/stop_signal.h"
#include "cli/stop_target.h"
#include "cli/terminal_observer.h"
#include "cli/terminal_screen.h"
#include "cli/tty.h"
#include "platform/native_path.h"
#include "platform/utf.h"


namespace cli {

namespace {

// How one controller's flash ended, as the exit code and the JSON outcome
// tell it.
struct FlashEnd {
  int code = kExitFailed;
  const char* result = "failed";
  std::string message;
  const char* verify = nullptr;  // "verified", "unconfirmed" or "off" once the image went out whole
};

// What flashing every controller of the list needs to know, shared.
struct FlashPlan {
  const Options& o;
  Backend& backend;
  const PackageFile& pkg;
  const PackageScan& scan;
  const StopSource& stop;
  ResumeStore store;
  std::string backend_name;  // "usb" or "emulated", the resume points' kind
  bool several;              // --all: lines carry the controller's path
  std::recursive_mutex screen_mutex;
};

// One controller's flash.
class ControllerFlash {
 public:
  ControllerFlash(FlashPlan& plan, const Controller& controller)
      : plan_(plan),
        controller_(controller),
        name_(platform::NarrowPath(controller.path)),
        prefix_(plan.several ? name_ + ": " : std::string()),
        device_path_(platform::ToUtf8(controller.path)),
        view_(MakeOnePathBus(*plan.backend.bus, controller.path)),
        screen_(MakeScreenOptions()),
        observer_(screen_, plan.pkg.path,
                  [this](TerminalScreen& screen, const firmware_Header& record,
                         const std::optional<RecordRefusal>& at_question) {
                    return OnConfirm(screen, record, at_question);
                  }),
        update_(*view_, *plan.backend.clock, observer_) {
    UpdatePolicy policy;
    policy.verify_after_write = plan.o.verify;
    policy.assume_yes = plan.o.yes;
    policy.check_record_family = true;
    policy.force = plan.o.force;
    update_.Configure(policy);
    update_.KeepAwakeWith(plan.backend.awake.get());
    // The phases as the protocols report them; the bar follows the write.
    observer_.SetPhaseHook([this](UpdateObserver::Phase p) {
      if (!confirmed_.load()) return;
      switch (p) {
        case UpdateObserver::Phase::kErase: SetPhase("erasing", Tx::kPhaseErasing); break;
        case UpdateObserver::Phase::kWrite: SetPhase("writing", Tx::kPhaseWriting); break;
        case UpdateObserver::Phase::kVerify: SetPhase("verifying", Tx::kPhaseVerifying); break;
      }
    });
  }

  const std::string& Name() const { return name_; }
  bool Boot() const { return controller_.personality == Personality::kBootLoader; }
  ControllerUpdate& Update() { return update_; }
  bool Done() const { return done_.load(); }
  void MarkDone() { done_.store(true); }

  // The worker: examine, find the resume point, run the update.
  void Work() {
    facts_ = update_.Examine();
    observer_.ShowPlainTitle();
    if (!facts_.present) {
      no_controller_ = true;
      return;
    }
    JsonLine d = Event("device");
    d.Add("personality", PersonalityKey(facts_.boot));
    AddVersion(d, "firmware", facts_.version);
    if (facts_.boot) d.Add("boot_pid", Hex(facts_.boot_pid, 4)).Add("answered", facts_.boot_pid != 0);
    Out().json.Emit(d);
    // A boot loader that did not tell its product id does not answer:
    // erasing it would go to addresses it may not have.
    silent_ = facts_.boot && facts_.boot_pid == 0;
    if (silent_) return;
    if (facts_.boot) FindResumePoint();
    if (update_.StopRequested()) return;
    update_.Run();
  }

  // After a stop signal, before the wait for the worker: the screen is the
  // front end's from now on.
  void BeginStop() {
    observer_.Close();
    screen_.FinishLine();
    if (update_.Running()) Line(Text(Tx::kStopping));
  }

  // The update ran to its end before the stop could reach it: told as it
  // ended, not as a stop that asks for the flash again.
  bool FinishedAnyway() const {
    if (!done_.load() || no_controller_ || silent_) return false;
    const UpdateOutcome outcome = update_.End().outcome;
    return outcome == UpdateOutcome::kSucceeded || outcome == UpdateOutcome::kUnconfirmed;
  }

  // What a stop left on the controller.
  FlashEnd StopReport(int signal) {
    FlashEnd end;
    end.code = StopSignals::ExitCodeFor(signal);
    end.result = "stopped";
    // What the worker found and the transfer's counters are read once it
    // has ended.
    const bool ended = done_.load();
    const bool boot = ended && facts_.boot;
    const std::uint32_t held = !ended ? 0 : update_.BytesHeld(boot);
    const std::uint32_t total = ended ? update_.ImageLength() : 0;
    JsonLine s = Event("stopped");
    s.Add("signal", signal == 15 ? "SIGTERM" : "SIGINT");
    if (!ended) {
      end.message = Text(Tx::kDidNotStop);
      Error(end.message);
      s.Add("state", "unknown");
    } else if (!confirmed_.load()) {
      end.message = Text(Tx::kStoppedUntouched);
      s.Add("state", "untouched");
    } else if (boot && held == 0) {
      end.message = Text(Tx::kStoppedErased);
      s.Add("state", "erased");
    } else {
      end.message = boot ? Text(Tx::kStoppedWritten, std::to_string(held), std::to_string(total))
                         : Text(Tx::kStoppedSent, std::to_string(held), std::to_string(total));
      s.Add("state", boot ? "written" : "sent").Add("bytes", static_cast<std::int64_t>(held));
    }
    Line(end.message);
    if (confirmed_.load() && boot && key_ && held != 0 && held < key_->length && ended) {
      key_->confirmed = held;
      std::string why;
      if (plan_.store.Save(*key_, &why)) {
        Line(Text(Tx::kResumeSaved, std::to_string(held)));
        s.Add("resume_from", static_cast<std::int64_t>(held));
      } else {
        Error(Text(Tx::kResumeNotSaved, why));
      }
    }
    Out().json.Emit(s);
    return end;
  }

  // How the update ended, once its worker is done and no stop came.
  FlashEnd EndReport() {
    screen_.FinishLine();
    FlashEnd end;
    if (no_controller_) {
      end.code = kExitNoController;
      end.result = "no-controller";
      end.message = "no controller found";
      if (plan_.several)
        Error(Text(Tx::kNoLongerAttached));
      else
        PrintNoControllerHint(!plan_.o.simulate.empty());
      return end;
    }
    if (silent_) {
      end.message = Text(Tx::kNotAnswering);
      Error(end.message);
      return end;
    }
    const UpdateEnd e = update_.End();
    if (key_) {
      const std::uint32_t held = update_.BytesHeld(true);
      if (e.outcome == UpdateOutcome::kSucceeded || e.outcome == UpdateOutcome::kUnconfirmed) {
        plan_.store.Clear(*key_);  // every chunk was taken: nothing to resume
      } else if (e.outcome == UpdateOutcome::kFailed && held != 0 && held < key_->length) {
        key_->confirmed = held;
        std::string why;
        if (plan_.store.Save(*key_, &why))
          screen_.PrintLine(Text(Tx::kResumeSaved, std::to_string(held)));
        else
          Error(Text(Tx::kResumeNotSaved, why));
      }
    }
    if (e.verify != VerifyResult::kNotRun)
      Out().json.Emit(Event("verify").Add("result", e.verify == VerifyResult::kVerified      ? "verified"
                                                    : e.verify == VerifyResult::kNotVerified ? "unconfirmed"
                                                                                             : "mismatch"));
    switch (e.outcome) {
      case UpdateOutcome::kSucceeded:
        end.code = kExitDone;
        end.result = "done";
        end.verify = e.verify == VerifyResult::kVerified ? "verified" : "off";
        if (e.verify == VerifyResult::kVerified) screen_.PrintLine(Text(Tx::kVerified));
        break;
      case UpdateOutcome::kUnconfirmed:
        // Sent whole, not confirmed: the sentence was shown with the
        // notice. Not a failure, unless the caller needs the confirmation.
        end.result = "unconfirmed";
        end.verify = "unconfirmed";
        end.message = platform::ToUtf8(LookupText(kTextUnconfirmed));
        // The dialog's text breaks its line for a box: one line here.
        {
          std::string one_line;
          for (std::size_t i = 0; i < end.message.size(); ++i) {
            if (end.message.compare(i, 2, "\r\n") == 0) {
              one_line += ' ';
              ++i;
            } else {
              one_line += end.message[i];
            }
          }
          end.message = std::move(one_line);
        }
        if (plan_.o.require_verified) {
          end.code = kExitFailed;
          Error(Text(Tx::kUpdateFailed) + ": " + Text(Tx::kUnconfirmedRequired));
        } else {
          end.code = kExitDone;
        }
        break;
      case UpdateOutcome::kCancelled:
        if (dry_run_stopped_) {
          end.code = kExitDone;
          end.result = "dry-run";
        } else if (!refused_.empty()) {
          end.code = kExitRefused;
          end.result = "refused";
          end.message = refused_;
          Error(Text(Tx::kRefused) + ": " + refused_);
        } else {
          end.code = kExitCancelled;
          end.result = "cancelled";
          end.message = Text(Tx::kCancelled);
          screen_.PrintLine(end.message);
        }
        break;
      case UpdateOutcome::kRefused:
        end.code = kExitRefused;
        end.result = "refused";
        end.message =
            Reason(e.failure.empty() ? std::wstring(L"the package does not fit the controller") : e.failure);
        Error(Text(Tx::kRefused) + ": " + end.message);
        break;
      default:
        if (e.disconnected) {
          end.message = Text(Tx::kUpdateFailed) + ": " + Text(Tx::kDisconnected);
          Error(end.message);
          break;
        }
        end.message = e.failure.empty() ? Text(Tx::kUpdateFailed)
                                        : Text(Tx::kUpdateFailed) + ": " + Reason(e.failure);
        Error(end.message);
        break;
    }
    return end;
  }

 private:
  ScreenOptions MakeScreenOptions() {
    ScreenOptions s;
    Output& out = Out();
    s.out = out.human;
    s.quiet = out.quiet;
    // Several controllers' lines interleave: no bar drawn in place then.
    s.out_is_terminal = !plan_.several && isatty(fileno(out.human));
    s.in_is_terminal = isatty(fileno(stdin));
    s.assume_yes = plan_.o.yes;
    s.stop_fd = plan_.stop.NoticeFd();
    s.prefix = prefix_;
    if (plan_.several) s.shared = &plan_.screen_mutex;
    // Called once the flash is built, from its worker.
    s.on_answer = [this](bool ok, const char* how) { OnAnswer(ok, how); };
    s.on_progress = [this](int percent) { OnBar(percent); };
    return s;
  }

  void Line(const std::string& text) { Out().Line(prefix_ + text); }
  void Error(const std::string& text) { Out().Error(prefix_ + text); }

  // JSON events about the controller carry its path.
  JsonLine Event(const char* name) const {
    JsonLine line(name);
    if (!device_path_.empty()) line.Add("path", device_path_);
    return line;
  }

  void SetPhase(const char* key, Tx label) {
    if (phase_ == key) return;
    phase_ = key;
    screen_.SetPhase(Text(label));
    Out().json.Emit(Event("phase").Add("phase", key));
  }

  // A boot-mode flash of this record that stopped part-way last time
  // continues where it stopped, once what it wrote reads back intact. The
  // record is where the package's one walk found it.
  void FindResumePoint() {
    const std::optional<std::int64_t> offset = plan_.scan.RecordFor(facts_.boot_pid);
    if (!offset) return;
    update_.UseRecordAt(*offset);
    key_ = RecordKey(plan_.pkg.map, *offset, facts_.boot_pid);
    if (!key_) return;
    key_->backend = plan_.backend_name;
    key_->device = platform::NarrowPath(facts_.path);
    key_->package = platform::NarrowPath(plan_.pkg.path);
    const std::optional<ResumePoint> saved = plan_.store.Load(*key_);
    if (saved && !plan_.o.dry_run) {
      update_.ResumeFrom(saved->confirmed);
      observer_.WithScreen([&](TerminalScreen& screen) {
        screen.PrintLine(Text(Tx::kResuming, std::to_string(saved->confirmed), std::to_string(saved->length)));
      });
    }
  }

  // The version change, before the question: named, checked against the
  // terminal's rules, and answered here for a refusal or a dry run.
  std::optional<bool> OnConfirm(TerminalScreen& screen, const firmware_Header& h,
                                const std::optional<RecordRefusal>& at_question) {
    const FlashPlan& plan = plan_;
    const std::uint32_t current = facts_.version;
    const bool boot = facts_.boot;
    const VersionChange change = DescribeVersionChange(h.version, current);
    const std::string text = TerminalConfirmationText(change, TerminalWords());
    // The terminal knows the boot loader's product id: a record made for
    // another product is named, and one of another family refused.
    const bool pid_differs = boot && h.pid != facts_.boot_pid;
    if (pid_differs) screen.PrintLine(Text(Tx::kPidDiffers, Hex(h.pid, 4), Hex(facts_.boot_pid, 4)));
    screen.PrintLine(text);
    JsonLine j = Event("confirm");
    j.Add("text", text);
    AddVersion(j, "new_version", h.version);
    AddVersion(j, "current_version", current);
    j.Add("relation", RelationKey(change.relation));
    j.Add("record_pid", Hex(h.pid, 4));
    if (boot) j.Add("boot_pid", Hex(facts_.boot_pid, 4));
    Out().json.Emit(j);
    auto refuse = [&](const std::string& why) {
      refused_ = why;
      Out().json.Emit(Event("answer").Add("ok", false).Add("by", "refused"));
      return false;
    };
    if (at_question) {
      if (at_question->rule == RecordRule::kOtherFamily)
        return refuse(Text(Tx::kPidOtherFamily, Hex(h.pid, 4), Hex(facts_.boot_pid, 4)));
      return refuse(Text(Tx::kDowngradeNeedsForce));
    }
    if (plan.o.dry_run) {
      dry_run_stopped_ = true;
      screen.PrintLine(Text(Tx::kDryRun));
      Out().json.Emit(Event("answer").Add("ok", false).Add("by", "dry-run"));
      return false;
    }
    return std::nullopt;
  }

  // The user's answer, however it was given.
  void OnAnswer(bool ok, const char* how) {
    Out().json.Emit(Event("answer").Add("ok", ok).Add("by", how));
    if (ok) confirmed_.store(true);
  }

  // Each new bar position: the bar is zeroed before the confirmation and
  // after the end, so only the way up is progress.
  void OnBar(int percent) {
    if (!confirmed_.load() || percent <= last_percent_) return;
    last_percent_ = percent;
    Out().json.Emit(Event("progress").Add("percent", std::int64_t{percent}));
  }

  FlashPlan& plan_;
  const Controller controller_;
  const std::string name_;
  const std::string prefix_;
  // The controller's, in every JSON event about it.
  const std::string device_path_;
  std::unique_ptr<platform::HidBus> view_;
  TerminalScreen screen_;
  TerminalObserver observer_;
  ControllerUpdate update_;

  // Written by the worker (under the observer's lock where a notice runs);
  // read by the front end's thread once the worker has ended.
  ControllerFacts facts_;
  bool no_controller_ = false;
  bool silent_ = false;
  std::optional<ResumePoint> key_;
  std::string refused_;  // why the terminal refused the record
  bool dry_run_stopped_ = false;
  std::string phase_;
  int last_percent_ = -1;
  // Read by the front end while the worker may still run (a stop).
  std::atomic<bool> confirmed_{false};
  std::atomic<bool> done_{false};

};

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
  // step and wakes this thread.
  SetStopTarget(
      [&flashes] {
        for (auto& f : flashes) f->Update().RequestStop();
      },
      &clock);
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
