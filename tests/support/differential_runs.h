// What the differential tests of both personalities share: the run count
// and seed from the environment, the product's outcome by name, and the
// wire log of one run as text for a replayed seed.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

#include "emulator/emulated_bus.h"
#include "protocol/update_session.h"

namespace testing_support {

inline std::uint64_t EnvNumber(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 0);
}

inline const char* OutcomeName(UpdateOutcome outcome, VerifyResult verify) {
  switch (outcome) {
    case UpdateOutcome::kSucceeded: return verify == VerifyResult::kVerified ? "verified" : "success";
    case UpdateOutcome::kUnconfirmed: return "unconfirmed";
    case UpdateOutcome::kFailed: return "failed";
    case UpdateOutcome::kRefused: return "refused";
    case UpdateOutcome::kCancelled: return "cancelled";
    default: return "none";
  }
}

// Each report's time and its first 23 bytes, one line per report.
inline std::wstring WireLogText(sim::EmulatedBus& bus) {
  std::wstring text;
  for (const sim::WireRecord& w : bus.WireLog()) {
    wchar_t line[160];
    std::swprintf(line, 160, L"%8.3f %ls", w.time / 1000.0,
                  w.direction == platform::WireDirection::kOut ? L"out" : L"in ");
    text += line;
    for (int i = 1; i < 24; ++i) {
      std::swprintf(line, 160, L" %02X", w.bytes[i]);
      text += line;
    }
    text += L"\n";
  }
  return text;
}

}  // namespace testing_support
