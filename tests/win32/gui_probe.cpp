// Checks the running program from the outside, as a user would see it:
// starts varnix-update.exe, waits until its dialog is up and idle, reads the
// title and the controls, checks that the dialog font draws every glyph of
// the texts, saves a picture of the screen, closes the dialog with its close
// box and checks the exit code and the trace.
//
//   varnix_gui_probe.exe --lang en|zh --shot FILE.bmp --trace FILE [--program FILE]
//
// Prints one line per check; exits 0 when all pass.
#include "app/texts.h"

#include "platform/win32/win32_windows.h"

#include <commctrl.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/trace.h"
#include "platform/utf.h"

namespace {

// A failed check only counts here and the run goes on, so one start of the program reports every
// problem; wmain turns a nonzero count into exit code 1.
int g_failures = 0;

void Check(bool ok, const std::wstring& what, const std::wstring& detail = std::wstring()) {
  if (!ok) ++g_failures;
  std::printf("%s %s%s%s\n", ok ? "ok  " : "FAIL", platform::ToUtf8(what).c_str(), detail.empty() ? "" : ": ",
              platform::ToUtf8(detail).c_str());
  // Flushed line by line, so the results so far still reach a pipe or log file if the probe is
  // killed while it waits.
  std::fflush(stdout);
}

std::wstring Quoted(const std::wstring& s) { return L"\"" + s + L"\""; }

std::wstring WindowText(HWND hwnd) {
  const int length = ::GetWindowTextLengthW(hwnd);
  // One more than the length for the terminating null, which also keeps the buffer non-empty for a
  // window without text. The result is cut to the count really copied, since the reported length
  // may be larger than the text.
  std::vector<wchar_t> text(static_cast<std::size_t>(length) + 1);
  const int got = ::GetWindowTextW(hwnd, text.data(), length + 1);
  return std::wstring(text.data(), got > 0 ? static_cast<std::size_t>(got) : 0);
}

std::wstring ClassOf(HWND hwnd) {
  wchar_t name[64] = {};
  ::GetClassNameW(hwnd, name, 64);
  return name;
}

// Carried through the LPARAM of EnumWindows: pid goes in, found comes back and stays null when no
// window matched.
struct FindDialog {
  DWORD pid;
  HWND found = nullptr;
};

BOOL CALLBACK FindDialogOfProcess(HWND hwnd, LPARAM param) {
  auto* find = reinterpret_cast<FindDialog*>(param);
  DWORD pid = 0;
  ::GetWindowThreadProcessId(hwnd, &pid);
  // "#32770" is the system's class for dialogs. Visibility is required too, so a dialog still
  // being set up is passed over and found on a later try.
  if (pid == find->pid && ClassOf(hwnd) == L"#32770" && ::IsWindowVisible(hwnd)) {
    find->found = hwnd;
    // FALSE ends the enumeration at the first match, so a later window cannot replace it.
    return FALSE;
  }
  return TRUE;
}

// The face and size template 102 asks for; missing glyphs would be drawn as
// boxes.
void CheckGlyphs(const std::wstring& what, const std::wstring& text) {
  HDC screen = ::GetDC(nullptr);
  // A negative height asks for the character height without internal leading, as dialog templates
  // do. Nine points at 96 dpi give MulDiv(9, 96, 72) = 12, so -12.
  const int height = -::MulDiv(9, ::GetDeviceCaps(screen, LOGPIXELSY), 72);
  HFONT font = ::CreateFontW(height, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                             CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"宋体");
  HGDIOBJ old = ::SelectObject(screen, font);
  // The font mapper may select another face than the one asked for; the name read back is that of
  // the font really tested.
  wchar_t face[LF_FACESIZE] = {};
  ::GetTextFaceW(screen, LF_FACESIZE, face);
  // Line breaks are never drawn, so they are left out; otherwise they could be reported as missing
  // glyphs.
  std::wstring printable;
  for (wchar_t c : text)
    if (c != L'\r' && c != L'\n') printable.push_back(c);
  std::vector<WORD> glyphs(printable.size());
  // With this flag a character the font lacks comes back as 0xFFFF instead of the index of the
  // default box.
  const DWORD got = ::GetGlyphIndicesW(screen, printable.c_str(), static_cast<int>(printable.size()), glyphs.data(),
                                       GGI_MARK_NONEXISTING_GLYPHS);
  std::wstring missing;
  // Each missing character is listed once, however often the text repeats it.
  for (std::size_t i = 0; i < glyphs.size(); ++i)
    if (glyphs[i] == 0xFFFF && missing.find(printable[i]) == std::wstring::npos) missing.push_back(printable[i]);
  Check(got != GDI_ERROR && missing.empty(), what + L" drawn with glyphs by " + Quoted(face),
        missing.empty() ? std::wstring() : L"no glyph for " + Quoted(missing));
  ::SelectObject(screen, old);
  ::DeleteObject(font);
  ::ReleaseDC(nullptr, screen);
}

// The whole screen (the virtual desktop under Wine) as a 24-bit BMP.
bool SaveScreen(const std::wstring& file) {
  const int width = ::GetSystemMetrics(SM_CXSCREEN);
  const int height = ::GetSystemMetrics(SM_CYSCREEN);
  HDC screen = ::GetDC(nullptr);
  HDC memory = ::CreateCompatibleDC(screen);
  HBITMAP bitmap = ::CreateCompatibleBitmap(screen, width, height);
  HGDIOBJ old = ::SelectObject(memory, bitmap);
  ::BitBlt(memory, 0, 0, width, height, screen, 0, 0, SRCCOPY);
  ::SelectObject(memory, old);

  BITMAPINFOHEADER header{};
  header.biSize = sizeof header;
  header.biWidth = width;
  header.biHeight = height;  // bottom row first
  header.biPlanes = 1;
  header.biBitCount = 24;
  header.biCompression = BI_RGB;
  // BMP rows are padded to a multiple of four bytes: a width of 1366 needs 4098 bytes and gets
  // 4100, while 1024 needs 3072 and stays there.
  const DWORD stride = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
  std::vector<std::uint8_t> pixels(stride * static_cast<DWORD>(height));
  // GetDIBits requires that the bitmap is not selected into a device context, which is why the old
  // one was put back right after the copy.
  const int rows = ::GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(),
                               reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS);
  ::DeleteObject(bitmap);
  ::DeleteDC(memory);
  ::ReleaseDC(nullptr, screen);
  if (rows != height) return false;

  BITMAPFILEHEADER file_header{};
  file_header.bfType = 0x4D42;  // "BM"
  // The pixels follow both headers directly, at 14 + 40 = 54 bytes.
  file_header.bfOffBits = sizeof file_header + sizeof header;
  file_header.bfSize = file_header.bfOffBits + static_cast<DWORD>(pixels.size());
  std::FILE* out = ::_wfopen(file.c_str(), L"wb");
  if (!out) return false;
  bool ok = std::fwrite(&file_header, sizeof file_header, 1, out) == 1;
  ok = ok && std::fwrite(&header, sizeof header, 1, out) == 1;
  ok = ok && std::fwrite(pixels.data(), 1, pixels.size(), out) == pixels.size();
  // fclose stands first so that the file is closed even after a failed write. It also flushes the
  // last buffered bytes, so its own failure counts as a failed save.
  return std::fclose(out) == 0 && ok;
}

// A file that cannot be opened reads as empty text, so a trace that was never written fails the
// check for the "not detected" line.
std::wstring ReadUtf8File(const std::wstring& file) {
  std::FILE* in = ::_wfopen(file.c_str(), L"rb");
  if (!in) return std::wstring();
  std::string bytes;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
  std::fclose(in);
  return platform::FromUtf8(bytes);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::wstring lang, shot, trace, program;
  // Options come in pairs. A last key without a value is ignored, and an unknown key is skipped
  // together with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::wstring key = argv[i];
    if (key == L"--lang") lang = argv[i + 1];
    else if (key == L"--shot") shot = argv[i + 1];
    else if (key == L"--trace") trace = argv[i + 1];
    else if (key == L"--program") program = argv[i + 1];
  }
  if ((lang != L"en" && lang != L"zh") || shot.empty() || trace.empty()) {
    std::fprintf(stderr, "usage: varnix_gui_probe --lang en|zh --shot FILE.bmp --trace FILE [--program FILE]\n");
    return 2;
  }
  if (program.empty()) {
    wchar_t self[MAX_PATH] = {};
    std::wstring dir(self, ::GetModuleFileNameW(nullptr, self, MAX_PATH));
    // Keeps the separator at the end of the directory. Without any separator find_last_of gives
    // npos, npos + 1 wraps to 0, and the bare file name is left.
    program = dir.substr(0, dir.find_last_of(L"\\/") + 1) + L"varnix-update.exe";
  }
  const bool chinese = lang == L"zh";
  const LANGID ui = ::GetUserDefaultUILanguage();
  // Only 0x0804, Chinese (China), goes with zh; with en every other language passes.
  Check(chinese == (ui == 0x0804), L"user interface language", platform::Format(L"0x%04x", ui));
  const int base = chinese ? kZhStringBase : kEnStringBase;
  // Both languages use the same index for the same text, and only the base differs, so the checks
  // below need no language cases.
  auto text = [&](int index) { return LoadStringResource(base + index); };

  ::DeleteFileW(trace.c_str());
  ::SetEnvironmentVariableW(L"VARNIX_TRACE_FILE", trace.c_str());
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  // CreateProcessW may write to the command line, so it gets a buffer of its own. The quotes keep
  // a path with spaces together as one argument.
  std::wstring command = L"\"" + program + L"\"";
  // The null environment block lets the program inherit this one's, so the trace variable has to
  // be set before this call. The old trace is deleted first, so lines of an earlier run cannot
  // satisfy the checks.
  if (!::CreateProcessW(program.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &process)) {
    Check(false, L"start " + Quoted(program), platform::Format(L"error %lu", ::GetLastError()));
    return 1;
  }
  ::CloseHandle(process.hThread);
  // The first start in a fresh Wine prefix takes a while; 60 s is far
  // beyond it. The wait paces the search and ends early if the program does.
  HWND dialog = nullptr;
  for (int tries = 0; tries < 600 && !dialog; ++tries) {
    FindDialog find{process.dwProcessId};
    ::EnumWindows(&FindDialogOfProcess, reinterpret_cast<LPARAM>(&find));
    dialog = find.found;
    // The wait succeeds only when the process has ended; a timeout of 100 ms leads to the next
    // search, and 600 of them make up the minute.
    if (!dialog && ::WaitForSingleObject(process.hProcess, 100) == WAIT_OBJECT_0) break;
  }
  Check(dialog != nullptr, L"the dialog is on screen");
  if (dialog) {
    // Its thread has handled everything before this message (painting
    // included) once the message comes back.
    DWORD_PTR ignored = 0;
    // The timeout keeps a hung dialog from hanging the probe too; 0 means that it expired or the
    // call failed.
    Check(::SendMessageTimeoutW(dialog, WM_NULL, 0, 0, SMTO_NORMAL, 30000, &ignored) != 0 &&
              ::WaitForInputIdle(process.hProcess, 30000) == 0,
          L"the dialog answers");
    Check(WindowText(dialog) == text(6), L"title", Quoted(WindowText(dialog)));
    const LONG style = ::GetWindowLongW(dialog, GWL_STYLE);
    // WS_CAPTION consists of two bits, WS_BORDER and WS_DLGFRAME. Testing for nonzero would accept
    // a window that has just a border.
    Check((style & WS_CAPTION) == WS_CAPTION && (style & WS_SYSMENU) && !(style & WS_MINIMIZEBOX) &&
              !(style & WS_MAXIMIZEBOX),
          L"title bar with a close box, no minimise or maximise box");

    struct Control {
      int id;
      const wchar_t* cls;
      std::wstring text;  // empty: not compared
      bool visible;
      bool enabled;
    } controls[] = {
        {1003, PROGRESS_CLASSW, L"", true, true},
        {1007, L"Button", text(12), true, false},  // no controller: disabled
        {-1, L"Static", text(4), false, true},     // the success label, hidden
        {1008, L"Static", text(14), true, true},
    };
    for (const Control& c : controls) {
      const std::wstring name = L"control " + std::to_wstring(c.id);
      HWND item = ::GetDlgItem(dialog, c.id);
      Check(item != nullptr, name + L" exists");
      // Without a window the remaining checks would only repeat this failure.
      if (!item) continue;
      // Window class names ignore case, so the comparison does too.
      Check(::lstrcmpiW(ClassOf(item).c_str(), c.cls) == 0, name + L" class", ClassOf(item));
      if (!c.text.empty()) Check(WindowText(item) == c.text, name + L" text", Quoted(WindowText(item)));
      Check((::IsWindowVisible(item) != 0) == c.visible, name + (c.visible ? L" visible" : L" hidden"));
      Check((::IsWindowEnabled(item) != 0) == c.enabled, name + (c.enabled ? L" enabled" : L" disabled"));
    }
    // PBM_GETRANGE returns the low limit for TRUE and the high limit for FALSE, hence two calls.
    HWND bar = ::GetDlgItem(dialog, 1003);
    // By return value: a pointer of ours means nothing in its process.
    const LRESULT low = ::SendMessageW(bar, PBM_GETRANGE, TRUE, 0);
    const LRESULT high = ::SendMessageW(bar, PBM_GETRANGE, FALSE, 0);
    const LRESULT pos = ::SendMessageW(bar, PBM_GETPOS, 0, 0);
    Check(low == 0 && high == 100 && pos == 0, L"progress bar range 0 to 100, position 0",
          platform::Format(L"%d to %d, %d", static_cast<int>(low), static_cast<int>(high), static_cast<int>(pos)));
    CheckGlyphs(L"instructions", text(14));
    CheckGlyphs(L"button", text(12));
    CheckGlyphs(L"title", text(6));

    // The picture has to be taken before the close message goes out, while the dialog is still up.
    Check(SaveScreen(shot), L"screenshot " + Quoted(shot));
    ::PostMessageW(dialog, WM_SYSCOMMAND, SC_CLOSE, 0);
  }
  const DWORD ended = ::WaitForSingleObject(process.hProcess, 30000);
  // Stays in place if the exit code cannot be read, so that this fails the check as well.
  DWORD exit_code = 0xFFFFFFFF;
  ::GetExitCodeProcess(process.hProcess, &exit_code);
  Check(ended == WAIT_OBJECT_0 && exit_code == 0, L"the close box ends the program with exit code 0",
        platform::Format(L"%lu", static_cast<unsigned long>(exit_code)));
  // A program that did not close is ended here, so that it does not outlive the probe.
  if (ended != WAIT_OBJECT_0) ::TerminateProcess(process.hProcess, 1);
  ::CloseHandle(process.hProcess);

  // Without a controller: the presence check ran once, found nothing, and
  // kept no path.
  const std::wstring lines = ReadUtf8File(trace);
  bool not_detected = false;
  std::wistringstream in(lines);
  for (std::wstring line; std::getline(in, line);) {
    // A matching line looks like "hid(...): My Device not detected."; the + 3 skips "): ", and the
    // rest must be equal to the message, not just contain it.
    const std::size_t paren = line.find(L"): ");
    if (line.rfind(L"hid(", 0) == 0 && paren != std::wstring::npos &&
        line.substr(paren + 3) == L"My Device not detected.")
      not_detected = true;
  }
  Check(not_detected, L"trace: \"My Device not detected.\" tagged hid");
  // An empty trace would pass this check; the one before it proves that the search really ran.
  Check(lines.find(L"m_DevicePath:") == std::wstring::npos && lines.find(L"My Device detected.") == std::wstring::npos,
        L"trace: no device accepted");

  std::printf("%s\n", g_failures == 0 ? "all checks passed" : "some checks failed");
  return g_failures == 0 ? 0 : 1;
}
