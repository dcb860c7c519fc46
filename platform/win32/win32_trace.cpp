/*
 * Sends each trace line to the debugger and, when a file was opened at construction, appends its
 * UTF-8 bytes there under a mutex.
 */
#include "platform/win32/win32_trace.h"

#include "platform/win32/win32_windows.h"

#include <vector>

#include "platform/utf.h"

namespace platform::win32 {

DebugOutputTraceSink::DebugOutputTraceSink(const std::wstring& file) {
  // A failed open leaves file_ null, so Write then reaches the debugger only.
  if (!file.empty()) file_ = ::_wfopen(file.c_str(), L"ab");
}

DebugOutputTraceSink::~DebugOutputTraceSink() {
  if (file_) std::fclose(file_);
}

std::wstring DebugOutputTraceSink::FileFromEnvironment() {
  const DWORD needed = ::GetEnvironmentVariableW(kTraceFileVariable, nullptr, 0);
  if (needed == 0) return std::wstring();
  std::vector<wchar_t> value(needed);
  const DWORD got = ::GetEnvironmentVariableW(kTraceFileVariable, value.data(), needed);
  // Success excludes the terminator: five characters give needed 6, got 5. A value that grew
  // between the calls gives got >= needed.
  if (got == 0 || got >= needed) return std::wstring();
  return std::wstring(value.data(), got);
}

void DebugOutputTraceSink::Write(const std::wstring& text) {
  ::OutputDebugStringW(text.c_str());
  if (!file_) return;
  const std::string bytes = ToUtf8(text);
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(bytes.data(), 1, bytes.size(), file_);
  // Flushed per line so a reader sees it while the sink is still open.
  std::fflush(file_);
}

}  // namespace platform::win32
