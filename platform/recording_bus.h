// A HidBus decorator that writes every report exchanged to a text file, for
// `--record FILE` on any backend (real or emulated).
//
// One line per report that crossed the wire: time since the recording
// started, direction, the 65 bytes in hex (report id first):
//        12.345 ms  OUT  00 05 01 ...
//        12.845 ms  IN   00 06 02 ...
// Only writes the device took and reads that delivered a report are
// recorded. The emulated bus's wire log uses the same format.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/hid_bus.h"

namespace platform {

enum class WireDirection { kOut, kIn };

// One wire-log line, with its line end.
std::string FormatWireLine(WireDirection direction, Micros time, const std::uint8_t* bytes,
                           std::size_t count);

// Appends lines to a file; thread-safe. Each line is flushed at once so that
// a crash keeps what came before it.
class WireLogFile {
 public:
  WireLogFile() = default;
  // False (and nothing recorded) when the file cannot be created.
  bool Open(const std::string& path);
  // Takes a file opened by the caller (who knows how to open any name).
  void Adopt(std::FILE* file);
  bool IsOpen();
  // Flushes and closes the file; false when any line could not be written
  // in full (a disk full, an I/O error): the log is then incomplete.
  bool Close();
  void Append(WireDirection direction, Micros time, const std::uint8_t* bytes, std::size_t count);

 private:
  struct Closer {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::mutex mutex_;
  std::unique_ptr<std::FILE, Closer> file_;
  bool failed_ = false;
};

class RecordingBus final : public HidBus {
 public:
  // Times are measured on `clock` from this construction. `inner` and
  // `clock` outlive the bus and every handle it opened.
  RecordingBus(HidBus& inner, Clock& clock);

  // Starts the file; false when it cannot be created.
  bool OpenFile(const std::string& path);
  void AdoptFile(std::FILE* file) { file_.Adopt(file); }
  // Ends the file; false when the record is incomplete.
  bool CloseFile() { return file_.Close(); }

  void EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) override;
  std::unique_ptr<HidHandle> Open(const std::wstring& path, OpenMode mode) override;
  std::unique_ptr<HidHandle> TryOpen(const std::wstring& path, OpenMode mode, OpenStatus* status) override;
  bool Describe(const std::wstring& path, HidInterfaceDetails* out) override { return inner_.Describe(path, out); }
  std::unique_ptr<ControllerHold> HoldController(const std::wstring& path, OpenStatus* status) override {
    return inner_.HoldController(path, status);
  }
  std::unique_ptr<NotificationRegistration> RegisterNotifications(NotifyTarget* target) override;

 private:
  class Handle;
  void Record(WireDirection direction, const std::uint8_t* bytes);

  HidBus& inner_;
  Clock& clock_;
  const Micros start_;
  WireLogFile file_;
};

}  // namespace platform
