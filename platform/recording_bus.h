// A HidBus decorator that writes every report exchanged to a text file, for
// `--record FILE` on any backend (real or emulated). The file is what a
// replay (`--simulate replay:FILE`) plays back as the controller, so it keeps
// what a replay needs: both directions, times, the interfaces' ids, refused
// writes, an interface gone and back, and the program's version.
//
// Format 1 (docs/recordings.md):
//   varnix-update recording 1
//   program varnix-update 2.30
//   maker-vendor-id 0xf055
//   interface #1 f055:3208 path /dev/hidraw3
//        12.345 ms  OUT #1  00 05 01 ...     (a write the device took)
//        12.845 ms  IN  #1  00 06 02 ...     (a read that delivered a report)
//        13.000 ms  REFUSED #1  00 05 ...    (a write the device did not take)
//        14.000 ms  GONE #1                  (the interface went away)
//        15.000 ms  BACK #1                  (and opened again)
// Times count from the recorder's start; reports are 65 bytes in hex,
// report id first. An "interface" line comes before the interface's first
// report. Lines starting with '#' are comments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "platform/hid_bus.h"

namespace platform {

enum class WireDirection { kOut, kIn };

// The recording format this program writes and reads.
constexpr int kRecordingFormat = 1;

// One line of the emulated bus's wire log (time, direction, bytes), with its
// line end.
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
  // A line as it stands (it carries its line end).
  void AppendText(const std::string& line);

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
  // `clock` outlive the bus and every handle it opened. `program_version`
  // and `maker_vendor_id` go into the file's head.
  RecordingBus(HidBus& inner, Clock& clock, std::string program_version = "unknown",
               std::uint16_t maker_vendor_id = 0);

  // Starts the file with its head; false when it cannot be created.
  bool OpenFile(const std::string& path);
  void AdoptFile(std::FILE* file);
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
  enum class Event { kOut, kIn, kRefused, kGone, kBack };
  void WriteHead();
  // The interface's number in the file; writes its "interface" line first
  // when it is new. `handle` tells its ids.
  int Number(const std::wstring& path, HidHandle& handle);
  void Record(Event event, int number, const std::uint8_t* bytes);
  void Opened(const std::wstring& path, HidHandle& handle);
  void Failed(const std::wstring& path);

  HidBus& inner_;
  Clock& clock_;
  const Micros start_;
  const std::string program_version_;
  const std::uint16_t maker_vendor_id_;
  WireLogFile file_;
  std::mutex mutex_;  // guards the fields below
  struct Known {
    int number;
    bool gone;
  };
  std::map<std::wstring, Known> interfaces_;
};

}  // namespace platform
