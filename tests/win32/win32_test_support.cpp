#include "win32_test_support.h"

#include <commctrl.h>
#include <dlgs.h>

namespace win32_testing {
namespace {

ModalDriver* g_driver = nullptr;  // of the thread that installed it

std::wstring WindowText(HWND hwnd) {
  wchar_t text[4096] = {};
  ::GetWindowTextW(hwnd, text, static_cast<int>(std::size(text)));
  return text;
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[256] = {};
  ::GetClassNameW(hwnd, name, static_cast<int>(std::size(name)));
  return name;
}

// The message of a message box is the static control 0xFFFF.
constexpr int kMessageBoxTextId = 0xFFFF;

}  // namespace

bool HaveDisplay() {
  HWND probe = ::CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (!probe) return false;
  ::DestroyWindow(probe);
  return true;
}

HINSTANCE Resources() { return ::GetModuleHandleW(nullptr); }

std::wstring ProgramPath() {
  wchar_t self[MAX_PATH] = {};
  const DWORD n = ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring path(self, n);
  path.erase(path.find_last_of(L"\\/") + 1);
  return path + L"varnix-update.exe";
}

ModalDriver::ModalDriver() {
  g_driver = this;
  hook_ = ::SetWindowsHookExW(WH_CALLWNDPROCRET, &ModalDriver::Hook, nullptr, ::GetCurrentThreadId());
}

ModalDriver::~ModalDriver() {
  if (hook_) ::UnhookWindowsHookEx(hook_);
  g_driver = nullptr;
}

void ModalDriver::Queue(Answer answer) {
  std::lock_guard<std::mutex> lock(mutex_);
  answers_.push_back(std::move(answer));
}

std::vector<Box> ModalDriver::Seen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return seen_;
}

LRESULT CALLBACK ModalDriver::Hook(int code, WPARAM wparam, LPARAM lparam) {
  if (code == HC_ACTION && g_driver) {
    const auto* message = reinterpret_cast<const CWPRETSTRUCT*>(lparam);
    // After the box's own initialisation: its texts and lists are filled.
    if (message->message == WM_INITDIALOG) g_driver->OnInitialised(message->hwnd);
  }
  return ::CallNextHookEx(nullptr, code, wparam, lparam);
}

void ModalDriver::OnInitialised(HWND hwnd) {
  Box box;
  box.hwnd = hwnd;
  box.owner = ::GetWindow(hwnd, GW_OWNER);
  if (!box.owner) return;  // a top-level dialog of our own, not a box
  box.owner_visible = ::IsWindowVisible(box.owner) != 0;
  box.caption = WindowText(hwnd);
  box.file_dialog = ::GetDlgItem(hwnd, cmb1) != nullptr;  // the file-type list
  if (box.file_dialog) {
    HWND types = ::GetDlgItem(hwnd, cmb1);
    const LRESULT sel = ::SendMessageW(types, CB_GETCURSEL, 0, 0);
    wchar_t text[512] = {};
    if (sel >= 0 && ::SendMessageW(types, CB_GETLBTEXTLEN, sel, 0) < 512)
      ::SendMessageW(types, CB_GETLBTEXT, sel, reinterpret_cast<LPARAM>(text));
    box.filter = text;
  } else {
    box.text = WindowText(::GetDlgItem(hwnd, kMessageBoxTextId));
  }
  for (int id : {IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES, IDNO}) {
    HWND button = ::GetDlgItem(hwnd, id);
    // Not shown yet, so its own style tells whether a button is one of this
    // box's; unused ones are hidden.
    if (button && ::lstrcmpiW(ClassOf(button).c_str(), L"Button") == 0 &&
        (::GetWindowLongW(button, GWL_STYLE) & WS_VISIBLE))
      box.buttons.push_back(id);
  }

  Answer answer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_.push_back(box);
    if (!answers_.empty()) {
      answer = answers_.front();
      answers_.erase(answers_.begin());
    } else {
      answer.button = box.buttons.size() == 1 ? box.buttons[0] : IDCANCEL;
    }
  }
  if (box.file_dialog && !answer.file.empty()) {
    // The file name box is an edit (edt1) or, in newer dialogs, a combo box
    // with an edit inside (cmb13).
    HWND name = ::GetDlgItem(hwnd, cmb13);
    if (!name) name = ::GetDlgItem(hwnd, edt1);
    ::SetWindowTextW(name, answer.file.c_str());
  }
  // Pressed once the box runs its own loop, as a click would be.
  ::PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(answer.button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(::GetDlgItem(hwnd, answer.button)));
}

}  // namespace win32_testing
