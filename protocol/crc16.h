// CRC-16/MODBUS: initial value 0xFFFF, reflected polynomial 0xA001, no final
// exclusive-or; the CRC of no bytes is 0xFFFF. Table-driven: it runs for
// every 46-byte chunk written to the boot loader, on both sides of the wire.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace crc16 {

constexpr std::uint16_t kModbusInit = 0xFFFF;
constexpr std::uint16_t kModbusPoly = 0xA001;

constexpr std::array<std::uint16_t, 256> MakeModbusTable() {
  std::array<std::uint16_t, 256> table{};
  for (unsigned n = 0; n < 256; ++n) {
    std::uint16_t crc = static_cast<std::uint16_t>(n);
    for (int bit = 0; bit < 8; ++bit)
      crc = (crc & 1) ? static_cast<std::uint16_t>((crc >> 1) ^ kModbusPoly) : static_cast<std::uint16_t>(crc >> 1);
    table[n] = crc;
  }
  return table;
}

inline constexpr std::array<std::uint16_t, 256> kModbusTable = MakeModbusTable();

inline std::uint16_t Modbus(const std::uint8_t* data, std::size_t count) {
  std::uint16_t crc = kModbusInit;
  for (std::size_t i = 0; i < count; ++i)
    crc = static_cast<std::uint16_t>((crc >> 8) ^ kModbusTable[(crc ^ data[i]) & 0xFF]);
  return crc;
}

}  // namespace crc16
