#include "platform/recording_bus.h"

#include <cinttypes>

namespace platform {

std::string FormatWireLine(WireDirection direction, Micros time, const std::uint8_t* bytes,
                           std::size_t count) {
  // Integer arithmetic keeps microseconds exact however long the run.
  char head[64];
  std::snprintf(head, sizeof head, "%7" PRIu64 ".%03" PRIu64 " ms  %s ",
                static_cast<std::uint64_t>(time / 1000), static_cast<std::uint64_t>(time % 1000),
                direction == WireDirection::kOut ? "OUT" : "IN ");
  std::string line(head);
  static const char kHex[] = "0123456789abcdef";
  line.reserve(line.size() + count * 3 + 1);
  for (std::size_t i = 0; i < count; ++i) {
    line += ' ';
    line += kHex[bytes[i] >> 4];
    line += kHex[bytes[i] & 0x0F];
  }
  line += '\n';
  return line;
}

bool WireLogFile::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::lock_guard<std::mutex> lock(mutex_);
  file_.reset(f);
  failed_ = false;
  return f != nullptr;
}

void WireLogFile::Adopt(std::FILE* file) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.reset(file);
  failed_ = false;
}

bool WireLogFile::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return !failed_;
  if (std::fflush(file_.get()) != 0 || std::ferror(file_.get())) failed_ = true;
  if (std::fclose(file_.release()) != 0) failed_ = true;
  return !failed_;
}

bool WireLogFile::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}

void WireLogFile::Append(WireDirection direction, Micros time, const std::uint8_t* bytes,
                         std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Formatting is most of a report's cost; skip it when nothing is written.
  if (!file_) return;
  const std::string line = FormatWireLine(direction, time, bytes, count);
  if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() || std::fflush(file_.get()) != 0)
    failed_ = true;
}

class RecordingBus::Handle final : public HidHandle {
 public:
  Handle(RecordingBus& bus, std::unique_ptr<HidHandle> inner) : bus_(bus), inner_(std::move(inner)) {}

  bool GetAttributes(HidAttributes* out) override { return inner_->GetAttributes(out); }

  bool Write(const std::uint8_t (&report)[kReportSize]) override {
    const bool taken = inner_->Write(report);
    if (taken) bus_.Record(WireDirection::kOut, report);
    return taken;
  }

  std::uint32_t Read(std::uint8_t (&report)[kReportSize], std::uint32_t timeout_ms) override {
    const std::uint32_t result = inner_->Read(report, timeout_ms);
    if (result == kReadOk) bus_.Record(WireDirection::kIn, report);
    return result;
  }

  bool Gone() const override { return inner_->Gone(); }

 private:
  RecordingBus& bus_;
  std::unique_ptr<HidHandle> inner_;
};

RecordingBus::RecordingBus(HidBus& inner, Clock& clock) : inner_(inner), clock_(clock), start_(clock.Now()) {}

bool RecordingBus::OpenFile(const std::string& path) { return file_.Open(path); }

void RecordingBus::EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) {
  inner_.EnumerateInterfaces(visit);
}

std::unique_ptr<HidHandle> RecordingBus::Open(const std::wstring& path, OpenMode mode) {
  return TryOpen(path, mode, nullptr);
}

std::unique_ptr<HidHandle> RecordingBus::TryOpen(const std::wstring& path, OpenMode mode, OpenStatus* status) {
  std::unique_ptr<HidHandle> inner = inner_.TryOpen(path, mode, status);
  if (!inner) return nullptr;
  return std::make_unique<Handle>(*this, std::move(inner));
}

std::unique_ptr<NotificationRegistration> RecordingBus::RegisterNotifications(NotifyTarget* target) {
  return inner_.RegisterNotifications(target);
}

void RecordingBus::Record(WireDirection direction, const std::uint8_t* bytes) {
  file_.Append(direction, clock_.Now() - start_, bytes, kReportSize);
}

}  // namespace platform
