// A second boot-mode host, deliberately plain: the probe and the flashing
// sequence as the protocol describes them, step by step, with a bound where
// the description leaves the data loop open, and nothing more: no read-back,
// no address echo, no version check, no resume, no dropping of stale input.
// It shares nothing with the product's protocol code but the byte layouts
// (the command and answer offsets, the CRC, the address sets), and serves as
// the floor the product is measured against: on every controller this host
// flashes, the product must do at least as well.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_bus.h"

namespace testing_support {

struct ReferenceBootRun {
  bool success = false;          // the success message of the plain sequence
  bool probe_pid = false;        // BootGetPID answered at the probe
  bool probe_version = false;    // the version word read at the probe
  std::uint32_t pid = 0;
  std::uint32_t version = 0;     // as read at the probe
  std::string failure;           // why it ended without success
  std::uint32_t chunk_sends = 0; // image write commands sent
};

class ReferenceBootHost {
 public:
  // A chunk is sent at most this many times in a row: the bound the
  // description leaves to the implementer.
  static constexpr int kChunkSendsBound = 5;

  ReferenceBootHost(platform::HidBus& bus, platform::Clock& clock, std::wstring path);

  // Connect-time probe, then the flashing sequence of the package's record
  // for the probed product (the first record, or the one of the product for
  // the alternative-layout products), as the user confirming everything.
  ReferenceBootRun Run(const std::vector<std::uint8_t>& package);

 private:
  // The transport (Part of the description: the boot command transport).
  void BootSendCommand(const std::uint8_t* data, std::uint32_t count, std::uint32_t flash_addr,
                       std::uint32_t total_len, std::uint16_t cmd, bool with_crc);
  std::uint32_t ReadReport();  // 0 when a report came
  bool Accepted(std::uint16_t cmd) const;
  int BootGetPID(std::uint8_t* out, std::uint32_t count);
  int BootReadFlash(std::uint8_t* out, std::uint32_t count, std::uint32_t address);
  int BootEraseFlash(std::uint32_t address, std::uint32_t length);
  int BootEraseFlashPoll(std::uint32_t address, std::uint32_t length);
  int BootWriteFlash(const std::uint8_t* data, std::uint32_t address, std::uint32_t count, std::uint32_t total,
                     bool image_form);
  int BootFinish();

  platform::HidBus& bus_;
  platform::Clock& clock_;
  std::wstring path_;
  std::unique_ptr<platform::HidHandle> write_;
  std::unique_ptr<platform::HidHandle> read_;
  std::uint32_t read_timeout_ms_ = 200;
  std::uint32_t device_pid_ = 0;
  std::uint8_t recv_[64] = {};
  ReferenceBootRun run_;
};

}  // namespace testing_support
