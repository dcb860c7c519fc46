// A recording made with --record (platform/recording_bus.h, format 1), read
// back for a replay: its head, its interfaces and each interface's events.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "emulator/emulated_bus.h"

namespace sim {

struct RecordedEvent {
  enum class Kind { kOut, kIn, kRefused, kGone, kBack };
  Kind kind = Kind::kOut;
  platform::Micros time = 0;
  ReportBytes bytes{};  // kOut, kIn, kRefused
  int line = 0;         // in the file, for messages
};

struct RecordedInterface {
  int number = 0;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  bool ids_known = false;
  std::string path;    // as recorded (escaped)
  std::string serial;  // as recorded (escaped); empty when none
  std::vector<RecordedEvent> events;
};

struct Recording {
  int format = 0;
  std::string program;  // "varnix-update 2.30"
  std::uint16_t maker_vendor_id = 0;
  std::vector<RecordedInterface> interfaces;
};

// Reads `text` (the file's contents). False with a message that names the
// line on a malformed file, and a clear word on a recording of another
// format (an older program's, without a head, or a newer one's).
bool ParseRecording(const std::string& text, Recording* out, std::string* error);

// Reads the file; false with a message when it cannot be read or parsed.
bool LoadRecording(const std::string& file, Recording* out, std::string* error);

}  // namespace sim
