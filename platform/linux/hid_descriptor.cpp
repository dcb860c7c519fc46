// What a HID report descriptor declares of its reports' sizes: the
// controller's channel has 64-byte reports both ways, a composite device's
// other interfaces (a keyboard's, a gamepad's) others.
#include <algorithm>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/linux/linux_hid_bus.h"

namespace platform {

// Walks the descriptor item by item, keeping the global values in force and adding up the bits of
// each report id, then gives the longest report each way in whole bytes, without the id byte. A
// truncated item ends the walk and what was counted so far stands; a direction with no items gives
// 0.
void DescriptorReportSizes(const std::uint8_t* descriptor, std::size_t size, std::uint16_t* input_bytes,
                           std::uint16_t* output_bytes) {
  struct Globals {
    std::uint32_t report_size = 0, report_count = 0, report_id = 0;
  };
  Globals g;
  std::vector<Globals> stack;
  // One report may be built from several items, so bits are summed per id; without ids all fall
  // under 0.
  std::map<std::uint32_t, std::uint32_t> in_bits, out_bits;  // by report id
  std::size_t i = 0;
  while (i < size) {
    const std::uint8_t prefix = descriptor[i];
    if (prefix == 0xFE) {  // long item: skipped
      if (i + 1 >= size) break;
      // Prefix, size byte and tag byte, then the data.
      i += 3 + descriptor[i + 1];
      continue;
    }
    // Size code 3 means four bytes: 0x75 carries one, 0x77 four.
    const std::size_t n = (prefix & 0x03) == 3 ? 4 : (prefix & 0x03);
    if (i + 1 + n > size) break;
    std::uint32_t value = 0;
    for (std::size_t b = 0; b < n; ++b) value |= static_cast<std::uint32_t>(descriptor[i + 1 + b]) << (8 * b);
    switch (prefix & 0xFC) {
      case 0x74: g.report_size = value; break;
      case 0x94: g.report_count = value; break;
      case 0x84: g.report_id = value; break;
      case 0xA4: stack.push_back(g); break;
      case 0xB4:
        // A pop without a push leaves the globals as they are.
        if (!stack.empty()) {
          g = stack.back();
          stack.pop_back();
        }
        break;
      // Size 8 and count 64 add 512 bits, later 64 bytes.
      case 0x80: in_bits[g.report_id] += g.report_size * g.report_count; break;
      case 0x90: out_bits[g.report_id] += g.report_size * g.report_count; break;
      default: break;
    }
    i += 1 + n;
  }
  auto longest = [](const std::map<std::uint32_t, std::uint32_t>& bits) {
    std::uint32_t most = 0;
    for (const auto& [id, b] : bits) most = std::max(most, (b + 7) / 8);
    // Capped before the cast, which would turn 65536 into 0.
    return static_cast<std::uint16_t>(std::min<std::uint32_t>(most, 0xFFFF));
  };
  *input_bytes = longest(in_bits);
  *output_bytes = longest(out_bits);
}

}  // namespace platform
