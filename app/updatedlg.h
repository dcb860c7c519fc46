// CUpdateDlg: the update dialog. It owns one controller's update session
// and is the observer that renders the session's notices as the dialog
// (texts, boxes, title, button, progress bar, success label), with the
// worker thread that runs the update.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/services.h"
#include "dialog/afx.h"
#include "protocol/update_session.h"

class CUpdateDlg : private UpdateObserver, public platform::CDialog {
 public:
  explicit CUpdateDlg(const platform::Services& services, platform::CWnd* parent = nullptr);
  ~CUpdateDlg() override;

  // --- The dialog (app/updatedlg.cpp) ---
  std::wstring LoadLocalizedText(int index);
  bool OnInitDialog() override;
  void OnPaint() override;
  void* OnQueryDragIcon() override;
  bool OnDeviceChange(std::uint32_t event, std::uintptr_t data) override;
  void OnCommand(int id, int code) override;
  void OnDialogEnding() override;
  void OnUsbUpdateClicked();
  void RefreshUpdateButton();
  void ShowDeviceVersion();

  // Called on the dialog's thread after an update has ended (or could not
  // begin), with how it ended.
  std::function<void(const UpdateResult&)> m_onUpdateEnded;
  // What each update the button starts asks: the defaults (verify after
  // write, from the start), unless the dialog's owner says otherwise
  // before it is shown.
  UpdateRequest m_request;
  const platform::Services& Services() const { return services_; }
  // The dialog's update session: the controller, its state and protocols.
  UpdateSession& Session() { return session_; }
  const UpdateSession& Session() const { return session_; }

  // The dialog's controls.
  platform::CWnd* m_pUpdateButton = nullptr;
  platform::CProgressCtrl* m_pProgressBar = nullptr;
  platform::CWnd* m_pSuccessLabel = nullptr;
  platform::CWnd* m_pInstructionText = nullptr;
  void* m_hIcon = nullptr;
  std::thread m_hUpdateThread;

 protected:
  // Worker bookkeeping: runs the begun update on a new worker thread (the
  // earlier one joined before the update began).
  bool StartWorker();
  // Joins the worker. While an update runs, only once the dialog has ended
  // (the worker may wait on a question until then): the destructor's use.
  void JoinWorker();

 protected:
  // UpdateObserver: the session's notices as the dialog shows them. A
  // front end that shows more (a status line) extends them.
  void OnDeviceExamined(std::uint32_t version_word, bool boot_loader, std::uint32_t product_id) override;
  std::optional<std::wstring> AskPackage() override;
  bool AskConfirmation(std::uint32_t package_version, std::uint32_t device_version) override;
  void Tell(Notice notice) override;
  void OnProgress(Phase phase, int percent) override;
  void OnImageSent() override;
  void OnSucceeded() override;
  void OnFailed(bool present) override;
  void OnIdle() override;

 private:
  const platform::Services services_;
  UpdateSession session_;
  // A controller arrived while a worker ran (dialog thread only), and what
  // the worker's last presence check found: an arrival between that check
  // and the worker's end would otherwise leave the button disabled.
  bool m_arrivalWhileUpdating = false;
  // Worker thread only: the version change the user confirmed, for the
  // wording of the end ("upgraded" or "updated"), and the success label's
  // text for the update that ends.
  std::uint32_t m_confirmedPackageVersion = 0;
  std::uint32_t m_confirmedDeviceVersion = VERSION_UNKNOWN;
  int m_endLabelText = 0;
  std::atomic<bool> m_refreshFoundDevice{true};
};
