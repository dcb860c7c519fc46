// The dialog framework as the update dialog uses it.
//
// A DialogHost runs one modal dialog (template 102) on the thread that calls
// DoModal: the Win32 host over a real window, the Qt host on the Linux
// desktop, the scripted host (tests/support) for tests. The window
// operations below are called on the dialog's thread only; the portable
// CWnd/CDialog layer (dialog/afx.h) posts control changes from other threads
// there (PostCall, the way PostMessage does) and waits only for questions
// (Invoke, the way SendMessage does).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "platform/hid_bus.h"

namespace platform {

// Control ids of template 102.
constexpr int kIdProgress = 1003;
constexpr int kIdUpdateButton = 1007;
constexpr int kIdInstructions = 1008;
constexpr int kIdSuccessLabel = -1;
constexpr int kIdDialogTemplate = 102;
constexpr int kIdIcon = 152;

enum class MsgBoxButtons { kOk, kOkCancel };
enum class MsgBoxResult { kOk, kCancel };

// Standard dialog commands that end the dialog.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;

struct Point {
  int x = 0;
  int y = 0;
};
struct Size {
  int cx = 0;
  int cy = 0;
};

struct OpenFileRequest {
  std::wstring filter_name;      // e.g. "File type(*.dat)"
  std::wstring filter_pattern;   // "*.dat"
  std::wstring default_ext;      // "*.*"
  std::wstring initial_dir;      // empty: none
  std::uint32_t flags = 0;       // OFN_HIDEREADONLY | OFN_OVERWRITEPROMPT = 6
};

// What a host calls on the dialog, on the dialog's thread.
class DialogEvents {
 public:
  virtual ~DialogEvents() = default;
  virtual bool OnInitDialog() = 0;
  virtual void OnPaint() = 0;
  virtual void* OnQueryDragIcon() = 0;
  virtual bool OnDeviceChange(std::uint32_t event, std::uintptr_t data) = 0;
  // WM_COMMAND: control id and notification code (BN_CLICKED is 0).
  virtual void OnCommand(int id, int code) = 0;
  // The dialog is about to end (close box, Escape, Enter, EndDialog).
  virtual void OnDialogEnding() {}
};

class DialogHost : public NotifyTarget {
 public:
  ~DialogHost() override = default;

  // Creates the dialog, calls events.OnInitDialog() before it is first
  // shown, dispatches until the dialog ends, then destroys it. Returns the
  // command that ended it.
  virtual int DoModal(DialogEvents& events) = 0;
  virtual void EndDialog(int result) = 0;

  // True on the thread running DoModal.
  virtual bool IsDialogThread() = 0;

  // Runs fn on the dialog's thread and waits until it has run. From the
  // dialog's thread, runs it at once. False (fn not run) when the dialog is
  // not running or has ended: callers then give up quietly.
  virtual bool Invoke(const std::function<void()>& fn) = 0;

  // Queues fn to run on the dialog's thread and returns at once, also when
  // called on the dialog's thread (fn then runs after the current message).
  // Posted and invoked calls run in the order they were made. A call still
  // queued when the dialog ends is dropped, never run: after DoModal has
  // returned the dialog object may be gone. False when fn was dropped: the
  // dialog has ended, or has not started on a host that cannot queue before
  // it (Win32, Qt; the scripted host runs such a call after OnInitDialog).
  virtual bool PostCall(std::function<void()> fn) = 0;

  // --- Window operations, dialog thread only ---
  virtual void SetTitle(const std::wstring& text) = 0;
  virtual std::wstring GetTitle() = 0;
  virtual void SetItemText(int id, const std::wstring& text) = 0;
  virtual void ShowItem(int id, bool show) = 0;
  virtual void EnableItem(int id, bool enable) = 0;
  virtual void SetProgressRange(int id, int lower, int upper) = 0;
  virtual void SetProgressPos(int id, int pos) = 0;

  // Icon resource `id` at the system's standard icon size; opaque handle.
  virtual void* LoadIconResource(int id) = 0;
  virtual void SetIcon(void* icon, bool big) = 0;

  // Modal message box owned by the dialog.
  virtual MsgBoxResult MessageBox(const std::wstring& text, const std::wstring& caption,
                                  MsgBoxButtons buttons) = 0;
  // File-open dialog owned by the dialog; the chosen full path, or nothing.
  virtual std::optional<std::wstring> GetOpenFileName(const OpenFileRequest& request) = 0;

  // Painting while minimised.
  virtual bool IsIconic() = 0;
  virtual Size GetClientSize() = 0;
  virtual Size GetSystemIconSize() = 0;  // SM_CXICON, SM_CYICON
  // Opens a paint context, sends WM_ICONERASEBKGND with it, draws the icon
  // at `at`, closes the context.
  virtual void PaintMinimisedIcon(void* icon, Point at) = 0;
  // The framework's own painting when not minimised.
  virtual void DefaultPaint() = 0;
};

}  // namespace platform
