// The update dialog in a terminal: the title becomes a status line, message
// boxes are printed (OK/Cancel is asked, or answered by --yes), the progress
// bar is drawn in place on a terminal and as plain percentages otherwise,
// and the file-open dialog returns the package named on the command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "platform/clock.h"
#include "platform/dialog_host.h"

namespace cli {

struct TerminalOptions {
  std::FILE* out = stdout;
  std::FILE* in = stdin;
  bool out_is_terminal = false;  // draw the bar in place
  bool in_is_terminal = false;   // OK/Cancel can be asked
  bool assume_yes = false;       // --yes
  bool quiet = false;            // -q: no lines, no bar (the prompt is still shown)
  std::wstring package_path;     // what the file-open dialog returns (empty: cancel)
  // Readable when the prompt must give up (a stop signal); -1: none.
  int stop_fd = -1;
  // Asked first for an OK/Cancel box: a result ends it without the prompt
  // (a refusal, a dry run); nullopt asks as usual. May print lines.
  std::function<std::optional<platform::MsgBoxResult>(const std::wstring& text)> on_confirm;
  // The user's answer to the confirmation, however it was given.
  std::function<void(bool ok, const char* how)> on_answer;
  // Each new bar position, in percent.
  std::function<void(int percent)> on_progress;
};

class TerminalDialogHost : public platform::DialogHost {
 public:
  TerminalDialogHost(platform::Clock& clock, TerminalOptions options);
  ~TerminalDialogHost() override;

  // Runs after OnInitDialog, on the dialog's thread, before the first queued item.
  void SetAfterInit(std::function<void()> fn) { after_init_ = std::move(fn); }
  // Runs on the dialog's thread after each device change was handled.
  void SetAfterDeviceChange(std::function<void()> fn) { after_device_change_ = std::move(fn); }
  // Queues fn to run on the dialog's thread; false once the dialog has ended.
  bool Post(std::function<void()> fn);
  // Ends the dialog from any thread.
  void EndDialogFromAnyThread(int result);

  bool ItemEnabled(int id);

  // platform::NotifyTarget
  void PostDeviceChange(std::uint32_t event) override;

  // platform::DialogHost
  int DoModal(platform::DialogEvents& events) override;
  void EndDialog(int result) override { EndDialogFromAnyThread(result); }
  bool IsDialogThread() override;
  bool Invoke(const std::function<void()>& fn) override;
  // Post, but while the dialog's thread is idle the caller goes on only once
  // that thread has taken the call: on the virtual clock a worker would
  // otherwise run its whole flash before the terminal drew a single
  // position. A busy dialog's thread never holds the caller up.
  bool PostCall(std::function<void()> fn) override;
  void SetTitle(const std::wstring& text) override;
  std::wstring GetTitle() override;
  void SetItemText(int id, const std::wstring& text) override;
  void ShowItem(int id, bool show) override;
  void EnableItem(int id, bool enable) override;
  void SetProgressRange(int id, int lower, int upper) override;
  void SetProgressPos(int id, int pos) override;
  void* LoadIconResource(int id) override;
  void SetIcon(void* icon, bool big) override;
  platform::MsgBoxResult MessageBox(const std::wstring& text, const std::wstring& caption,
                                    platform::MsgBoxButtons buttons) override;
  std::optional<std::wstring> GetOpenFileName(const platform::OpenFileRequest& request) override;
  bool IsIconic() override { return false; }
  platform::Size GetClientSize() override { return {}; }
  platform::Size GetSystemIconSize() override { return {32, 32}; }
  void PaintMinimisedIcon(void*, platform::Point) override {}
  void DefaultPaint() override {}

  // Plain text lines from the front end, kept apart from the progress line.
  void PrintLine(const std::string& text);
  // Ends an open progress line (after a stop), from the dialog's thread or
  // once the dialog has ended.
  void FinishLine() { EndProgressLine(); }
  // The phase shown in front of the bar ("erasing", "writing", "verifying").
  void SetPhase(const std::string& phase);

 private:
  struct Item {
    std::function<void()> fn;
    bool done = false;
    bool taken = false;   // the dialog's thread has started it: its waiter must wait for done
    bool posted = false;  // Post()ed: owns itself, nobody waits for it
  };
  void EndProgressLine();
  void DrawProgress(int pos);

  platform::Clock& clock_;
  TerminalOptions options_;
  std::function<void()> after_init_;
  std::function<void()> after_device_change_;
  platform::DialogEvents* events_ = nullptr;
  // Guarded by clock_.Mutex().
  std::deque<Item*> queue_;
  bool running_ = false;
  bool ended_ = false;
  bool idle_ = false;  // the dialog's thread waits for work
  // Items queued and items the dialog's thread has taken, counted in order.
  std::uint64_t queued_count_ = 0;
  std::uint64_t taken_count_ = 0;
  int result_ = 0;
  std::thread::id dialog_thread_;
  // Dialog thread only.
  std::wstring title_;
  std::map<int, bool> enabled_;
  int progress_lower_ = 0, progress_upper_ = 100, progress_pos_ = -1;
  bool progress_line_open_ = false;
  int printed_percent_ = -1;
  std::string phase_;
  // Reads one answer line; false on end of input or a stop.
  bool ReadAnswer(std::string* line);
};

}  // namespace cli
