#include "cli/terminal_observer.h"

#include "app/texts.h"
#include "app/version_change.h"
#include "cli/cli_texts.h"
#include "platform/trace.h"

namespace cli {

TerminalObserver::TerminalObserver(TerminalScreen& screen, std::wstring package_path, ConfirmHook on_confirm)
    : screen_(screen), package_path_(std::move(package_path)), on_confirm_(std::move(on_confirm)) {}

void TerminalObserver::ShowPlainTitle() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_) screen_.SetTitle(LookupText(kTextTitle));
}

void TerminalObserver::WithScreen(const std::function<void(TerminalScreen&)>& fn) {
  std::lock_guard<std::mutex> lock(mutex_);
  fn(screen_);
}

void TerminalObserver::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  closed_ = true;
}

void TerminalObserver::OnDeviceExamined(std::uint32_t version_word, bool, std::uint32_t) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  // The line the dialog writes when it shows the version: a trace from the
  // terminal reads like one from the Windows program.
  TRACE_DLG(L"cur_devVersion 0x%x\n", version_word);
  // A controller without valid firmware gets what to do about it (the
  // dialog's instructions name its button: the terminal says its command);
  // any other its version in the status line.
  if (version_word == VERSION_NO_FIRMWARE) {
    screen_.PrintLine(Text(Tx::kNoFirmwareTerminal));
    return;
  }
  const unsigned low = version_word & 0xFFFF;
  const unsigned high = version_word >> 16;
  const std::wstring title = LookupText(kTextTitle);
  if (high != 0)
    screen_.SetTitle(platform::Format(L"%ls(DaraZov V%0.2f beta%d)", title.c_str(), low / 100.0,
                                      static_cast<int>(high)));
  else
    screen_.SetTitle(platform::Format(L"%ls(DaraZov V%0.2f)", title.c_str(), version_word / 100.0));
}

std::optional<std::wstring> TerminalObserver::AskPackage() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_ || package_path_.empty()) return std::nullopt;
  return package_path_;
}

void TerminalObserver::OnRecordChosen(const firmware_Header& record, const std::optional<RecordRefusal>& at_question) {
  std::lock_guard<std::mutex> lock(mutex_);
  record_ = record;
  at_question_ = at_question;
}

bool TerminalObserver::AskConfirmation(std::uint32_t package_version, std::uint32_t device_version) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return false;
  package_version_ = package_version;
  device_version_ = device_version;
  if (on_confirm_) {
    if (const std::optional<bool> decided = on_confirm_(screen_, record_, at_question_)) return *decided;
  } else {
    screen_.ShowMessage(ConfirmationText(DescribeVersionChange(package_version, device_version)));
  }
  return screen_.AskOkCancel();
}

void TerminalObserver::Tell(Notice notice) {
  int text = kTextUpdateFailure;
  if (notice == Notice::kUseBootMode) text = kTextUseBootMode;
  if (notice == Notice::kNotRecognized) text = kTextNotRecognized;
  if (notice == Notice::kSentNotConfirmed) text = kTextUnconfirmed;
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  if (notice == Notice::kUpgraded) text = ConfirmedUpdateText(package_version_, device_version_);
  // Written to the trace too, as the dialog does with this one.
  if (notice == Notice::kUseBootMode) platform::TraceText(platform::Format(L"%ls\n", LookupText(text).c_str()));
  screen_.ShowMessage(LookupText(text));
  // What to do about it, from a terminal.
  if (notice == Notice::kUseBootMode) screen_.PrintLine(Text(Tx::kUseBootModeTerminal));
}

void TerminalObserver::OnProgress(Phase phase, int percent) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (closed_) return;
  if (on_phase_) on_phase_(phase);
  if (phase == Phase::kErase) screen_.EraseStarting();
  // The erase and the check after the image have no share of the bar.
  if (phase == Phase::kWrite) screen_.SetProgress(percent);
}

void TerminalObserver::OnResumeRefused(bool unreadable) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_) screen_.PrintLine(Text(unreadable ? Tx::kResumeUnreadable : Tx::kResumeOtherData));
}

void TerminalObserver::OnSucceeded() {
  // The bar drops back to zero after a finished update.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!closed_) screen_.SetProgress(0);
}

}  // namespace cli
