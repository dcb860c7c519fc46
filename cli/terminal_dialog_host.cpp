#include "cli/terminal_dialog_host.h"

#include <cstring>

#include "platform/utf.h"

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
  }
  clock_.NotifyAll();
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
      clock_.WaitUntil(lock, [&] { return ended_ || !queue_.empty(); }, std::nullopt);
      if (ended_) break;
      item = queue_.front();
      queue_.pop_front();
      item->taken = true;
    }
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

void TerminalDialogHost::SetProgressPos(int, int pos) {
  if (pos < progress_lower_) pos = progress_lower_;
  if (pos > progress_upper_) pos = progress_upper_;
  if (pos == progress_pos_) return;
  progress_pos_ = pos;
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
    constexpr int kWidth = 40;
    char bar[kWidth + 1];
    const int fill = percent * kWidth / 100;
    for (int i = 0; i < kWidth; ++i) bar[i] = i < fill ? '#' : '.';
    bar[kWidth] = 0;
    std::fprintf(options_.out, "\r[%s] %3d%%", bar, percent);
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

platform::MsgBoxResult TerminalDialogHost::MessageBox(const std::wstring& text, const std::wstring&,
                                                      platform::MsgBoxButtons buttons) {
  PrintLine(Trimmed(text));
  if (buttons == platform::MsgBoxButtons::kOk) return platform::MsgBoxResult::kOk;
  if (options_.assume_yes) {
    PrintLine("OK (--yes)");
    return platform::MsgBoxResult::kOk;
  }
  if (!options_.in_is_terminal) {
    PrintLine("Cancel (no terminal to ask; give --yes to confirm)");
    return platform::MsgBoxResult::kCancel;
  }
  for (;;) {
    std::fprintf(options_.out, "OK to flash? [y/N] ");
    std::fflush(options_.out);
    char line[64];
    if (!std::fgets(line, sizeof line, options_.in)) return platform::MsgBoxResult::kCancel;
    const char c = line[0];
    if (c == 'y' || c == 'Y' || c == 'o' || c == 'O') return platform::MsgBoxResult::kOk;
    if (c == 'n' || c == 'N' || c == 'c' || c == 'C' || c == '\n') return platform::MsgBoxResult::kCancel;
  }
}

std::optional<std::wstring> TerminalDialogHost::GetOpenFileName(const platform::OpenFileRequest&) {
  if (options_.package_path.empty()) return std::nullopt;
  return options_.package_path;
}

}  // namespace cli
