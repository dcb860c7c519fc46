#include "cli/trace_file.h"

#include "platform/utf.h"

namespace cli {

void FileTraceSink::Write(const std::wstring& text) {
  std::string bytes = platform::ToUtf8(text);
#ifndef _WIN32
  // The trace lines end as the Windows program writes them; a file on
  // this system ends its lines with LF alone.
  std::size_t to = 0;
  for (std::size_t from = 0; from < bytes.size(); ++from)
    if (!(bytes[from] == '\r' && from + 1 < bytes.size() && bytes[from + 1] == '\n')) bytes[to++] = bytes[from];
  bytes.resize(to);
#endif
  std::lock_guard<std::mutex> lock(mutex_);
  if (!f_) return;
  if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size() || std::fflush(f_) != 0) failed_ = true;
}

bool FileTraceSink::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!f_) return !failed_;
  if (std::fflush(f_) != 0 || std::ferror(f_)) failed_ = true;
  if (owns_ && std::fclose(f_) != 0) failed_ = true;
  f_ = nullptr;
  return !failed_;
}

}  // namespace cli
