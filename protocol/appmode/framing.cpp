// Application-mode messages and their placement in report payloads.
//
// Message frame, both directions (multi-byte fields little-endian):
//   0 lead byte (0x00) | 1 type | 2..3 body length | 4.. body
// A host FIRMWARE_PACKET body is the command byte, then, when there is data,
// its 16-bit length and the data. Each report payload carries a length byte
// and then up to 63 message bytes; only data messages are cut into fragments.
#include "protocol/appmode/app_mode_update.h"

#include <algorithm>
#include <cstring>

#include "platform/trace.h"
#include "protocol/bytes.h"

namespace {

constexpr std::size_t kLeadOffset = 0;
constexpr std::size_t kTypeOffset = 1;
constexpr std::size_t kBodyLengthOffset = 2;
constexpr std::size_t kCommandOffset = 4;
constexpr std::size_t kDataLengthOffset = 5;
constexpr std::size_t kDataOffset = 7;
// Command byte and data length: the body bytes in front of the data.
constexpr std::int32_t kDataBodyOverhead = 3;
// A message without data: frame header and the command byte.
constexpr std::int32_t kBareMessageLength = 5;

// The packet a message is built in; bounds the data to 1017 bytes.
constexpr std::size_t kPacketCapacity = 1024;
constexpr std::int32_t kMaxDataLength = static_cast<std::int32_t>(kPacketCapacity - kDataOffset);
// Message bytes one report payload carries after its length byte.
constexpr std::int32_t kMaxWholeMessage = static_cast<std::int32_t>(kReportPayloadSize) - 1;

constexpr std::uint8_t kShortPacketBodyLength = 1;
constexpr std::uint8_t kShortPacketLength = 5;

// Firmware header record of the start command.
constexpr std::size_t kHeaderRecordSize = 28;
constexpr std::size_t kHeaderVersionOffset = 0;
constexpr std::size_t kHeaderAddressOffset = 4;
constexpr std::size_t kHeaderLengthOffset = 8;
constexpr std::size_t kHeaderReservedOffset = 12;
// The updater expects the reserved bytes filled, not zero.
constexpr std::uint8_t kHeaderReservedFill = 0xCC;

// Stages `count` message bytes behind their length byte and writes the
// report.
int WriteStaged(CHid& hid, const std::uint8_t* message, std::int32_t count) {
  std::uint8_t staged[kReportPayloadSize];
  staged[0] = static_cast<std::uint8_t>(count);
  std::memcpy(staged + 1, message, static_cast<std::size_t>(count));
  return hid.WriteReport(staged, static_cast<std::uint8_t>(count + 1));
}

}  // namespace

std::int32_t AppModeUpdate::SendFirmwarePacket(std::uint8_t command, const std::uint8_t* data, std::int32_t n) {
  // No data pointer means no data, whatever the count says.
  if (data == nullptr) n = 0;
  if (n > kMaxDataLength) {
    // Would overrun the packet; no caller sends more than 32 bytes.
    TRACE_PLAIN(L"SendFirmwarePacket: %d data bytes do not fit a message\n", n);
    return command == SET_FIRMWARE_DATA ? -1 : 0;
  }

  std::uint8_t packet[kPacketCapacity];
  packet[kLeadOffset] = 0x00;
  packet[kTypeOffset] = FIRMWARE_PACKET;
  std::int32_t length;
  if (n > 0) {
    PutLe16(packet + kBodyLengthOffset, static_cast<std::uint16_t>(n + kDataBodyOverhead));
    packet[kCommandOffset] = command;
    PutLe16(packet + kDataLengthOffset, static_cast<std::uint16_t>(n));
    std::memcpy(packet + kDataOffset, data, static_cast<std::size_t>(n));
    length = n + static_cast<std::int32_t>(kDataOffset);
  } else {
    PutLe16(packet + kBodyLengthOffset, 1);
    packet[kCommandOffset] = command;
    length = kBareMessageLength;
  }

  if (command != SET_FIRMWARE_DATA) {
    TRACE_PLAIN(L"SendFirmwarePacket cmd %d\n", command);
    if (length > kMaxWholeMessage) {
      // Only data messages are fragmented; anything longer would overrun
      // a report. The messages we send whole are 5 and 35 bytes.
      TRACE_PLAIN(L"SendFirmwarePacket: a %d-byte message does not fit a report\n", length);
      return 0;
    }
    return WriteStaged(m_hid, packet, length);
  }

  std::int32_t offset = 0;
  std::int32_t remaining = length;
  while (remaining > 0) {
    const std::int32_t fragment = std::min(remaining, FRAGMENT_MAX);
    if (WriteStaged(m_hid, packet + offset, fragment) == 0) {
      // The rest of this message is useless to the device without this part.
      TRACE_PLAIN(L"WriteHid error\n");
      break;
    }
    offset += fragment;
    remaining -= fragment;
    TRACE_PLAIN(L"WriteHid %d btye sucessful\n", fragment);
  }
  return -1;
}

std::int32_t AppModeUpdate::SendFirmwareHeader() {
  std::uint8_t firmware_header[kHeaderRecordSize];
  PutLe32(firmware_header + kHeaderVersionOffset, m_transfer.Version());
  PutLe32(firmware_header + kHeaderAddressOffset, m_transfer.FlashAddress());
  PutLe32(firmware_header + kHeaderLengthOffset, m_transfer.ImageLength());
  std::memset(firmware_header + kHeaderReservedOffset, kHeaderReservedFill,
              kHeaderRecordSize - kHeaderReservedOffset);
  return SendFirmwarePacket(SET_FIRMWARE_HEADER, firmware_header, static_cast<std::int32_t>(kHeaderRecordSize));
}

std::int32_t AppModeUpdate::SendFirmwareData(const std::uint8_t* data, std::int32_t n) {
  return SendFirmwarePacket(SET_FIRMWARE_DATA, data, n);
}

int SendShortPacket(CHid& hid, std::uint8_t type, std::uint8_t parameter) {
  std::uint8_t packet[kShortPacketLength];
  packet[kLeadOffset] = 0x00;
  packet[kTypeOffset] = type;
  PutLe16(packet + kBodyLengthOffset, kShortPacketBodyLength);
  packet[kCommandOffset] = parameter;
  return WriteStaged(hid, packet, kShortPacketLength);
}
