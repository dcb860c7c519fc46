// Trace lines on the debugger output (OutputDebugStringW), where a debugger
// or a debug viewer shows them. When the environment names a file in
// VARNIX_TRACE_FILE, each line is also appended to it as UTF-8, so that
// tests can read the exact text.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/trace.h"

namespace platform::win32 {

constexpr wchar_t kTraceFileVariable[] = L"VARNIX_TRACE_FILE";

class DebugOutputTraceSink final : public TraceSink {
 public:
  // `file`: where to copy the lines as well; empty for none.
  explicit DebugOutputTraceSink(const std::wstring& file = std::wstring());
  ~DebugOutputTraceSink() override;
  DebugOutputTraceSink(const DebugOutputTraceSink&) = delete;
  DebugOutputTraceSink& operator=(const DebugOutputTraceSink&) = delete;

  // The file named by VARNIX_TRACE_FILE, or empty.
  static std::wstring FileFromEnvironment();

  void Write(const std::wstring& text) override;

 private:
  std::mutex mutex_;
  std::FILE* file_ = nullptr;
};

}  // namespace platform::win32
