// Helpers for the tests that run real Win32 dialogs: a check that windows
// can be made at all, and a driver that answers the modal boxes (message
// boxes, the file-open dialog) a dialog's thread shows, from inside that
// thread, as a user would.
//
// A file that also includes the dialog layer (dialog/afx.h, through
// app/ headers) includes it first: it declares names such as IDOK that
// <windows.h> defines as macros.
#pragma once

#include "platform/win32/win32_windows.h"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace win32_testing {

// False when no window can be made (no display): these tests need one, e.g.
// xvfb-run.
bool HaveDisplay();

// The module of this test program: it links the program's resources.
HINSTANCE Resources();

// Full path of varnix-update.exe, which is built beside this program.
std::wstring ProgramPath();

// A modal box as the driver saw it once it had been initialised.
struct Box {
  HWND hwnd = nullptr;
  HWND owner = nullptr;
  bool owner_visible = false;  // when the box came up
  bool file_dialog = false;
  std::wstring caption;
  std::wstring text;       // message boxes: the message
  std::wstring filter;     // file dialogs: the selected file type
  std::vector<int> buttons;  // ids of the push buttons among IDOK..IDNO
};

// What to do with a box: the id of the button to press, and for a file
// dialog the file name to type first.
struct Answer {
  explicit Answer(int button_id = IDOK, std::wstring file_name = std::wstring())
      : button(button_id), file(std::move(file_name)) {}
  int button;
  std::wstring file;
};

class ModalDriver {
 public:
  // Installs itself on the calling thread, which must be the one that will
  // show the boxes; one driver per thread at a time.
  ModalDriver();
  ~ModalDriver();
  ModalDriver(const ModalDriver&) = delete;
  ModalDriver& operator=(const ModalDriver&) = delete;

  // Answers for the next boxes, in order; a box without one is closed with
  // IDCANCEL (or IDOK when it has no other button).
  void Queue(Answer answer);
  // Boxes seen so far.
  std::vector<Box> Seen();

 private:
  static LRESULT CALLBACK Hook(int code, WPARAM wparam, LPARAM lparam);
  void OnInitialised(HWND hwnd);

  HHOOK hook_ = nullptr;
  std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<Box> seen_;
};

}  // namespace win32_testing
