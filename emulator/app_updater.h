// The controller's application-mode updater, emulated: it answers the
// host's messages and paces a firmware transfer itself, asking for each
// piece of the image in turn.
//
// Frame, both directions: lead byte 0x00, type, 16-bit body length, body.
// Each report carries a length byte (payload byte 0) and then the message
// bytes; data messages may come in several fragments, which are joined here.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "emulator/device.h"
#include "emulator/envelope.h"
#include "emulator/fault_book.h"
#include "emulator/faults.h"

namespace sim {

namespace appmsg {
// Frame offsets.
constexpr std::size_t kLeadOffset = 0;
constexpr std::size_t kTypeOffset = 1;
constexpr std::size_t kBodyLengthOffset = 2;
constexpr std::size_t kBodyOffset = 4;
constexpr std::size_t kFrameSize = 4;
// Payload byte 0 of a report is the length byte; the message follows it.
constexpr std::size_t kMaxMessageInReport = platform::kReportSize - 2;  // 63
// The host cuts long data messages into fragments of this many bytes.
constexpr std::size_t kFragmentMax = 39;

// Message types.
constexpr std::uint8_t kFirmwarePacket = 0x16;
constexpr std::uint8_t kDeviceInfo = 0x19;
constexpr std::uint8_t kGetDeviceInfo = 0x1A;
constexpr std::uint8_t kRequestResend = 0x1D;

// Host commands (body byte 0 of a host FIRMWARE_PACKET).
constexpr std::uint8_t kSetFirmwareData = 0;
constexpr std::uint8_t kSetFirmwareHeader = 1;
constexpr std::uint8_t kSetFirmwareEnd = 2;
constexpr std::uint8_t kGetFirmwareVersion = 4;

// Device sub-codes (body byte 0 of a device FIRMWARE_PACKET).
constexpr std::uint8_t kSubGetFirmwareData = 0x14;
constexpr std::uint8_t kSubFirmwareErrorA = 0x15;
constexpr std::uint8_t kSubFirmwareErrorB = 0x18;
constexpr std::uint8_t kSubFirmwareVersion = 0x04;

// Host FIRMWARE_PACKET body with data: command, 16-bit data length, data.
constexpr std::size_t kCommandOffset = 0;
constexpr std::size_t kDataLengthOffset = 1;
constexpr std::size_t kDataOffset = 3;
// The device's version report puts the word where a host message's data is.
constexpr std::size_t kVersionOffset = 3;

// SET_FIRMWARE_HEADER data: version, address, length, 16 bytes of 0xCC.
constexpr std::size_t kHeaderRecordSize = 28;
constexpr std::size_t kHeaderVersionOffset = 0;
constexpr std::size_t kHeaderAddressOffset = 4;
constexpr std::size_t kHeaderLengthOffset = 8;

// DEVICE_INFO body: 40 bytes, the host reads up to byte 39.
constexpr std::size_t kInfoBodySize = 40;
constexpr std::size_t kInfoDeviceIdsOffset = 0;
constexpr std::size_t kInfoBootIdsOffset = 12;
constexpr std::size_t kInfoFirmwareTypeOffset = 36;
constexpr std::size_t kInfoHardwareTypeOffset = 37;
constexpr std::size_t kInfoBootVersionOffset = 38;

// Faults that rewrite an answer's leading bytes.
constexpr std::uint8_t kForeignLead = 0x01;
constexpr std::uint8_t kUnknownType = 0x7E;
}  // namespace appmsg

struct AppUpdaterConfig {
  std::uint8_t firmware_type = 1;
  std::uint8_t hardware_type = 0;
  std::uint16_t boot_version = 0x105;
  std::uint32_t firmware_version = 137;  // 1.37
  std::array<std::uint32_t, 3> device_ids = {0x00470031, 0x3436510B, 0x20333750};
  std::array<std::uint32_t, 3> boot_ids = {0x0032001D, 0x3130470E, 0x39383533};
  // Largest image a transfer may announce: the size of the updater's flash.
  std::uint32_t capacity = 512 * 1024;
  // Timing a real updater is free to have (the same as the envelope's
  // settings; the longer of the two applies):
  // busy erasing its flash for this long after SET_FIRMWARE_HEADER, taking
  // no report and answering nothing, before its first data request;
  std::uint32_t erase_ms = 0;
  // after SET_FIRMWARE_END, reporting the version it had before for this
  // long (the new firmware starts a little later), or until it is
  // re-plugged, or not answering version requests at all until re-plugged.
  std::uint32_t old_version_after_end_ms = 0;
  bool old_version_until_replug = false;
  bool no_version_after_end = false;
  Faults faults;
  Envelope envelope;
};

// Messages taken since construction, by kind.
struct AppMessageCounts {
  std::uint32_t reports = 0;            // output reports taken (fragments included)
  std::uint32_t get_device_info = 0;
  std::uint32_t get_firmware_version = 0;
  std::uint32_t set_firmware_header = 0;
  std::uint32_t header_after_data = 0;  // a start command once image bytes were taken (the image goes again)
  std::uint32_t set_firmware_data = 0;  // whole data messages, with or without data
  std::uint32_t empty_data = 0;         // data messages without data
  std::uint32_t set_firmware_end = 0;
  std::uint32_t request_resend = 0;
  std::uint32_t ignored = 0;            // lead byte not 0, unknown type or command
  std::uint32_t malformed = 0;          // bad length byte or lengths that disagree
  std::uint32_t abandoned_partials = 0; // data messages whose fragments never all came
  std::uint32_t data_without_transfer = 0;
  std::uint32_t end_without_image = 0;  // SET_FIRMWARE_END before the image was complete
  std::uint32_t commits = 0;
  std::uint32_t answers = 0;            // answers produced (faults may change or drop them)
  std::uint32_t taken_while_erasing = 0;  // reports that came while it was busy erasing
};

class AppUpdater final : public FaultBook {
 public:
  explicit AppUpdater(const AppUpdaterConfig& config = {});

  bool OnOutputReport(const Report& report, DeviceIo& io) override;
  void OnPlugged(DeviceIo& io) override;

  // Settings (and those of FaultBook); safe from any thread.
  void SetFirmwareType(std::uint8_t type);
  void SetHardwareType(std::uint8_t type);
  void SetBootVersion(std::uint16_t version);
  void SetFirmwareVersion(std::uint32_t version_word);
  void SetIds(const std::array<std::uint32_t, 3>& device_ids,
              const std::array<std::uint32_t, 3>& boot_ids);

  // What the device holds.
  std::uint32_t FirmwareVersion() const;
  std::vector<std::uint8_t> CommittedImage() const;

  // The transfer as the device sees it.
  struct Transfer {
    bool active = false;       // a header came and no END or error since
    std::uint32_t version = 0;
    std::uint32_t address = 0;
    std::uint32_t length = 0;
    std::vector<std::uint8_t> received;  // image bytes taken so far (at most `length`)
    std::uint64_t stray_bytes = 0;       // data beyond `length`
  };
  Transfer GetTransfer() const;
  AppMessageCounts Counts() const;

 private:
  void TakeFragment(const std::uint8_t* bytes, std::size_t count, DeviceIo& io);
  void HandleMessage(const std::uint8_t* msg, std::size_t size, DeviceIo& io);
  void HandleFirmwarePacket(const std::uint8_t* body, std::size_t body_length, DeviceIo& io);
  void HandleHeader(const std::uint8_t* body, std::size_t body_length, DeviceIo& io);
  void HandleData(const std::uint8_t* body, std::size_t body_length, DeviceIo& io);
  void HandleEnd(DeviceIo& io);
  std::uint32_t ReportedVersion(DeviceIo& io);
  bool UntilReplug() const { return config_.old_version_until_replug || envelope_.old_version_until_replug; }
  std::uint32_t OldVersionMs() const {
    return config_.old_version_after_end_ms > envelope_.old_version_ms ? config_.old_version_after_end_ms
                                                                        : envelope_.old_version_ms;
  }
  std::uint8_t Noise();
  // A draw from 0 to count - 1 for the envelope's per-answer choices.
  std::uint32_t Draw(std::uint32_t count);
  // Whether this answer's unread bytes are loose, and (*wide) the wider set.
  bool LooseNow(bool* wide) {
    *wide = envelope_.loose_mixed && Draw(2) == 1;
    return envelope_.loose_fields || *wide;
  }
  // The answer to a version request after SET_FIRMWARE_END with
  // any_after_end set, drawn per request (it may be none).
  void AnswerVersionAfterEnd(DeviceIo& io);
  void AskForData(DeviceIo& io);
  void FailTransfer(std::uint8_t sub_code, DeviceIo& io);
  void SendFirmwarePacket(std::uint8_t sub_code, const std::uint8_t* data, std::size_t n, DeviceIo& io);
  void SendDeviceInfo(DeviceIo& io);
  void Send(const std::vector<std::uint8_t>& message, DeviceIo& io, bool loose = false);
  void Chatter(DeviceIo& io);

  AppUpdaterConfig config_;  // its faults and envelope live on in FaultBook
  AppMessageCounts counts_;
  platform::Micros busy_until_ = 0;     // erasing after a header: nothing is answered
  platform::Micros extra_delay_ = 0;    // added to the answer being sent
  platform::Micros pace_until_ = 0;     // writing what it took: no resend is answered
  // The version the updater reported before its last commit, while the new
  // firmware has not started yet.
  bool old_version_pending_ = false;
  bool ended_since_plug_ = false;  // a transfer was committed since the last plug
  std::uint32_t old_version_ = 0;
  platform::Micros committed_at_ = 0;
  std::uint32_t noise_ = 0x2545F491;
  std::uint64_t draws_ = 0;
  // SET_FIRMWARE_END was taken and no start command since: what comes now
  // is asked of nothing in the plain sequence.
  bool end_taken_ = false;
  std::vector<std::uint8_t> committed_;
  Transfer transfer_;
  std::vector<std::uint8_t> last_message_;  // what REQUEST_RESEND repeats
  std::vector<std::uint8_t> partial_;       // a fragmented message being joined
  std::size_t partial_total_ = 0;
  platform::Micros partial_time_ = 0;
};

}  // namespace sim
