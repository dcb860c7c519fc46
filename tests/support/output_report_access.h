// The channel's output report, for tests that tell the bytes a write
// covered from those an earlier, longer report left there.
#pragma once

#include <cstdint>

#include "hid/hid.h"

struct OutputReportAccess {
  static std::uint8_t* Of(CHid& hid) { return hid.m_outputReport; }
  static constexpr std::size_t kSize = kReportPayloadSize + 1;
  // The personality as a search would leave it (a fuzzer starts a transfer
  // part-way; a test watches a search that finds nothing keep it).
  static void SetBootMode(CHid& hid, int boot_mode) { hid.m_bBootMode.store(boot_mode); }
};
