// Protocol constants shared by the selection, both protocols and the front
// ends: version words, message types and commands, minimum versions, and
// the bounds on waits that would otherwise never end.
#pragma once

#include <cstdint>

// Version word meaning "none known yet".
constexpr std::uint32_t VERSION_UNKNOWN = 0x5A5A5A5A;
// Version word of a device that holds no valid firmware.
constexpr std::uint32_t VERSION_NO_FIRMWARE = 0xFFFFFFFF;

// Application-mode message types and commands.
constexpr std::uint8_t FIRMWARE_PACKET = 0x16;
constexpr std::uint8_t DEVICE_INFO = 0x19;
constexpr std::uint8_t GET_DEVICE_INFO = 0x1A;
constexpr std::uint8_t REQUEST_RESEND = 0x1D;
constexpr std::uint8_t SET_FIRMWARE_DATA = 0;
constexpr std::uint8_t SET_FIRMWARE_HEADER = 1;
constexpr std::uint8_t SET_FIRMWARE_END = 2;
constexpr std::uint8_t GET_FIRMWARE_VERSION = 4;
// Sub-codes of a device FIRMWARE_PACKET.
constexpr std::uint8_t GET_FIRMWARE_DATA = 0x14;
constexpr std::uint8_t FIRMWARE_ERROR_A = 0x15;
constexpr std::uint8_t FIRMWARE_ERROR_B = 0x18;
constexpr int APP_DATA_CHUNK = 32;
constexpr int FRAGMENT_MAX = 39;

// Boot-mode command codes.
constexpr std::uint16_t BOOT_CMD_WRITE_PLAIN = 2;
constexpr std::uint16_t BOOT_CMD_WRITE_IMAGE = 3;
constexpr std::uint16_t BOOT_CMD_ERASE = 4;
constexpr std::uint16_t BOOT_CMD_READ = 5;
constexpr std::uint16_t BOOT_CMD_FINISH = 7;
constexpr std::uint16_t BOOT_CMD_GET_PID = 8;
constexpr std::uint32_t BOOT_DATA_MAX = 46;

// Minimum versions for boot loader 0x105 in application mode.
constexpr std::uint32_t MIN_VERSION_HW01 = 137;
constexpr std::uint32_t MIN_VERSION_HW2 = 502;
constexpr std::uint16_t BOOT_VERSION_WITH_MINIMUM = 0x105;

// Bounds on waits that would otherwise never end. Each is far above what a
// working controller needs (the protocol's own time-outs are the scale).
// Connect-time version probe: failed reads (200 ms each) before giving up.
constexpr int kProbeMaxFailedReads = 15;
// Application-mode update: time without any report from the device.
constexpr std::uint32_t kAppSilenceLimitMs = 5000;
// Application-mode update, once data flows: time between data requests. The
// updater paces them as it likes (it may write a page before asking for the
// next), so this is as patient as the wait for its erase.
constexpr std::uint32_t kAppPaceLimitMs = 30000;
// Application-mode update: time from the start command to the first data
// request. The updater erases its flash first, which takes seconds on a
// large part; it may answer nothing meanwhile.
constexpr std::uint32_t kAppEraseLimitMs = 30000;
// Boot mode: sends of one chunk (each up to 20 reads) before the flashing fails.
constexpr int kBootChunkMaxSends = 5;

// Verify after write: how long an application-mode controller may take,
// after the closing command, to come back and report the new version. It
// may report its old version for a while as the new firmware starts.
constexpr std::uint32_t kAppVerifyWaitMs = 10000;

// After the boot loader's closing command: how long it has to leave the
// bus (start the new firmware) for the program to follow it, and how long
// it then has to come back as the updater for its version to be shown.
constexpr std::uint32_t kBootLeaveWaitMs = 500;
constexpr std::uint32_t kBootComeBackWaitMs = kAppVerifyWaitMs;
