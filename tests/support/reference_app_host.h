// A second application-mode host, deliberately plain: the connect-time
// version probe and the device-paced update as the protocol describes them,
// step by step, with a bound where the description leaves a wait open, and
// nothing more: no version check after the end, no resume, no erase phase,
// no ignoring of a repeated device information, no cut of the last chunk
// beyond what the package holds. It shares nothing with the product's
// protocol code but the byte layouts, and serves as the floor the product
// is measured against: on every updater this host flashes, the product must
// do at least as well.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/hid_bus.h"

namespace testing_support {

struct ReferenceAppRun {
  bool success = false;          // the success message: SET_FIRMWARE_END went out in state 3
  bool probe_version = false;    // a version report ended the probe
  std::uint32_t version = 0;     // as reported at the probe
  std::string failure;           // why it ended without success
  std::uint32_t headers = 0;     // start commands sent (one per DEVICE_INFO taken)
  std::uint32_t data_messages = 0;
};

class ReferenceAppHost {
 public:
  // The bounds the description leaves to the implementer: the probe gives
  // up after this many failed reads (of 200 ms) and goes on without a
  // version; the update gives up when no report at all came for this long,
  // or when it ran this long in all.
  static constexpr int kProbeFailedReadsBound = 50;
  static constexpr std::uint32_t kSilenceBoundMs = 30000;
  static constexpr std::uint32_t kRunBoundMs = 600000;

  ReferenceAppHost(platform::HidBus& bus, platform::Clock& clock, std::wstring path);

  // The probe, then the update with the package's first record, as the user
  // confirming everything.
  ReferenceAppRun Run(const std::vector<std::uint8_t>& package);

 private:
  int WriteMessage(const std::uint8_t* message, std::uint32_t length);
  int SendShortPacket(std::uint8_t type, std::uint8_t parameter);
  int SendFirmwarePacket(std::uint8_t command, const std::uint8_t* data, std::int32_t n);
  std::uint32_t ReadingStep();
  void OnDeviceMessage(const std::uint8_t* message);
  void OnFirmwarePacket(const std::uint8_t* body);
  std::uint32_t ReadChunk(std::uint8_t* chunk);

  platform::HidBus& bus_;
  platform::Clock& clock_;
  std::wstring path_;
  std::unique_ptr<platform::HidHandle> write_;
  std::unique_ptr<platform::HidHandle> read_;
  const std::vector<std::uint8_t>* package_ = nullptr;
  std::uint32_t read_timeout_ms_ = 200;
  std::uint32_t cur_dev_version_ = 0;
  int update_state_ = 3;
  bool idle_ = true;
  std::size_t file_pos_ = 0;
  std::uint32_t read_pos_ = 0;
  std::uint32_t image_length_ = 0;
  std::uint8_t recv_[64] = {};
  ReferenceAppRun run_;
};

}  // namespace testing_support
