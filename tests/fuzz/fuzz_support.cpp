/*
 * Feeds fuzz targets from raw bytes and stands in for the user and the trace sink. Reads advance
 * one cursor through memory that the caller keeps alive, while a scratch file carries bytes to
 * code that opens packages by path. A script set beforehand supplies the observer's answers:
 * confirmations and notices draw on one queue, in the order they come.
 */
#include "fuzz_support.h"

#include <unistd.h>

#include <filesystem>

namespace fuzz {

std::vector<std::uint8_t> Input::Bytes(std::size_t n) {
  const std::size_t take = n < Remaining() ? n : Remaining();
  std::vector<std::uint8_t> out(data_ + pos_, data_ + pos_ + take);
  pos_ += take;
  return out;
}

std::vector<std::uint8_t> Input::PaddedBytes(std::size_t n) {
  std::vector<std::uint8_t> out = Bytes(n);
  // With 3 bytes left and n = 8, the result is those 3 and then five zeros.
  out.resize(n, 0);
  return out;
}

DiscardTrace::DiscardTrace() : show_(std::getenv("VARNIX_FUZZ_TRACE") != nullptr) {}

void DiscardTrace::Write(const std::wstring& text) {
  chars_ += text.size();
  if (show_) std::fprintf(stderr, "%ls", text.c_str());
}

ScratchFile::ScratchFile(const std::string& tag) {
  // Memory-backed where there is one: the targets rewrite it at every run.
  std::filesystem::path dir = "/dev/shm";
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) dir = std::filesystem::temp_directory_path(ec);
  path_ = (dir / ("varnix-fuzz-" + tag + "-" + std::to_string(::getpid()) + ".dat")).string();
  wide_.assign(path_.begin(), path_.end());
}

ScratchFile::~ScratchFile() { std::remove(path_.c_str()); }

void ScratchFile::Write(const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path_.c_str(), "wb");
  FUZZ_CHECK(f != nullptr, "cannot create %s", path_.c_str());
  const std::size_t written = bytes.empty() ? 0 : std::fwrite(bytes.data(), 1, bytes.size(), f);
  // Closing comes first in the condition: it flushes the buffer, so a full disk may show only
  // here, and the file gets closed even after a short write.
  FUZZ_CHECK(std::fclose(f) == 0 && written == bytes.size(), "cannot write %s", path_.c_str());
}

void InlineObserver::Script(std::deque<platform::MsgBoxResult> boxes, std::optional<std::wstring> file) {
  boxes_ = std::move(boxes);
  file_ = std::move(file);
}

platform::MsgBoxResult InlineObserver::NextBox() {
  platform::MsgBoxResult answer = platform::MsgBoxResult::kOk;
  if (!boxes_.empty()) {
    answer = boxes_.front();
    boxes_.pop_front();
  }
  return answer;
}

std::optional<std::wstring> InlineObserver::AskPackage() {
  std::optional<std::wstring> answer = std::move(file_);
  // A moved-from optional still holds a value; without the reset a second question would get a
  // leftover string instead of no file.
  file_.reset();
  return answer;
}

bool InlineObserver::AskConfirmation(std::uint32_t, std::uint32_t) {
  return NextBox() == platform::MsgBoxResult::kOk;
}

void InlineObserver::Tell(Notice) { NextBox(); }

}  // namespace fuzz
