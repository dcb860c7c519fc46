/*
 * Runs the update dialog's modal loop and translates between its window messages and the
 * DialogEvents object given to DoModal. Messages enter through DialogProc, which finds the host in
 * the window's user data and hands them to HandleMessage. The setters and getters work on the
 * window in window_, which is set on WM_INITDIALOG and cleared once the loop has returned. Other
 * threads get in by posted messages, so window_ and thread_id_ are atomic, while events_ and
 * default_paint_ belong to the dialog's thread.
 */
#include "dialog/win32/win32_dialog_host.h"

#include <commctrl.h>
#include <commdlg.h>

#include <vector>

namespace platform::win32 {
namespace {

// The dialog's position on the work area of its monitor: centred.
void CentreOnMonitor(HWND window) {
  RECT rect;
  if (!::GetWindowRect(window, &rect)) return;
  MONITORINFO monitor{};
  // GetMonitorInfoW fails unless the size is filled in first.
  monitor.cbSize = sizeof monitor;
  if (!::GetMonitorInfoW(::MonitorFromWindow(window, MONITOR_DEFAULTTOPRIMARY), &monitor)) return;
  const RECT& area = monitor.rcWork;
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  // The area's own origin is added because a second monitor need not start at 0: for an area from
  // 1920 to 3840 and a width of 400, x is 1920 + 1520 / 2 = 2680.
  const int x = area.left + (area.right - area.left - width) / 2;
  const int y = area.top + (area.bottom - area.top - height) / 2;
  ::SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

}  // namespace

Win32DialogHost::Win32DialogHost(HINSTANCE resources, Clock& clock)
    : QueuedDialogHost(clock), resources_(resources) {}

Win32DialogHost::~Win32DialogHost() = default;

void Win32DialogHost::PostDeviceChange(std::uint32_t event) {
  // One load serves both the test and the post, as the dialog's thread may clear window_ in
  // between. Without a window the event is dropped.
  if (HWND window = window_.load()) ::PostMessageW(window, kMsgDeviceChange, event, 0);
}

int Win32DialogHost::DoModal(DialogEvents& events) {
  events_ = &events;
  // Stored before the dialog is created: WM_INITDIALOG is handled inside DialogBoxParamW, and a
  // call made from there must count as being on the dialog's thread, or Invoke would wait for a
  // queue that this same thread has to empty.
  thread_id_.store(::GetCurrentThreadId());
  const INT_PTR result = ::DialogBoxParamW(resources_, MAKEINTRESOURCEW(kIdDialogTemplate), /*hWndParent=*/nullptr,
                                           &Win32DialogHost::DialogProc, reinterpret_cast<LPARAM>(this));
  // The handle goes first, so that no further message is posted to it; ModalEnded then releases
  // the waiting workers.
  window_.store(nullptr);
  ModalEnded();
  thread_id_.store(0);
  return static_cast<int>(result);
}

// EndDialog only marks the dialog as finished. The loop returns after the current message has been
// handled, so code following a call to Ending still runs.
void Win32DialogHost::Ending(int result) {
  HWND window = window_.load();
  if (!window) return;
  if (events_) events_->OnDialogEnding();
  ::EndDialog(window, result);
}

// Outside DoModal the stored id is 0, which no thread has, so the answer is false for every
// caller.
bool Win32DialogHost::IsDialogThread() { return thread_id_.load() == ::GetCurrentThreadId(); }

// The number is not needed here: there is one message per call, and each message runs whatever
// call is at the head of the queue.
bool Win32DialogHost::WakeForCall(std::uint64_t /*number*/) {
  HWND window = window_.load();
  return window && ::PostMessageW(window, kMsgInvoke, 0, 0);
}

INT_PTR CALLBACK Win32DialogHost::DialogProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  Win32DialogHost* self = nullptr;
  if (message == WM_INITDIALOG) {
    self = reinterpret_cast<Win32DialogHost*>(lparam);
    ::SetWindowLongPtrW(window, DWLP_USER, lparam);
  } else {
    self = reinterpret_cast<Win32DialogHost*>(::GetWindowLongPtrW(window, DWLP_USER));
  }
  // Some messages, WM_SETFONT for one, arrive before WM_INITDIALOG has stored the host; FALSE
  // leaves them to the dialog manager.
  if (!self || !self->events_) return FALSE;
  return self->HandleMessage(window, message, wparam, lparam);
}

INT_PTR Win32DialogHost::HandleMessage(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  switch (message) {
    case WM_INITDIALOG: {
      // Must come before OpenCalls, since a wake-up is posted to window_, and before OnInitDialog,
      // whose operations on controls look them up through it.
      window_.store(window);
      OpenCalls();
      CentreOnMonitor(window);
      const bool focus_default = events_->OnInitDialog();
      ::PostMessageW(window, kMsgShown, 0, 0);
      return focus_default ? TRUE : FALSE;
    }
    case WM_PAINT:
      // Cleared for each message; OnPaint sets it again by calling DefaultPaint.
      default_paint_ = false;
      events_->OnPaint();
      // FALSE hands the message to the dialog manager's own painting.
      return default_paint_ ? FALSE : TRUE;
    case WM_QUERYDRAGICON:
      // WM_QUERYDRAGICON is one of the few messages whose result a dialog procedure returns
      // directly, not through DWLP_MSGRESULT.
      return reinterpret_cast<INT_PTR>(events_->OnQueryDragIcon());
    case WM_DEVICECHANGE:
    case kMsgDeviceChange: {
      const BOOL handled = events_->OnDeviceChange(static_cast<std::uint32_t>(wparam),
                                                   message == WM_DEVICECHANGE ? static_cast<std::uintptr_t>(lparam) : 0)
                               ? TRUE
                               : FALSE;
      ::SetWindowLongPtrW(window, DWLP_MSGRESULT, handled);
      return TRUE;
    }
    case WM_COMMAND: {
      const int id = LOWORD(wparam);
      // Enter on a focused push button clicks it. The dialog manager does
      // that itself once it has made the button the default; Wine's does not
      // for the button that has the focus from the start, and sends IDOK.
      if (id == IDOK && lparam == 0) {
        // A zero lParam means that no control sent the command. Only push buttons report one of
        // the two DLGC flags, so with the focus elsewhere Enter goes on to end the dialog.
        HWND focus = ::GetFocus();
        if (focus && ::IsChild(window, focus) && ::IsWindowEnabled(focus) &&
            (::SendMessageW(focus, WM_GETDLGCODE, 0, 0) & (DLGC_DEFPUSHBUTTON | DLGC_UNDEFPUSHBUTTON))) {
          events_->OnCommand(::GetDlgCtrlID(focus), BN_CLICKED);
          return TRUE;
        }
      }
      // The template has no buttons of its own for these: Escape and the
      // close box send IDCANCEL, Enter away from the button sends IDOK.
      if (id == IDOK || id == IDCANCEL) {
        Ending(id);
        return TRUE;
      }
      // The cast restores negative ids: LOWORD gives 65535 for a control with id -1, and the short
      // makes it -1 again, while 1009 stays 1009.
      events_->OnCommand(static_cast<int>(static_cast<short>(id)), HIWORD(wparam));
      return TRUE;
    }
    case kMsgInvoke:
      RunNextCall();
      return TRUE;
    case kMsgShown:
      if (on_shown) on_shown(window);
      return TRUE;
    default:
      return FALSE;
  }
}

// Null when there is no window or no such control; the calls made on the result then change
// nothing.
HWND Win32DialogHost::Item(int id) const { return ::GetDlgItem(window_.load(), id); }

void Win32DialogHost::SetTitle(const std::wstring& text) { ::SetWindowTextW(window_.load(), text.c_str()); }

std::wstring Win32DialogHost::GetTitle() {
  HWND window = window_.load();
  const int length = ::GetWindowTextLengthW(window);
  if (length <= 0) return std::wstring();
  // The length leaves out the closing NUL: a title of 12 characters needs 13 places. The string is
  // built from the count actually copied, as the reported length may be larger.
  std::vector<wchar_t> text(static_cast<std::size_t>(length) + 1);
  const int got = ::GetWindowTextW(window, text.data(), static_cast<int>(text.size()));
  return std::wstring(text.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
}

void Win32DialogHost::SetItemText(int id, const std::wstring& text) { ::SetWindowTextW(Item(id), text.c_str()); }

void Win32DialogHost::ShowItem(int id, bool show) { ::ShowWindow(Item(id), show ? SW_SHOW : SW_HIDE); }

void Win32DialogHost::EnableItem(int id, bool enable) { ::EnableWindow(Item(id), enable ? TRUE : FALSE); }

void Win32DialogHost::SetProgressRange(int id, int lower, int upper) {
  ::SendMessageW(Item(id), PBM_SETRANGE32, static_cast<WPARAM>(lower), static_cast<LPARAM>(upper));
}

void Win32DialogHost::SetProgressPos(int id, int pos) {
  ::SendMessageW(Item(id), PBM_SETPOS, static_cast<WPARAM>(pos), 0);
}

void* Win32DialogHost::LoadIconResource(int id) {
  // The system's standard icon size (SM_CXICON x SM_CYICON); shared, never
  // destroyed.
  return ::LoadIconW(resources_, MAKEINTRESOURCEW(id));
}

void Win32DialogHost::SetIcon(void* icon, bool big) {
  ::SendMessageW(window_.load(), WM_SETICON, big ? ICON_BIG : ICON_SMALL, reinterpret_cast<LPARAM>(icon));
}

MsgBoxResult Win32DialogHost::MessageBox(const std::wstring& text, const std::wstring& caption,
                                         MsgBoxButtons buttons) {
  const UINT type = buttons == MsgBoxButtons::kOkCancel ? MB_OKCANCEL : MB_OK;
  const int pressed = ::MessageBoxW(window_.load(), text.c_str(), caption.c_str(), type);
  // Everything but OK counts as cancel, including the 0 returned when the box cannot be shown.
  return pressed == IDOK ? MsgBoxResult::kOk : MsgBoxResult::kCancel;
}

std::optional<std::wstring> Win32DialogHost::GetOpenFileName(const OpenFileRequest& request) {
  // One filter entry: its name, NUL, its pattern, NUL, and the closing NUL.
  std::wstring filter = request.filter_name;
  filter.push_back(L'\0');
  filter += request.filter_pattern;
  filter.push_back(L'\0');
  filter.push_back(L'\0');
  // Room for long paths; the dialog refuses one that does not fit.
  std::vector<wchar_t> file(32768, L'\0');

  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = window_.load();
  ofn.lpstrFilter = filter.c_str();
  // Filter entries are counted from 1.
  ofn.nFilterIndex = 1;
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.lpstrInitialDir = request.initial_dir.empty() ? nullptr : request.initial_dir.c_str();
  ofn.lpstrDefExt = request.default_ext.empty() ? nullptr : request.default_ext.c_str();
  ofn.Flags = request.flags | OFN_EXPLORER;
  // Cancelling and a failure of the dialog both give an empty result.
  if (!::GetOpenFileNameW(&ofn)) return std::nullopt;
  return std::wstring(file.data());
}

bool Win32DialogHost::IsIconic() { return ::IsIconic(window_.load()) != 0; }

Size Win32DialogHost::GetClientSize() {
  // Zeroed, so a failing call yields a size of 0 x 0.
  RECT rect{};
  ::GetClientRect(window_.load(), &rect);
  return Size{rect.right - rect.left, rect.bottom - rect.top};
}

Size Win32DialogHost::GetSystemIconSize() {
  return Size{::GetSystemMetrics(SM_CXICON), ::GetSystemMetrics(SM_CYICON)};
}

// BeginPaint also marks the window as painted; without it WM_PAINT would keep coming back when
// default painting is not asked for.
void Win32DialogHost::PaintMinimisedIcon(void* icon, Point at) {
  HWND window = window_.load();
  PAINTSTRUCT paint;
  HDC dc = ::BeginPaint(window, &paint);
  if (!dc) return;
  ::SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  ::DrawIcon(dc, at.x, at.y, static_cast<HICON>(icon));
  ::EndPaint(window, &paint);
}

// Takes effect only during OnPaint, because HandleMessage reads the flag right after that call.
void Win32DialogHost::DefaultPaint() { default_paint_ = true; }

}  // namespace platform::win32
