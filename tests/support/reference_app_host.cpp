/*
 * Flashes an application-mode controller through two HID handles, one for writing and one for
 * reading. Run asks for the version, then for the device information, and from there the
 * controller sets the pace. ReadingStep passes a received report to OnDeviceMessage, which answers
 * device information with the start command and hands data requests to OnFirmwarePacket. The
 * handlers leave their results in run_, update_state_ and idle_, and Run's loop ends once idle_ is
 * set or a time bound is passed.
 */
#include "support/reference_app_host.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

namespace {

// Byte layouts, written out here from the description.
constexpr std::uint8_t kFirmwarePacket = 0x16, kDeviceInfo = 0x19, kGetDeviceInfo = 0x1A, kRequestResend = 0x1D;
constexpr std::uint8_t kSetData = 0, kSetHeader = 1, kSetEnd = 2, kGetVersion = 4;
constexpr std::uint8_t kGetData = 0x14, kErrorA = 0x15, kErrorB = 0x18, kVersionReport = 0x04;
constexpr std::uint32_t kChunk = 32;
// A full chunk makes a message of 7 + 32 = 39 bytes, so it just fits one fragment.
constexpr std::uint32_t kFragmentMax = 39;
constexpr std::size_t kHeaderSize = 28;
// Stands in cur_dev_version_ until a version report replaces it; the probe loop waits for that
// change.
constexpr std::uint32_t kVersionUnknown = 0x5A5A5A5A;

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

ReferenceAppHost::ReferenceAppHost(platform::HidBus& bus, platform::Clock& clock, std::wstring path)
    : bus_(bus), clock_(clock), path_(std::move(path)) {}

int ReferenceAppHost::WriteMessage(const std::uint8_t* message, std::uint32_t length) {
  // Report id 0, the length byte, the message; the rest of the report zero.
  std::uint8_t report[platform::kReportSize] = {};
  report[1] = static_cast<std::uint8_t>(length);
  std::memcpy(report + 2, message, length);
  return write_ && write_->Write(report) ? 1 : 0;
}

int ReferenceAppHost::SendShortPacket(std::uint8_t type, std::uint8_t parameter) {
  const std::uint8_t packet[5] = {0x00, type, 0x01, 0x00, parameter};
  return WriteMessage(packet, 5);
}

// The length at bytes 2 and 3 counts the command, two size bytes and the data, so n + 3; with the
// four bytes before them the message is n + 7 long. A 28-byte header gives 31 and 35. With n at 0
// only the command follows: length 1, 5 bytes in all.
int ReferenceAppHost::SendFirmwarePacket(std::uint8_t command, const std::uint8_t* data, std::int32_t n) {
  std::uint8_t packet[1024] = {0x00, kFirmwarePacket};
  std::uint32_t length = 5;
  if (n > 0) {
    const std::uint32_t body = static_cast<std::uint32_t>(n) + 3;
    packet[2] = static_cast<std::uint8_t>(body);
    packet[3] = static_cast<std::uint8_t>(body >> 8);
    packet[4] = command;
    packet[5] = static_cast<std::uint8_t>(n);
    packet[6] = static_cast<std::uint8_t>(n >> 8);
    std::memcpy(packet + 7, data, static_cast<std::size_t>(n));
    length = static_cast<std::uint32_t>(n) + 7;
  } else {
    packet[2] = 1;
    packet[3] = 0;
    packet[4] = command;
  }
  if (command != kSetData) return WriteMessage(packet, length);
  // Data goes out in fragments of at most 39 message bytes; a fragment not
  // written ends the message.
  for (std::uint32_t at = 0; at < length;) {
    const std::uint32_t piece = std::min(length - at, kFragmentMax);
    if (!WriteMessage(packet + at, piece)) break;
    at += piece;
  }
  return -1;
}

std::uint32_t ReferenceAppHost::ReadingStep() {
  std::uint32_t result = platform::kReadAbandoned;
  if (read_) {
    std::uint8_t report[platform::kReportSize];
    result = read_->Read(report, read_timeout_ms_);
    if (result == platform::kReadOk) std::memcpy(recv_, report + 1, 64);
  }
  if (result == platform::kReadOk) {
    // recv_[0] is the report's length byte, so the message starts one further on.
    OnDeviceMessage(recv_ + 1);
    return 0;
  }
  SendShortPacket(kRequestResend, 0);  // not examined
  return result == 0 ? 1 : result;
}

// Returns 0 at the end of the package. With 100 image bytes after the 28-byte header and nothing
// behind them, the calls give 32, 32, 32, 4 and then 0.
std::uint32_t ReferenceAppHost::ReadChunk(std::uint8_t* chunk) {
  // Up to 32 bytes from the file's position: the package's first record's
  // image from byte 28 on, and what follows it in the file.
  const std::size_t n = file_pos_ >= package_->size() ? 0 : std::min<std::size_t>(kChunk, package_->size() - file_pos_);
  if (n != 0) std::memcpy(chunk, package_->data() + file_pos_, n);
  file_pos_ += n;
  return static_cast<std::uint32_t>(n);
}

void ReferenceAppHost::OnDeviceMessage(const std::uint8_t* message) {
  if (message[0] != 0) return;
  if (message[1] == kDeviceInfo) {
    const std::uint32_t type = message[4 + 36];
    if (type != 1 && type != 200) {
      run_.failure = "firmware type " + std::to_string(type);
      idle_ = true;
      return;
    }
    // SelectFirmware, the user confirming: the first record (the generated
    // updaters pass the minimum-version rule), the read time-out of the
    // transfer, the start command.
    const std::vector<std::uint8_t>& package = *package_;
    if (package.size() < kHeaderSize) {
      run_.failure = "no record";
      idle_ = true;
      return;
    }
    image_length_ = Le32(package.data() + 8);
    std::uint8_t header[kHeaderSize];
    Put32(header, Le32(package.data()));
    Put32(header + 4, Le32(package.data() + 4));
    Put32(header + 8, image_length_);
    // Only the record's first three words go into the header; its last 16 bytes are this filler,
    // not the package's own.
    std::memset(header + 12, 0xCC, 16);
    read_pos_ = 0;
    // State 1 makes the next data request start from the image's first byte, so a second device
    // information restarts the transfer.
    update_state_ = 1;
    read_timeout_ms_ = 10;
    ++run_.headers;
    SendFirmwarePacket(kSetHeader, header, kHeaderSize);
    return;
  }
  if (message[1] == kFirmwarePacket) OnFirmwarePacket(message + 4);
}

void ReferenceAppHost::OnFirmwarePacket(const std::uint8_t* body) {
  switch (body[0]) {
    case kGetData:
      break;
    case kErrorA:
    case kErrorB:
      run_.failure = "the controller reported a failure";
      idle_ = true;
      return;
    case kVersionReport:
      cur_dev_version_ = Le32(body + 3);
      return;
    default:
      return;
  }
  std::uint8_t chunk[kChunk];
  // A data request gets one message. For a 100-byte image that ends the package, four requests
  // bring read_pos_ to 32, 64, 96 and 100; the fourth sets state 3 and the fifth gets the end
  // command. State 1 doesn't test the length, so an image of 32 bytes or less still takes a second
  // data message, empty if the package is used up.
  if (update_state_ == 1) {
    update_state_ = 2;
    file_pos_ = kHeaderSize;
    const std::uint32_t n = ReadChunk(chunk);
    SendFirmwarePacket(kSetData, chunk, static_cast<std::int32_t>(n));
    ++run_.data_messages;
    read_pos_ += n;
  } else if (update_state_ == 2) {
    const std::uint32_t n = ReadChunk(chunk);
    SendFirmwarePacket(kSetData, chunk, static_cast<std::int32_t>(n));
    ++run_.data_messages;
    read_pos_ += n;
    if (read_pos_ >= image_length_) update_state_ = 3;
  } else if (update_state_ == 3) {
    SendFirmwarePacket(kSetEnd, nullptr, 0);
    idle_ = true;
    // State 3 also holds before any start command, so a data request coming that early ends the
    // run without success.
    if (run_.headers != 0) run_.success = true;
  }
}

ReferenceAppRun ReferenceAppHost::Run(const std::vector<std::uint8_t>& package) {
  run_ = {};
  package_ = &package;
  write_ = bus_.Open(path_, platform::OpenMode::kWrite);
  read_ = bus_.Open(path_, platform::OpenMode::kRead);
  if (!write_ || !read_) {
    run_.failure = "could not open the controller";
    return run_;
  }
  // ProbeDevice.
  read_timeout_ms_ = 200;
  cur_dev_version_ = kVersionUnknown;
  update_state_ = 3;  // as after the dialog's initialisation
  SendFirmwarePacket(kGetVersion, nullptr, 0);
  // Only failed reads count: 50 of 200 ms make about 10 s, and reports of other kinds don't use up
  // the bound.
  for (int failed = 0; cur_dev_version_ == kVersionUnknown && failed < kProbeFailedReadsBound;)
    failed += ReadingStep() != 0;
  run_.probe_version = cur_dev_version_ != kVersionUnknown;
  run_.version = cur_dev_version_;

  // Usb_UpdateThread.
  idle_ = false;
  if (SendShortPacket(kGetDeviceInfo, 0) == 0) {
    run_.failure = "GET_DEVICE_INFO not written";
    return run_;
  }
  const platform::Micros start = clock_.Now();
  platform::Micros last_report = start;
  do {
    const platform::Micros before = clock_.Now();
    if (ReadingStep() == 0) {
      last_report = clock_.Now();
    } else {
      // A read that fails at once counts as its full time-out.
      std::unique_lock<std::mutex> lock(clock_.Mutex());
      clock_.WaitUntil(lock, [] { return false; }, before + platform::MsToUs(read_timeout_ms_));
    }
    // Any report restarts the silence count, whatever it holds. Both bounds test idle_ first, so a
    // run that has just ended keeps its own result.
    if (!idle_ && clock_.Now() - last_report >= platform::MsToUs(kSilenceBoundMs)) {
      run_.failure = "no report for " + std::to_string(kSilenceBoundMs) + " ms";
      break;
    }
    if (!idle_ && clock_.Now() - start >= platform::MsToUs(kRunBoundMs)) {
      run_.failure = "the update ran " + std::to_string(kRunBoundMs) + " ms";
      break;
    }
  } while (!idle_);
  return run_;
}

}  // namespace testing_support
