// The dialog framework on Win32: the update dialog runs as a modal dialog
// from template 102 (DialogBoxParamW), and the window operations of
// DialogHost are the plain user32/comctl32/comdlg32 calls on its controls.
//
// A worker's calls reach the dialog's thread through the queue of
// QueuedDialogHost, each announced by a private window message, one message
// per call.
#pragma once

#include "platform/win32/win32_windows.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "dialog/dialog_host.h"
#include "dialog/queued_dialog_host.h"
#include "platform/clock.h"

namespace platform::win32 {

// Private messages of the dialog window.
constexpr UINT kMsgInvoke = WM_APP + 1;        // run the queued calls
constexpr UINT kMsgDeviceChange = WM_APP + 2;  // wParam: device-change event code
constexpr UINT kMsgShown = WM_APP + 3;         // the modal loop has started

class Win32DialogHost final : public QueuedDialogHost {
 public:
  // `resources`: the module holding template 102 and icon 152. `clock`: the
  // clock through which a worker waits for its call to run.
  Win32DialogHost(HINSTANCE resources, Clock& clock);
  ~Win32DialogHost() override;
  Win32DialogHost(const Win32DialogHost&) = delete;
  Win32DialogHost& operator=(const Win32DialogHost&) = delete;

  // NotifyTarget
  void* NativeWindow() override { return window_.load(); }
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
  void DefaultPaint() override;

  // Called on the dialog's thread once the dialog is on screen and its
  // message loop runs (tests drive the dialog from here).
  std::function<void(HWND)> on_shown;

 private:
  bool HasWindow() const override { return window_.load() != nullptr; }
  void Ending(int result) override;
  // Posts the message of a call just queued; false when the dialog has no
  // window or its message queue refuses it. Under the clock's lock.
  bool WakeForCall(std::uint64_t number) override;

  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  INT_PTR HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
  HWND Item(int id) const;

  HINSTANCE resources_;
  std::atomic<HWND> window_{nullptr};
  std::atomic<DWORD> thread_id_{0};
  // WM_PAINT: the dialog asked for the framework's own painting.
  bool default_paint_ = false;
};

}  // namespace platform::win32
