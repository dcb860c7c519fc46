/*
 * Writes one update's text to an output stream: whole lines, a progress bar, and the OK/Cancel
 * prompt. A bar drawn on a terminal leaves its line open, and progress_line_open_ carries that to
 * the next line or prompt, which closes it first. Phase and position are stored separately, so a
 * change in either can redraw the bar with both. Lines, bar and prompt are written under the
 * optional shared lock from Hold.
 */
#include "cli/terminal_screen.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/cli_texts.h"
#include "platform/utf.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace cli {

TerminalScreen::TerminalScreen(ScreenOptions options) : options_(std::move(options)) {}

TerminalScreen::~TerminalScreen() { EndProgressLine(); }

// Trims the ends only: "\r\n Done.\r\nNext \n" becomes "Done.\nNext", its inner line break kept
// without the CR. Text of nothing but padding gives an empty string.
std::string TrimmedText(const std::wstring& text) {
  std::string s = platform::ToUtf8(text);
  const char* space = " \r\n\t";
  const std::size_t b = s.find_first_not_of(space);
  if (b == std::string::npos) return std::string();
  const std::size_t e = s.find_last_not_of(space);
  s = s.substr(b, e - b + 1);
  std::string out;
  for (char c : s)
    if (c != '\r') out.push_back(c);
  return out;
}

// Without a shared mutex the returned lock is empty and holds nothing. The mutex must be
// recursive: AskOkCancel keeps it while PrintLine locks it again.
std::unique_lock<std::recursive_mutex> TerminalScreen::Hold() {
  return options_.shared ? std::unique_lock<std::recursive_mutex>(*options_.shared)
                         : std::unique_lock<std::recursive_mutex>();
}

void TerminalScreen::FinishLine() {
  const auto hold = Hold();
  EndProgressLine();
}

void TerminalScreen::PrintLine(const std::string& text) {
  if (options_.quiet) return;
  const auto hold = Hold();
  EndProgressLine();
  std::fprintf(options_.out, "%s%s\n", options_.prefix.c_str(), text.c_str());
  std::fflush(options_.out);
}

void TerminalScreen::SetTitle(const std::wstring& text) {
  if (text == title_) return;
  const bool first = title_.empty();
  title_ = text;
  // A title with a parenthesis carries a version, so it is printed even when it is not the first.
  if (first || text.find(L"(") != std::wstring::npos) PrintLine(platform::ToUtf8(text));
}

void TerminalScreen::ShowMessage(const std::wstring& text) { PrintLine(TrimmedText(text)); }

void TerminalScreen::SetPhase(const std::string& phase) {
  if (phase == phase_) return;
  phase_ = phase;
  // Redrawn with the new label; a log gets a line of its own.
  if (options_.quiet) return;
  const auto hold = Hold();
  if (options_.out_is_terminal) {
    // At position 0 a bar is drawn only for the erase, which reports no percentage of its own;
    // other phases wait for their first progress.
    if (progress_pos_ > 0 || phase == Text(Tx::kPhaseErasing)) DrawProgress(std::max(progress_pos_, 0));
  } else {
    std::fprintf(options_.out, "%s%s\n", options_.prefix.c_str(), phase.c_str());
    std::fflush(options_.out);
  }
}

void TerminalScreen::SetProgress(int percent) {
  percent = std::clamp(percent, 0, 100);
  // The position starts at 0, so an opening call with 0 ends here and on_progress is not told.
  if (percent == progress_pos_) return;
  progress_pos_ = percent;
  // Told before the quiet check, so -q silences the bar but not the callback.
  if (options_.on_progress) options_.on_progress(percent);
  if (options_.quiet) return;
  const auto hold = Hold();
  // The bar starts at 0 and drops back to 0 after a finished update: there
  // is nothing to draw then.
  if (percent == 0) {
    EndProgressLine();
    // Forgets the last printed tenth, so a later run prints its percentages again.
    printed_percent_ = -1;
    return;
  }
  DrawProgress(percent);
}

void TerminalScreen::DrawProgress(int percent) {
  if (options_.out_is_terminal) {
    // The whole line fits the terminal, so it never wraps and \r redraws it.
    int columns = 80;
#ifdef _WIN32
    CONSOLE_SCREEN_BUFFER_INFO info;
    if (GetConsoleScreenBufferInfo(GetStdHandle(STD_OUTPUT_HANDLE), &info))
      columns = info.srWindow.Right - info.srWindow.Left + 1;
#else
    winsize ws{};
    if (::ioctl(fileno(options_.out), TIOCGWINSZ, &ws) == 0 && ws.ws_col > 0) columns = ws.ws_col;
#endif
    // Decoded first because the width counts characters, not UTF-8 bytes.
    const std::wstring label = platform::FromUtf8(phase_);
    // Chinese characters take two columns.
    int label_columns = 0;
    for (wchar_t c : label) label_columns += c >= 0x1100 ? 2 : 1;
    // The 7 covers the brackets, a space and "100%"; one more column stays free at the right edge.
    // With 40 columns and the label "writing" the bar gets 40 - 1 - 7 - 1 - 7 = 24 cells, and 50%
    // fills 12.
    const int width = std::max(0, std::min(60, columns - 1 - label_columns - (label_columns ? 1 : 0) - 7));
    std::string bar;
    const int fill = percent * width / 100;
    for (int i = 0; i < width; ++i) bar.push_back(i < fill ? '#' : '.');
    std::fprintf(options_.out, "\r%s%s[%s] %3d%%", phase_.c_str(), phase_.empty() ? "" : " ", bar.c_str(), percent);
    progress_line_open_ = true;
  } else {
    // A log gets one line per tenth, not a hundred lines.
    if (percent / 10 == printed_percent_ / 10 && percent != 100) return;
    if (percent == printed_percent_) return;
    // The initial -1 divides to 0, as 1 to 9 do, so steps of one print first at 10, skip 11 to 19
    // and print again at 20.
    printed_percent_ = percent;
    std::fprintf(options_.out, "%s%d%%\n", options_.prefix.c_str(), percent);
  }
  std::fflush(options_.out);
}

void TerminalScreen::EndProgressLine() {
  if (!progress_line_open_) return;
  std::fprintf(options_.out, "\n");
  std::fflush(options_.out);
  progress_line_open_ = false;
}

bool TerminalScreen::ReadAnswer(std::string* line) {
  line->clear();
#ifdef _WIN32
  char buffer[256];
  if (!std::fgets(buffer, sizeof buffer, options_.in)) return false;
  *line = buffer;
#else
  // Byte by byte from the descriptor, beside the stop notice: Ctrl-C at the
  // prompt ends it instead of waiting for a line.
  const int in = fileno(options_.in);
  for (;;) {
    pollfd fds[2] = {{in, POLLIN, 0}, {options_.stop_fd, POLLIN, 0}};
    if (::poll(fds, options_.stop_fd >= 0 ? 2 : 1, -1) < 0) continue;
    // Checked before the input, so a stop wins over an answer already typed.
    if (options_.stop_fd >= 0 && fds[1].revents) return false;
    char c;
    const ssize_t got = ::read(in, &c, 1);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
      // End of input before a newline discards what was typed, and the caller takes it as Cancel.
      return false;
    }
    if (c == '\n') break;
    line->push_back(c);
    if (line->size() > 256) break;
  }
#endif
  while (!line->empty() && (line->back() == '\n' || line->back() == '\r' || line->back() == ' '))
    line->pop_back();
  while (!line->empty() && line->front() == ' ') line->erase(line->begin());
  return true;
}

bool TerminalScreen::AskOkCancel() {
  auto answer = [&](bool ok, const char* how) {
    if (options_.on_answer) options_.on_answer(ok, how);
    return ok;
  };
  // The question and its answer are not broken up by another screen's lines.
  const auto hold = Hold();
  // Comes before the terminal check, so --yes also answers OK when input is not a terminal.
  if (options_.assume_yes) {
    PrintLine(Text(Tx::kAnswerOkByYes));
    return answer(true, "yes-option");
  }
  if (!options_.in_is_terminal) {
    PrintLine(Text(Tx::kCancelNoTerminal));
    return answer(false, "no-terminal");
  }
  EndProgressLine();
  // Written directly, not through PrintLine, which would drop it under -q and end the line before
  // the answer.
  std::fprintf(options_.out, "%s%s", options_.prefix.c_str(), Text(Tx::kOkToFlash).c_str());
  std::fflush(options_.out);
  std::string line;
  const bool got = ReadAnswer(&line);
  if (!got) {
    // Ctrl-D or a stop: the prompt's line still wants its end.
    std::fprintf(options_.out, "\n");
    std::fflush(options_.out);
  }
  return answer(got && IsYes(line), "user");
}

}  // namespace cli
