/*
 * Formats wide text and passes it to one sink shared by the whole process, then implements a sink
 * that writes to a C stream. The trace functions load the sink pointer once per call and return
 * early when it is null. A sink must therefore outlive any call that has already loaded it, even
 * after SetTraceSink has replaced it.
 */
#include "platform/trace.h"

#include <cerrno>
#include <cwchar>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

namespace platform {

std::uint32_t LastSystemError() {
#ifdef _WIN32
  return static_cast<std::uint32_t>(::GetLastError());
#else
  return static_cast<std::uint32_t>(errno);
#endif
}

namespace {
std::atomic<TraceSink*> g_sink{nullptr};
}

std::wstring FormatV(const wchar_t* fmt, va_list args) {
  std::vector<wchar_t> buf(256);
  for (;;) {
    va_list copy;
    // vswprintf uses up the list it is given, and a retry with a larger buffer needs the arguments
    // from the start.
    va_copy(copy, args);
    const int n = std::vswprintf(buf.data(), buf.size(), fmt, copy);
    va_end(copy);
    if (n >= 0 && static_cast<std::size_t>(n) < buf.size()) return std::wstring(buf.data(), n);
    // vswprintf gives -1 both for "too small" and for a bad format; stop growing
    // at a size no line of ours reaches.
    if (buf.size() >= (1u << 20)) return std::wstring(fmt);
    // Grows from 256 by fours; six steps reach 1048576, where a further failure returns the format
    // string itself.
    buf.resize(buf.size() * 4);
  }
}

std::wstring Format(const wchar_t* fmt, ...) {
  va_list args;
  va_start(args, fmt);
  std::wstring s = FormatV(fmt, args);
  va_end(args);
  return s;
}

// Release here pairs with acquire in GetTraceSink, so a thread that sees the pointer also sees the
// finished object behind it.
void SetTraceSink(TraceSink* sink) { g_sink.store(sink, std::memory_order_release); }
TraceSink* GetTraceSink() { return g_sink.load(std::memory_order_acquire); }

void TracePlain(const wchar_t* fmt, ...) {
  TraceSink* sink = GetTraceSink();
  if (!sink) return;
  va_list args;
  va_start(args, fmt);
  sink->Write(FormatV(fmt, args));
  va_end(args);
}

void TraceTagged(const char* file, int line, const wchar_t* fmt, ...) {
  TraceSink* sink = GetTraceSink();
  if (!sink) return;
  va_list args;
  va_start(args, fmt);
  std::wstring text = FormatV(fmt, args);
  va_end(args);
  std::wstring prefix;
  for (const char* p = file; *p; ++p) prefix.push_back(static_cast<wchar_t>(*p));
  sink->Write(prefix + L"(" + std::to_wstring(line) + L"): " + text);
}

void TraceText(const std::wstring& text) {
  if (TraceSink* sink = GetTraceSink()) sink->Write(text);
}

}  // namespace platform

#include "platform/utf.h"

namespace platform {
StreamTraceSink::~StreamTraceSink() {
  if (owns_ && stream_) std::fclose(stream_);
}

void StreamTraceSink::Write(const std::wstring& text) {
  const std::string bytes = ToUtf8(text);
  // Held across write and flush so that texts from several threads do not mix; the conversion
  // needs no lock.
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(bytes.data(), 1, bytes.size(), stream_);
  std::fflush(stream_);
}
}  // namespace platform
