// One controller's flash in `flash`, the same whether it is flashed alone
// or under `--all`: its view of the bus, screen, observer and update, the
// worker that examines it and runs the update, and how its end or its stop
// is told (texts, JSON events, resume point).
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cli/cli_texts.h"
#include "cli/discovery.h"
#include "cli/files.h"
#include "cli/flash_session.h"
#include "cli/json.h"
#include "cli/options.h"
#include "cli/output.h"
#include "cli/package_scan.h"
#include "cli/resume_store.h"
#include "cli/stop_signal.h"
#include "cli/terminal_observer.h"
#include "cli/terminal_screen.h"
#include "cli/backend.h"

namespace cli {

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
  ControllerFlash(FlashPlan& plan, const Controller& controller);

  const std::string& Name() const { return name_; }
  bool Boot() const { return controller_.personality == Personality::kBootLoader; }
  ControllerUpdate& Update() { return update_; }
  bool Done() const { return done_.load(); }
  void MarkDone() { done_.store(true); }

  // The worker: examine, find the resume point, run the update.
  void Work();

  // After a stop signal, before the wait for the worker: the screen is the
  // front end's from now on.
  void BeginStop();

  // The update ran to its end before the stop could reach it: told as it
  // ended, not as a stop that asks for the flash again.
  bool FinishedAnyway() const;

  // What a stop left on the controller.
  FlashEnd StopReport(int signal);

  // How the update ended, once its worker is done and no stop came.
  FlashEnd EndReport();

 private:
  ScreenOptions MakeScreenOptions();

  void Line(const std::string& text) { Out().Line(prefix_ + text); }
  void Error(const std::string& text) { Out().Error(prefix_ + text); }

  // JSON events about the controller carry its path.
  JsonLine Event(const char* name) const;

  void SetPhase(const char* key, Tx label);

  // A boot-mode flash of this record that stopped part-way last time
  // continues where it stopped, once what it wrote reads back intact. The
  // record is where the package's one walk found it.
  void FindResumePoint();

  // The version change, before the question: named, checked against the
  // terminal's rules, and answered here for a refusal or a dry run.
  std::optional<bool> OnConfirm(TerminalScreen& screen, const firmware_Header& h,
                                const std::optional<RecordRefusal>& at_question);

  // The user's answer, however it was given.
  void OnAnswer(bool ok, const char* how);

  // Each new bar position: the bar is zeroed before the confirmation and
  // after the end, so only the way up is progress.
  void OnBar(int percent);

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

}  // namespace cli
