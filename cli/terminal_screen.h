// What one controller's update shows on a terminal: a status line for the
// version (the window title of the desktop programs), messages as lines, the
// OK/Cancel question (asked, or answered by --yes), and a progress bar
// drawn in place on a terminal, plain percentages otherwise. Not thread-safe:
// its owner (TerminalObserver) calls it from one thread at a time.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

namespace cli {

struct ScreenOptions {
  std::FILE* out = stdout;
  std::FILE* in = stdin;
  bool out_is_terminal = false;  // draw the bar in place
  bool in_is_terminal = false;   // OK/Cancel can be asked
  bool assume_yes = false;       // --yes
  bool quiet = false;            // -q: no lines, no bar (the prompt is still shown)
  // Readable when the prompt must give up (a stop signal); -1: none.
  int stop_fd = -1;
  // The user's answer to the confirmation, however it was given.
  std::function<void(bool ok, const char* how)> on_answer;
  // Each new bar position, in percent.
  std::function<void(int percent)> on_progress;
  // The update starts erasing the controller's firmware area.
  std::function<void()> on_erase;
  // In front of every line (several controllers at once: the path).
  std::string prefix;
  // Held while a line is written or the question asked, when several
  // screens share one output.
  std::recursive_mutex* shared = nullptr;
};

class TerminalScreen {
 public:
  explicit TerminalScreen(ScreenOptions options);
  ~TerminalScreen();
  TerminalScreen(const TerminalScreen&) = delete;
  TerminalScreen& operator=(const TerminalScreen&) = delete;

  // Plain text lines, kept apart from the progress line.
  void PrintLine(const std::string& text);
  // The status line: shown the first time, and again whenever it names a
  // version ("Varnix Update v2.30(DaraZov V1.37)"); the plain title alone
  // carries nothing new once it was shown.
  void SetTitle(const std::wstring& text);
  // A message: its text as a line, trimmed of the line breaks and padding
  // the dialog's boxes carry.
  void ShowMessage(const std::wstring& text);
  // The OK/Cancel question, once its text was shown: --yes answers OK, off
  // a terminal it is Cancel, else the user is asked. True for OK.
  bool AskOkCancel();
  // The phase shown in front of the bar ("erasing", "writing", "verifying").
  void SetPhase(const std::string& phase);
  // The bar at `percent` (0 to 100); 0 ends the bar (before and after an update).
  void SetProgress(int percent);
  // The update starts erasing (tells on_erase; the owner names the phase).
  void EraseStarting() {
    if (options_.on_erase) options_.on_erase();
  }
  // Ends an open progress line (after a stop).
  void FinishLine();

 private:
  std::unique_lock<std::recursive_mutex> Hold();
  void EndProgressLine();
  void DrawProgress(int percent);
  // Reads one answer line; false on end of input or a stop.
  bool ReadAnswer(std::string* line);

  ScreenOptions options_;
  std::wstring title_;
  int progress_pos_ = 0;  // the bar starts empty
  bool progress_line_open_ = false;
  int printed_percent_ = -1;
  std::string phase_;
};

// A message's text as a terminal line: without the padding and line breaks
// of the dialog's boxes.
std::string TrimmedText(const std::wstring& text);

}  // namespace cli
