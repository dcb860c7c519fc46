#include "cli/terminal_dialog_host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "cli/cli_texts.h"
#include "platform/utf.h"

#ifdef _WIN32
#include <io.h>
#include <windows.h>
// The dialog host's own names, not the system's A/W macros.
#undef MessageBox
#undef GetOpenFileName
#else
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>
#endif

namespace cli {

TerminalDialogHost::TerminalDialogHost(platform::Clock& clock, TerminalOptions options)
    : clock_(clock), options_(std::move(options)) {}

TerminalDialogHost::~TerminalDialogHost() { EndProgressLine(); }

bool TerminalDialogHost::IsDialogThread() {
  std::lock_guard<std::mutex> lock(clock_.Mutex());
  return running_ && dialog_thread_ == std::this_thread::get_id();
}

bool TerminalDialogHost::Post(std::function<void()> fn) {
  // Fire and forget: the item owns itself and is deleted once run (or
  // dropped when the dialog ends first).
  auto* item = new Item{std::move(fn), false, false, true};
  {
    std::lock_guard<std::mutex> lock(clock_.Mutex());
    if (ended_) {
      delete item;
      return false;
    }
    queue_.push_back(item);
    ++queued_count_;
  }
  clock_.NotifyAll();
  return true;
}

bool TerminalDialogHost::PostCall(std::function<void()> fn) {
  const bool dialog_thread = IsDialogThread();
  auto* item = new Item{std::move(fn), false, false, true};
  std::unique_lock<std::mutex> lock(clock_.Mutex());
  if (ended_) {
    delete item;
    return false;
  }
  queue_.push_back(item);
  const std::uint64_t number = ++queued_count_;
  clock_.NotifyAll();
  if (idle_ && !dialog_thread)
    clock_.WaitUntil(lock, [&] { return ended_ || taken_count_ >= number || !idle_; }, std::nullopt);
  return true;
}

void TerminalDialogHost::PostDeviceChange(std::uint32_t event) {
  Post([this, event] {
    if (events_) events_->OnDeviceChange(event, 0);
    if (after_device_change_) after_device_change_();
  });
}

void TerminalDialogHost::EndDialogFromAnyThread(int result) {
  {
    std::lock_guard<std::mutex> lock(clock_.Mutex());
    if (ended_) return;
    ended_ = true;
    result_ = result;
  }
  clock_.NotifyAll();
}

bool TerminalDialogHost::Invoke(const std::function<void()>& fn) {
  if (IsDialogThread()) {
    fn();
    return true;
  }
  Item item{fn, false, false, false};
  std::unique_lock<std::mutex> lock(clock_.Mutex());
  if (!running_ || ended_) return false;
  queue_.push_back(&item);
  ++queued_count_;
  clock_.NotifyAll();
  // An item the dialog's thread has taken lives on this stack until it has
  // run, even when it ends the dialog itself.
  clock_.WaitUntil(lock, [&] { return item.done || (ended_ && !item.taken); }, std::nullopt);
  if (item.done) return true;
  // The dialog ended before running it: take it back out of the queue.
  for (auto it = queue_.begin(); it != queue_.end(); ++it) {
    if (*it == &item) {
      queue_.erase(it);
      break;
    }
  }
  return false;
}

int TerminalDialogHost::DoModal(platform::DialogEvents& events) {
  {
    std::lock_guard<std::mutex> lock(clock_.Mutex());
    running_ = true;
    dialog_thread_ = std::this_thread::get_id();
    events_ = &events;
  }
  events.OnInitDialog();
  if (after_init_) after_init_();
  for (;;) {
    Item* item = nullptr;
    {
      std::unique_lock<std::mutex> lock(clock_.Mutex());
      idle_ = true;
      clock_.WaitUntil(lock, [&] { return ended_ || !queue_.empty(); }, std::nullopt);
      idle_ = false;
      if (ended_) break;
      item = queue_.front();
      queue_.pop_front();
      item->taken = true;
      ++taken_count_;
    }
    clock_.NotifyAll();  // a PostCall may wait for the take
    item->fn();
    if (item->posted) {
      delete item;
    } else {
      {
        std::lock_guard<std::mutex> lock(clock_.Mutex());
        item->done = true;
      }
      clock_.NotifyAll();
    }
  }
  events.OnDialogEnding();
  std::deque<Item*> leftover;
  int result;
  {
    std::lock_guard<std::mutex> lock(clock_.Mutex());
    running_ = false;
    events_ = nullptr;
    result = result_;
    // Posted items that never ran are ours to free; waiters of Invoke items
    // see ended_ and take theirs back themselves.
    for (Item* item : queue_)
      if (item->posted) leftover.push_back(item);
    std::erase_if(queue_, [](Item* item) { return item->posted; });
  }
  for (Item* item : leftover) delete item;
  clock_.NotifyAll();
  EndProgressLine();
  return result;
}

void TerminalDialogHost::PrintLine(const std::string& text) {
  if (options_.quiet) return;
  EndProgressLine();
  std::fprintf(options_.out, "%s\n", text.c_str());
  std::fflush(options_.out);
}

void TerminalDialogHost::SetTitle(const std::wstring& text) {
  if (text == title_) return;
  const bool first = title_.empty();
  title_ = text;
  // The plain title alone carries nothing new once it was shown.
  if (first || text.find(L"(") != std::wstring::npos) PrintLine(platform::ToUtf8(text));
}

std::wstring TerminalDialogHost::GetTitle() { return title_; }

void TerminalDialogHost::SetItemText(int, const std::wstring&) {}
void TerminalDialogHost::ShowItem(int, bool) {}

void TerminalDialogHost::EnableItem(int id, bool enable) { enabled_[id] = enable; }

bool TerminalDialogHost::ItemEnabled(int id) {
  auto it = enabled_.find(id);
  return it != enabled_.end() && it->second;
}

void TerminalDialogHost::SetProgressRange(int, int lower, int upper) {
  progress_lower_ = lower;
  progress_upper_ = upper;
}

void TerminalDialogHost::SetPhase(const std::string& phase) {
  if (phase == phase_) return;
  phase_ = phase;
  // Redrawn with the new label; a log gets a line of its own.
  if (options_.quiet) return;
  if (options_.out_is_terminal) {
    if (progress_pos_ > progress_lower_ || phase == Text(Tx::kPhaseErasing)) DrawProgress(std::max(progress_pos_, progress_lower_));
  } else {
    std::fprintf(options_.out, "%s\n", phase.c_str());
    std::fflush(options_.out);
  }
}

void TerminalDialogHost::SetProgressPos(int, int pos) {
  if (pos < progress_lower_) pos = progress_lower_;
  if (pos > progress_upper_) pos = progress_upper_;
  if (pos == progress_pos_) return;
  progress_pos_ = pos;
  if (options_.on_progress) {
    const int span = progress_upper_ - progress_lower_;
    options_.on_progress(span > 0 ? (pos - progress_lower_) * 100 / span : 0);
  }
  if (options_.quiet) return;
  // The bar starts at 0 and drops back to 0 after a finished update: there
  // is nothing to draw then.
  if (pos == progress_lower_) {
    EndProgressLine();
    printed_percent_ = -1;
    return;
  }
  DrawProgress(pos);
}

void TerminalDialogHost::DrawProgress(int pos) {
  const int span = progress_upper_ - progress_lower_;
  const int percent = span > 0 ? (pos - progress_lower_) * 100 / span : 0;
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
    const std::wstring label = platform::FromUtf8(phase_);
    // Chinese characters take two columns.
    int label_columns = 0;
    for (wchar_t c : label) label_columns += c >= 0x1100 ? 2 : 1;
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
    printed_percent_ = percent;
    std::fprintf(options_.out, "%d%%\n", percent);
  }
  std::fflush(options_.out);
}

void TerminalDialogHost::EndProgressLine() {
  if (!progress_line_open_) return;
  std::fprintf(options_.out, "\n");
  std::fflush(options_.out);
  progress_line_open_ = false;
}

void* TerminalDialogHost::LoadIconResource(int) { return nullptr; }
void TerminalDialogHost::SetIcon(void*, bool) {}

namespace {
// Message texts carry the dialog's line breaks and padding; a terminal line
// wants them trimmed.
std::string Trimmed(const std::wstring& text) {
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
}  // namespace

bool TerminalDialogHost::ReadAnswer(std::string* line) {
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
    if (options_.stop_fd >= 0 && fds[1].revents) return false;
    char c;
    const ssize_t got = ::read(in, &c, 1);
    if (got <= 0) {
      if (got < 0 && errno == EINTR) continue;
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

platform::MsgBoxResult TerminalDialogHost::MessageBox(const std::wstring& text, const std::wstring&,
                                                      platform::MsgBoxButtons buttons) {
  if (buttons == platform::MsgBoxButtons::kOk) {
    PrintLine(Trimmed(text));
    return platform::MsgBoxResult::kOk;
  }
  auto answer = [&](bool ok, const char* how) {
    if (options_.on_answer) options_.on_answer(ok, how);
    return ok ? platform::MsgBoxResult::kOk : platform::MsgBoxResult::kCancel;
  };
  if (options_.on_confirm) {
    if (const std::optional<platform::MsgBoxResult> decided = options_.on_confirm(text))
      return *decided;
  } else {
    PrintLine(Trimmed(text));
  }
  if (options_.assume_yes) {
    PrintLine(Text(Tx::kAnswerOkByYes));
    return answer(true, "yes-option");
  }
  if (!options_.in_is_terminal) {
    PrintLine(Text(Tx::kCancelNoTerminal));
    return answer(false, "no-terminal");
  }
  EndProgressLine();
  std::fprintf(options_.out, "%s", Text(Tx::kOkToFlash).c_str());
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

std::optional<std::wstring> TerminalDialogHost::GetOpenFileName(const platform::OpenFileRequest&) {
  if (options_.package_path.empty()) return std::nullopt;
  return options_.package_path;
}

}  // namespace cli
