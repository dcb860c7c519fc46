/*
 * Walks the descriptor's items once from front to back, keeping the current global state and
 * adding size times count to a bit total per report id at each Input or Output item. When the walk
 * ends, the largest total of each direction is turned into bytes. The result is written only then,
 * so a malformed descriptor leaves the caller's struct as it was.
 */
#include "platform/report_descriptor.h"

#include <algorithm>
#include <map>
#include <utility>
#include <vector>

namespace platform {
namespace {

// Item tags with their type bits (HID 1.11, 6.2.2): main items 0x80..0xC0,
// global items 0x04..0xB4.
constexpr std::uint8_t kInput = 0x80;
constexpr std::uint8_t kOutput = 0x90;
constexpr std::uint8_t kReportSize = 0x74;
constexpr std::uint8_t kReportId = 0x84;
constexpr std::uint8_t kReportCount = 0x94;
constexpr std::uint8_t kPush = 0xA4;
constexpr std::uint8_t kPop = 0xB4;
constexpr std::uint8_t kLongItem = 0xFE;

struct Globals {
  std::uint32_t size_bits = 0;
  std::uint32_t count = 0;
  std::uint32_t report_id = 0;
};

}  // namespace

bool LongestReports(const std::uint8_t* d, std::size_t size, ReportLengths* out) {
  // Bits per (report id) of each direction: fields of one report add up.
  std::map<std::uint32_t, std::uint64_t> input_bits;
  std::map<std::uint32_t, std::uint64_t> output_bits;
  Globals g;
  std::vector<Globals> stack;
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t prefix = d[i];
    if (prefix == kLongItem) {
      if (i + 1 >= size) return false;
      // A long item is prefix, data size, tag, then the data: a size byte of 5 makes the step 3 +
      // 5 = 8.
      i += 3 + static_cast<std::size_t>(d[i + 1]);
      if (i > size) return false;
      continue;
    }
    // The low two bits code 0, 1, 2 or 4 data bytes, so the code 3 means 4.
    const std::size_t n = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
    if (i + 1 + n > size) return false;
    std::uint32_t value = 0;
    // Data is little-endian: the bytes 0x00 0x02 give 0x0200.
    for (std::size_t b = 0; b < n; ++b) value |= static_cast<std::uint32_t>(d[i + 1 + b]) << (8 * b);
    switch (prefix & 0xFC) {
      // Widened before multiplying, because both factors may be any 32-bit value.
      case kInput: input_bits[g.report_id] += std::uint64_t{g.size_bits} * g.count; break;
      case kOutput: output_bits[g.report_id] += std::uint64_t{g.size_bits} * g.count; break;
      case kReportSize: g.size_bits = value; break;
      case kReportCount: g.count = value; break;
      case kReportId: g.report_id = value; break;
      case kPush: stack.push_back(g); break;
      case kPop:
        if (stack.empty()) return false;
        g = stack.back();
        stack.pop_back();
        break;
      default: break;
    }
    i += 1 + n;
  }
  auto longest = [](const std::map<std::uint32_t, std::uint64_t>& bits) {
    std::uint64_t most = 0;
    for (const auto& [id, b] : bits) most = std::max(most, b);
    // Rounds up to whole bytes (12 bits give 2, 512 give 64) and caps at 65535 so that the cast
    // cannot wrap.
    return static_cast<std::uint16_t>(std::min<std::uint64_t>((most + 7) / 8, 0xFFFF));
  };
  out->input_bytes = longest(input_bits);
  out->output_bytes = longest(output_bits);
  return true;
}

}  // namespace platform
