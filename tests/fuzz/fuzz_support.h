// Shared pieces of the fuzz targets: reading the fuzzer's bytes, a dialog
// host that answers every box and file dialog at once on the calling
// thread, a scratch file, a trace sink that formats and drops every line,
// and a check that stops the run with a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "dialog/dialog_host.h"
#include "platform/trace.h"

// A broken invariant: print where and why, then abort so the fuzzer keeps
// the input.
#define FUZZ_CHECK(cond, ...)                                                  \
  do {                                                                         \
    if (!(cond)) {                                                             \
      std::fprintf(stderr, "%s:%d: check failed: %s: ", __FILE__, __LINE__, #cond); \
      std::fprintf(stderr, __VA_ARGS__);                                       \
      std::fprintf(stderr, "\n");                                              \
      std::abort();                                                            \
    }                                                                          \
  } while (0)

namespace fuzz {

// Takes the fuzzer's bytes in order; once they run out, every read gives
// zeros (so an input cut anywhere still means something).
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
  std::size_t Remaining() const { return size_ - pos_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  bool Bool() { return (Byte() & 1) != 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(Byte() | (Byte() << 8)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(U16()) | (static_cast<std::uint32_t>(U16()) << 16); }
  // Up to n bytes, fewer at the end of the input.
  std::vector<std::uint8_t> Bytes(std::size_t n);
  // Exactly n bytes, zero-padded.
  std::vector<std::uint8_t> PaddedBytes(std::size_t n);

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

// A file of this process's own, for code that reads packages by path.
class ScratchFile {
 public:
  explicit ScratchFile(const std::string& tag);
  ~ScratchFile();
  ScratchFile(const ScratchFile&) = delete;
  ScratchFile& operator=(const ScratchFile&) = delete;
  // Replaces the contents; aborts when the file cannot be written.
  void Write(const std::vector<std::uint8_t>& bytes);
  const std::wstring& WidePath() const { return wide_; }

 private:
  std::string path_;
  std::wstring wide_;
};

// Formats every line, as a real sink would, and drops it; with
// VARNIX_FUZZ_TRACE set in the environment, writes it to stderr instead
// (to follow what one input does).
class DiscardTrace final : public platform::TraceSink {
 public:
  DiscardTrace();
  void Write(const std::wstring& text) override;

 private:
  bool show_ = false;
  std::size_t chars_ = 0;
};

// The dialog runs on the calling thread and never blocks: DoModal runs the
// initialisation and returns with the dialog still up, Invoke runs its
// function at once, message boxes and file dialogs take the next scripted
// answer (OK, and "cancelled", when none is left).
class InlineDialogHost final : public platform::DialogHost {
 public:
  void Script(std::deque<platform::MsgBoxResult> boxes, std::optional<std::wstring> file);
  int message_boxes = 0;
  int file_dialogs = 0;

  int DoModal(platform::DialogEvents& events) override;
  void EndDialog(int) override { ended_ = true; }
  bool IsDialogThread() override { return true; }
  bool Invoke(const std::function<void()>& fn) override;
  bool PostCall(std::function<void()> fn) override;
  void PostDeviceChange(std::uint32_t) override {}

  void SetTitle(const std::wstring& text) override { title_ = text; }
  std::wstring GetTitle() override { return title_; }
  void SetItemText(int, const std::wstring&) override {}
  void ShowItem(int, bool) override {}
  void EnableItem(int, bool) override {}
  void SetProgressRange(int, int, int) override {}
  void SetProgressPos(int, int pos) override { progress_ = pos; }
  void* LoadIconResource(int) override { return &icon_; }
  void SetIcon(void*, bool) override {}
  platform::MsgBoxResult MessageBox(const std::wstring& text, const std::wstring& caption,
                                    platform::MsgBoxButtons buttons) override;
  std::optional<std::wstring> GetOpenFileName(const platform::OpenFileRequest& request) override;
  bool IsIconic() override { return false; }
  platform::Size GetClientSize() override { return {360, 240}; }
  platform::Size GetSystemIconSize() override { return {32, 32}; }
  void PaintMinimisedIcon(void*, platform::Point) override {}
  void DefaultPaint() override {}

  int Progress() const { return progress_; }

 private:
  bool ended_ = false;
  std::wstring title_;
  int progress_ = 0;
  int icon_ = 0;
  std::deque<platform::MsgBoxResult> boxes_;
  std::optional<std::wstring> file_;
};

}  // namespace fuzz
