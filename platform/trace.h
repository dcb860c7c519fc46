// Trace output: the debugger channel on Windows, stderr or a file elsewhere.
// Plain lines go out as formatted; tagged lines carry "file(line): " first.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>

namespace platform {

class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Write(const std::wstring& text) = 0;
};

// Formats like vswprintf; "%ls" takes a wide string on every platform.
std::wstring FormatV(const wchar_t* fmt, va_list args);
std::wstring Format(const wchar_t* fmt, ...);

// The process's trace sink. Null (the default) drops every line without
// formatting it, which keeps the per-report cost at a load and a branch.
void SetTraceSink(TraceSink* sink);
TraceSink* GetTraceSink();

void TracePlain(const wchar_t* fmt, ...);
void TraceTagged(const char* file, int line, const wchar_t* fmt, ...);
// Writes text as it stands (no format), e.g. a localised text.
void TraceText(const std::wstring& text);

// The calling thread's last system error: GetLastError() on Windows, errno
// elsewhere (errno means nothing after a failed Windows call).
std::uint32_t LastSystemError();

}  // namespace platform

// Tagged with the source file of the caller: "hid" or "updatedlg".
#define TRACE_HID(...) ::platform::TraceTagged("hid", __LINE__, __VA_ARGS__)
#define TRACE_DLG(...) ::platform::TraceTagged("updatedlg", __LINE__, __VA_ARGS__)
#define TRACE_PLAIN(...) ::platform::TracePlain(__VA_ARGS__)

#include <cstdio>
#include <mutex>

namespace platform {
// Writes trace text as UTF-8 to a C stream (stderr, or a file it owns).
class StreamTraceSink final : public TraceSink {
 public:
  explicit StreamTraceSink(std::FILE* stream, bool owns = false) : stream_(stream), owns_(owns) {}
  ~StreamTraceSink() override;
  void Write(const std::wstring& text) override;

 private:
  std::mutex mutex_;
  std::FILE* stream_;
  bool owns_;
};
}  // namespace platform
