// Shared pieces of the fuzz targets: reading the fuzzer's bytes, an
// observer that answers every question at once on the calling thread, a
// scratch file, a trace sink that formats and drops every line, and a check
// that stops the run with a message.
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
#include "protocol/update_observer.h"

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

// The front end's questions answered at once from a script: the package
// question takes the scripted file (then "cancelled"), and every box the
// dialog would show takes the next scripted answer (OK when none is left);
// a notice is an OK-only box, whatever its answer.
class InlineObserver final : public UpdateObserver {
 public:
  void Script(std::deque<platform::MsgBoxResult> boxes, std::optional<std::wstring> file);

  void OnDeviceExamined(std::uint32_t, bool, std::uint32_t) override {}
  std::optional<std::wstring> AskPackage() override;
  bool AskConfirmation(std::uint32_t package_version, std::uint32_t device_version) override;
  void Tell(Notice notice) override;
  void OnProgress(Phase, int) override {}
  void OnImageSent() override {}
  void OnSucceeded() override {}
  void OnFailed(bool) override {}
  void OnIdle() override {}

 private:
  platform::MsgBoxResult NextBox();

  std::deque<platform::MsgBoxResult> boxes_;
  std::optional<std::wstring> file_;
};

}  // namespace fuzz
