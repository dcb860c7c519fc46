/*
 * Plays a controller from a script: an output report is compared with the next row, and a match
 * queues that row's answers or, for a refusing row, returns false. A mismatch is noted as text and
 * the report still taken, so a run goes on and the test can read the differences at the end. The
 * position in the script and the notes are shared under mutex_.
 */
#include "support/scripted_device.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace sim {

namespace {

constexpr std::size_t kPayloadSize = platform::kReportSize - 1;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The actual bytes shown: the expected length, or up to the last non-zero
// byte, whichever is longer, so trailing padding does not drown the diff.
std::size_t ShownLength(const std::uint8_t* payload, std::size_t expected) {
  std::size_t last = kPayloadSize;
  while (last > 0 && payload[last - 1] == 0) --last;
  return std::max(last, expected);
}

}  // namespace

// Digits pair up across separators, so "5 0" gives the byte 50, and a lone last digit is dropped.
std::vector<std::uint8_t> Hex(const char* text) {
  std::vector<std::uint8_t> out;
  int high = -1;
  for (const char* p = text; *p; ++p) {
    const int d = HexDigit(*p);
    if (d < 0) continue;  // separators
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<std::uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  return out;
}

std::string ToHex(const std::uint8_t* bytes, std::size_t count) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0F];
  }
  return out;
}

ScriptedDevice::ScriptedDevice(std::vector<Row> rows) : rows_(std::move(rows)) {}

bool ScriptedDevice::OnOutputReport(const Report& report, DeviceIo& io) {
  std::lock_guard<std::mutex> lock(mutex_);
  const std::uint8_t* payload = report + 1;
  const std::string row_name = "row " + std::to_string(next_ + 1);
  if (report[0] != 0)
    mismatches_.push_back(row_name + ": report id " + ToHex(report, 1) + ", expected 00");
  if (next_ >= rows_.size()) {
    mismatches_.push_back("unexpected output report after the last row:\n  actual:   " +
                          ToHex(payload, ShownLength(payload, 0)));
    return true;
  }
  // The row is used up even when it doesn't match, so the next report meets the next row.
  const Row& row = rows_[next_++];
  // Only the bytes the row lists are compared; what follows them in the payload is free.
  const std::size_t n = std::min(row.expect.size(), kPayloadSize);
  if (std::memcmp(payload, row.expect.data(), n) != 0) {
    std::size_t at = 0;
    while (payload[at] == row.expect[at]) ++at;
    // ToHex gives each byte three columns, so a difference at byte 2 puts the marks six columns
    // past the 12-wide label.
    mismatches_.push_back(row_name + ": payload differs at byte " + std::to_string(at) +
                          "\n  expected: " + ToHex(row.expect.data(), n) +
                          "\n  actual:   " + ToHex(payload, ShownLength(payload, n)) + "\n            " +
                          std::string(at * 3, ' ') + "^^");
    return true;
  }
  if (row.refuse) return false;
  for (const auto& answer : row.answers) {
    Report in{};
    // Byte 0 stays zero as the report id, and a longer answer is cut to the payload.
    std::memcpy(in + 1, answer.data(), std::min(answer.size(), kPayloadSize));
    io.QueueInput(in, row.delay);
  }
  return true;
}

std::size_t ScriptedDevice::RowsDone() {
  std::lock_guard<std::mutex> lock(mutex_);
  return next_;
}

std::vector<std::string> ScriptedDevice::Mismatches() {
  std::lock_guard<std::mutex> lock(mutex_);
  return mismatches_;
}

std::string ScriptedDevice::Problems() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::string out;
  // Reads mismatches_ directly, since Mismatches() would lock mutex_ a second time. An empty
  // result means that the script was played to its end and nothing differed.
  for (const std::string& m : mismatches_) out += m + "\n";
  if (next_ < rows_.size()) out += std::to_string(rows_.size() - next_) + " row(s) never reached\n";
  return out;
}

}  // namespace sim
