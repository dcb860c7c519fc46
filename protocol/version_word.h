// Order of firmware version words: the low half is the version times 100,
// the high half a beta number (0 for a release), and a release comes after
// every beta of its number (a beta of 1.37 is below 1.37).
#pragma once

#include <cstdint>

// Negative, zero or positive as `a` is below, equal to or above `b`.
inline int CompareVersionWords(std::uint32_t a, std::uint32_t b) {
  auto key = [](std::uint32_t w) {
    const std::uint64_t beta = w >> 16;
    return (static_cast<std::uint64_t>(w & 0xFFFF) << 17) | (beta == 0 ? 0x10000 : beta);
  };
  return key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0;
}
