// A device that follows a script, for protocol tests: each output report
// the host writes is checked against the next row's expected prefix and
// answered with that row's input reports.
//
// Bytes are payloads: the report id (byte 0 on the wire) is left out of
// both the expectation and the answers. An output report whose report id
// is not 0, that differs from the row, or that comes after the last row is
// recorded as a mismatch with a readable hex diff, taken, and not answered
// (its row is still used up, so later rows stay aligned).
//
//   auto dev = std::make_shared<sim::ScriptedDevice>(std::vector<sim::ScriptedDevice::Row>{
//       {sim::Hex("05 01"), {sim::Hex("06 01 89 00")}},
//   });
//   ...
//   EXPECT_EQ(dev->Problems(), "");
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/device.h"

namespace sim {

// "05 01 ff" -> {0x05, 0x01, 0xff}; spaces are optional between bytes.
std::vector<std::uint8_t> Hex(const char* text);
// {0x05, 0x01} -> "05 01".
std::string ToHex(const std::uint8_t* bytes, std::size_t count);

class ScriptedDevice final : public Device {
 public:
  struct Row {
    std::vector<std::uint8_t> expect;                // payload prefix
    std::vector<std::vector<std::uint8_t>> answers;  // payloads, zero-padded to 64
    platform::Micros delay = 0;                      // answers readable this much later
    bool refuse = false;                             // the write fails instead
  };

  explicit ScriptedDevice(std::vector<Row> rows);

  bool OnOutputReport(const Report& report, DeviceIo& io) override;

  // Rows used up so far.
  std::size_t RowsDone();
  std::vector<std::string> Mismatches();
  // Empty when every row was used and matched; else every mismatch and the
  // number of rows left, one per line.
  std::string Problems();

 private:
  std::mutex mutex_;
  std::vector<Row> rows_;
  std::size_t next_ = 0;
  std::vector<std::string> mismatches_;
};

}  // namespace sim
