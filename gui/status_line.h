// The desktop program's status line: one sentence under the progress bar
// that says what the program is doing (waiting for a controller, found it,
// updating, done, failed and why), in the user interface language.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "app/updatedlg.h"

namespace gui {

// The sentences, in the language of the moment.
std::wstring WaitingText();
std::wstring FoundText(bool boot_loader, std::uint32_t product_id, std::uint32_t version_word);
std::wstring HeldElsewhereText();
// A controller is plugged in, but this user may not open its node.
std::wstring NoAccessText();
std::wstring UpdatingText();
std::wstring PhaseText(::UpdateObserver::Phase phase);
std::wstring DoneText(std::uint32_t version_word, bool confirmed);
std::wstring CancelledText();
std::wstring NotUpdatedText(const std::wstring& reason);
std::wstring FailedText(const std::wstring& reason);
// A failure reason as the update recorded it (English), in the language of
// the moment: the known ones are translated, keeping the address they name.
std::wstring ReasonText(const std::wstring& recorded);
std::wstring DisconnectedReason();

// The update dialog with the status line kept up to date.
class DesktopUpdateDlg final : public CUpdateDlg {
 public:
  explicit DesktopUpdateDlg(const platform::Services& services);

  // Runs on the dialog's thread after each update has ended (tests).
  std::function<void(const UpdateResult&)> m_afterUpdate;
  // The status line's text as last set.
  std::wstring StatusText();
  // True when a controller is plugged in that this user may not open (the
  // system's word; the presence check sees no controller then). Set before
  // DoModal; unset, no controller found is just that.
  std::function<bool()> m_controllerClosed;

  bool OnInitDialog() override;
  bool OnDeviceChange(std::uint32_t event, std::uintptr_t data) override;
  void OnCommand(int id, int code) override;

 protected:
  void OnDeviceExamined(std::uint32_t version_word, bool boot_loader, std::uint32_t product_id) override;
  void OnProgress(::UpdateObserver::Phase phase, int percent) override;

 private:
  void ShowStatus(const std::wstring& text);
  // Waiting, found or held, from the last presence check and probe.
  void ShowPresence();
  void ShowOutcome(const UpdateResult& result);

  std::mutex mutex_;
  std::wstring status_;        // guarded by mutex_
  bool phase_known_ = false;   // guarded by mutex_
  ::UpdateObserver::Phase phase_ = ::UpdateObserver::Phase::kWrite;
  // The last update's outcome stays on the line while its controller does.
  bool outcome_shown_ = false;  // dialog thread
};

}  // namespace gui
