// The longest input and output report a HID report descriptor declares,
// for telling a controller's vendor channel (64-byte reports) from the
// other interfaces of a composite device (a gamepad's short input reports).
#pragma once

#include <cstddef>
#include <cstdint>

namespace platform {

struct ReportLengths {
  // In bytes, without the report id; 0 when the descriptor declares none.
  std::uint16_t input_bytes = 0;
  std::uint16_t output_bytes = 0;
};

// False when the descriptor is malformed (an item runs past its end, a
// Pop without a Push): nothing is then known of its reports.
bool LongestReports(const std::uint8_t* descriptor, std::size_t size, ReportLengths* out);

}  // namespace platform
