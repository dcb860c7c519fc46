// Prints what is on the screen of the session, for a test that drives the
// program with real input from outside: one line per visible dialog box
// (class #32770) of any process, fields separated by tabs, in UTF-8.
//
//   main	TITLE	button=0|1	progress=N	success=0|1	click=X,Y
//   box	TITLE	TEXT	click=X,Y
//
// "main" is the update dialog (it has the update button); click= is the
// centre of its button. "box" is any other dialog (message box, file
// dialog); TEXT is its message, click= the centre of its default button.
// Coordinates are those of the screen (Wine's virtual desktop).
#include "platform/win32/win32_windows.h"

#include <commctrl.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dialog/dialog_host.h"
#include "platform/utf.h"

namespace {

std::wstring WindowText(HWND hwnd) {
  const int length = ::GetWindowTextLengthW(hwnd);
  std::vector<wchar_t> text(static_cast<std::size_t>(length) + 1);
  const int got = ::GetWindowTextW(hwnd, text.data(), length + 1);
  std::wstring s(text.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
  // One line per window: line breaks and tabs of a message become spaces.
  for (wchar_t& c : s)
    if (c == L'\r' || c == L'\n' || c == L'\t') c = L' ';
  return s;
}

std::string Centre(HWND item) {
  RECT r{};
  if (!item || !::GetWindowRect(item, &r)) return "click=-1,-1";
  char text[48];
  std::snprintf(text, sizeof text, "click=%ld,%ld", (r.left + r.right) / 2, (r.top + r.bottom) / 2);
  return text;
}

BOOL CALLBACK PrintDialog(HWND hwnd, LPARAM) {
  wchar_t cls[16] = {};
  ::GetClassNameW(hwnd, cls, 16);
  if (std::wstring(cls) != L"#32770" || !::IsWindowVisible(hwnd)) return TRUE;
  const std::string title = platform::ToUtf8(WindowText(hwnd));
  if (HWND button = ::GetDlgItem(hwnd, platform::kIdUpdateButton)) {
    HWND bar = ::GetDlgItem(hwnd, platform::kIdProgress);
    HWND label = ::GetDlgItem(hwnd, platform::kIdSuccessLabel);
    const LRESULT pos = bar ? ::SendMessageW(bar, PBM_GETPOS, 0, 0) : -1;
    std::printf("main\t%s\tbutton=%d\tprogress=%d\tsuccess=%d\t%s\n", title.c_str(),
                ::IsWindowEnabled(button) ? 1 : 0, static_cast<int>(pos),
                label && ::IsWindowVisible(label) ? 1 : 0, Centre(button).c_str());
    return TRUE;
  }
  // A message box keeps its text in the static control 0xFFFF.
  HWND message = ::GetDlgItem(hwnd, 0xFFFF);
  HWND ok = ::GetDlgItem(hwnd, IDOK);
  std::printf("box\t%s\t%s\t%s\n", title.c_str(), message ? platform::ToUtf8(WindowText(message)).c_str() : "",
              Centre(ok).c_str());
  return TRUE;
}

}  // namespace

int wmain() {
  ::EnumWindows(&PrintDialog, 0);
  std::printf("end\n");
  std::fflush(stdout);
  return 0;
}
