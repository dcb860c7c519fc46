// The dialog framework on Qt 6 Widgets: the update dialog as a QDialog laid
// out like template 102 (progress bar, instructions, success label, the
// "USB Update" button), message boxes as QMessageBox, the file-open dialog
// as QFileDialog.
//
// The host lives on the GUI thread. A worker's calls reach it through the
// queue of QueuedDialogHost, each announced by one queued event carrying its
// number; a call still queued when the dialog ends never runs, also when its
// event is delivered later. Device changes posted from the udev monitor's
// thread are delivered on the GUI thread.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QImage>
#include <QObject>
#include <QPointer>
#include <QString>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dialog/dialog_host.h"
#include "dialog/queued_dialog_host.h"
#include "platform/clock.h"

class QLabel;
class QProgressBar;
class QPushButton;
class QWidget;

namespace platform::qt {

// Object names of the dialog's widgets (tests and accessibility find them).
inline constexpr const char* kWindowName = "varnix-update-dialog";
inline constexpr const char* kProgressName = "progress";
inline constexpr const char* kInstructionsName = "instructions";
inline constexpr const char* kSuccessName = "success";
inline constexpr const char* kButtonName = "usb-update";
inline constexpr const char* kNoticeName = "notice";
inline constexpr const char* kStatusName = "status";

// The status line under the progress bar: a control of the desktop
// program's own, beside those of template 102.
inline constexpr int kIdStatusLine = 1009;

// The icon of the program, drawn from the character picture of icon 152.
QImage IconImage();
// The picture at size x size pixels.
QImage IconImageAt(int size);
QIcon ProgramIcon();

// Loads Qt's own translations for the dialog's language of the moment (the
// file dialog's labels), in place of any loaded before. GUI thread.
void UseQtTranslations();

class QtDialogHost final : public QObject, public QueuedDialogHost {
 public:
  // Create on the GUI thread. `clock`: the clock through which a worker
  // waits for its call to run.
  explicit QtDialogHost(Clock& clock);
  ~QtDialogHost() override;
  QtDialogHost(const QtDialogHost&) = delete;
  QtDialogHost& operator=(const QtDialogHost&) = delete;

  // NotifyTarget: from any thread.
  void PostDeviceChange(std::uint32_t event) override;

  int DoModal(DialogEvents& events) override;
  bool IsDialogThread() override;

  void SetTitle(const std::wstring& text) override;
  std::wstring GetTitle() override;
  void SetItemText(int id, const std::wstring& text) override;
  void ShowItem(int id, bool show) override;
  void EnableItem(int id, bool enable) override;
  void SetProgressRange(int id, int lower, int upper) override;
  void SetProgressPos(int id, int pos) override;
  void* LoadIconResource(int id) override;
  void SetIcon(void* icon, bool big) override;
  MsgBoxResult MessageBox(const std::wstring& text, const std::wstring& caption, MsgBoxButtons buttons) override;
  std::optional<std::wstring> GetOpenFileName(const OpenFileRequest& request) override;
  bool IsIconic() override;
  Size GetClientSize() override;
  Size GetSystemIconSize() override;
  void PaintMinimisedIcon(void* icon, Point at) override;
  void DefaultPaint() override {}

  // A note of the host's own under the instructions, asked for after the
  // dialog's initialisation and after each device change (GUI thread);
  // hidden while it returns an empty text. The Linux program says there why
  // a controller that is plugged in cannot be used.
  void SetNoticeProvider(std::function<std::wstring()> provider) { notice_provider_ = std::move(provider); }

  // Runs on the GUI thread once the dialog is on screen and its event loop
  // runs (tests drive the dialog from here).
  std::function<void(QDialog*)> on_shown;

  // The dialog's window while DoModal runs, else null. GUI thread only.
  QDialog* Window() const { return window_; }
  // Widget of control `id`; null when the template has none.
  QWidget* Item(int id) const;

 private:
  class DialogWindow;

  bool HasWindow() const override { return !window_.isNull(); }
  void Ending(int result) override;
  // Queues the event of call `number`, just queued. Under the clock's lock.
  bool WakeForCall(std::uint64_t number) override;

  void Build();
  // The event of call `number`: runs it if it is still queued.
  void RunQueuedCall(std::uint64_t number);
  void RefreshNotice();

  QPointer<QDialog> window_;
  QProgressBar* progress_ = nullptr;
  QLabel* instructions_ = nullptr;
  QLabel* success_ = nullptr;
  QLabel* notice_ = nullptr;
  QLabel* status_ = nullptr;
  QPushButton* button_ = nullptr;
  QIcon icon_;
  std::function<std::wstring()> notice_provider_;
  bool ending_ = false;  // GUI thread only
};

}  // namespace platform::qt
