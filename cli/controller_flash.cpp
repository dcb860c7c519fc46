// One controller's flash: built from the plan, examined and updated on its
// worker, its question and progress told as JSON events.
#include "cli/controller_flash.h"

#include <cstdio>
#include <utility>

#include "app/version_change.h"
#include "cli/tty.h"
#include "platform/native_path.h"
#include "platform/utf.h"

namespace cli {

ControllerFlash::ControllerFlash(FlashPlan& plan, const Controller& controller)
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

void ControllerFlash::Work() {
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
  if (facts_.busy) {
    // Another program (another of ours, under --all or not) is flashing it:
    // given up before anything is sent, not flashed again once it is free.
    update_.RefuseHeld();
    return;
  }
  silent_ = facts_.boot && facts_.boot_pid == 0;
  if (silent_) return;
  if (facts_.boot) FindResumePoint();
  if (update_.StopRequested()) return;
  update_.Run();
}

ScreenOptions ControllerFlash::MakeScreenOptions() {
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

JsonLine ControllerFlash::Event(const char* name) const {
  JsonLine line(name);
  if (!device_path_.empty()) line.Add("path", device_path_);
  return line;
}

void ControllerFlash::SetPhase(const char* key, Tx label) {
  if (phase_ == key) return;
  phase_ = key;
  screen_.SetPhase(Text(label));
  Out().json.Emit(Event("phase").Add("phase", key));
}

void ControllerFlash::FindResumePoint() {
  const std::optional<std::int64_t> offset = plan_.scan.RecordFor(facts_.boot_pid);
  if (!offset) return;
  update_.UseRecordAt(*offset);
  key_ = RecordKey(plan_.pkg.map, *offset, facts_.boot_pid);
  if (!key_) return;
  key_->backend = plan_.backend_name;
  key_->device = platform::NarrowPath(facts_.path);
  key_->package = platform::NarrowPath(plan_.pkg.path);
  std::string refused;
  const std::optional<ResumePoint> saved = plan_.store.Load(*key_, &refused);
  if (!refused.empty()) {
    // Not read, and not written: the flash goes on from the start.
    Error(Text(Tx::kStateFolderRefused, Reason(refused)));
    key_.reset();
    return;
  }
  if (saved && !plan_.o.dry_run) {
    update_.ResumeFrom(saved->confirmed);
    observer_.WithScreen([&](TerminalScreen& screen) {
      screen.PrintLine(Text(Tx::kResuming, std::to_string(saved->confirmed), std::to_string(saved->length)));
    });
  }
}

std::optional<bool> ControllerFlash::OnConfirm(TerminalScreen& screen, const firmware_Header& h,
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

void ControllerFlash::OnAnswer(bool ok, const char* how) {
  Out().json.Emit(Event("answer").Add("ok", ok).Add("by", how));
  if (ok) confirmed_.store(true);
}

void ControllerFlash::OnBar(int percent) {
  if (!confirmed_.load() || percent <= last_percent_) return;
  last_percent_ = percent;
  Out().json.Emit(Event("progress").Add("percent", std::int64_t{percent}));
}

}  // namespace cli
