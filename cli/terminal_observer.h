// One controller's update as the terminal shows it: the session's notices
// rendered on a TerminalScreen with the texts the dialog shows (the version
// in the status line, the messages, the question, the progress bar).
//
// The session's worker calls it; the front end's thread may Close() it when
// a stop signal came: from then on notices are dropped and questions are
// answered no, and the front end has the screen to itself. Each notice runs
// under one lock, so a question in progress ends before Close() returns.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "cli/terminal_screen.h"
#include "protocol/constants.h"
#include "protocol/update_observer.h"

namespace cli {

class TerminalObserver final : public UpdateObserver {
 public:
  // Called first when the session asks to confirm the version change, with
  // the screen, the record chosen and the rule it breaks at the question:
  // it shows the question's text; a value ends the question without asking
  // (a refusal, a dry run), nullopt asks as usual.
  using ConfirmHook = std::function<std::optional<bool>(TerminalScreen& screen, const firmware_Header& record,
                                                        const std::optional<RecordRefusal>& at_question)>;

  // `package_path`: what the session gets when it asks for the package
  // (empty: none, the update is cancelled).
  TerminalObserver(TerminalScreen& screen, std::wstring package_path, ConfirmHook on_confirm = nullptr);

  // The status line without a version, as it stands once the controller
  // was examined (shown only when nothing was shown before it).
  void ShowPlainTitle();
  // Runs fn with the screen, between notices.
  void WithScreen(const std::function<void(TerminalScreen&)>& fn);
  // The front end stops listening (see above).
  void Close();
  // Called, under the observer's lock, with each phase the update reports
  // (the bar follows the write phase only).
  void SetPhaseHook(std::function<void(Phase)> hook) { on_phase_ = std::move(hook); }

  void OnDeviceExamined(std::uint32_t version_word, bool boot_loader, std::uint32_t product_id) override;
  std::optional<std::wstring> AskPackage() override;
  void OnRecordChosen(const firmware_Header& record, const std::optional<RecordRefusal>& at_question) override;
  bool AskConfirmation(std::uint32_t package_version, std::uint32_t device_version) override;
  void Tell(Notice notice) override;
  void OnProgress(Phase phase, int percent) override;
  void OnImageSent() override {}
  void OnSucceeded() override;
  void OnFailed(bool) override {}
  void OnIdle() override {}
  void OnResumeRefused(bool unreadable) override;

 private:
  TerminalScreen& screen_;
  const std::wstring package_path_;
  const ConfirmHook on_confirm_;
  std::function<void(Phase)> on_phase_;
  std::mutex mutex_;
  // The confirmed change, for the wording of the end (guarded by mutex_).
  std::uint32_t package_version_ = 0;
  std::uint32_t device_version_ = VERSION_UNKNOWN;
  bool closed_ = false;  // guarded by mutex_
  // The record about to be confirmed (guarded by mutex_).
  firmware_Header record_;
  std::optional<RecordRefusal> at_question_;
};

// An observer that shows nothing and answers no: for looking at a
// controller (list) without updating it.
class SilentObserver final : public UpdateObserver {
 public:
  void OnDeviceExamined(std::uint32_t, bool, std::uint32_t) override {}
  std::optional<std::wstring> AskPackage() override { return std::nullopt; }
  bool AskConfirmation(std::uint32_t, std::uint32_t) override { return false; }
  void Tell(Notice) override {}
  void OnProgress(Phase, int) override {}
  void OnImageSent() override {}
  void OnSucceeded() override {}
  void OnFailed(bool) override {}
  void OnIdle() override {}
};

}  // namespace cli
