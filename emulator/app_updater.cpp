#include "emulator/app_updater.h"

#include <algorithm>
#include <cstring>

#include "protocol/bytes.h"

namespace sim {

using namespace appmsg;

namespace {
// A data message whose next fragment takes longer than this is given up:
// the host writes the fragments of one message back to back, and its next
// message comes only after a read, which takes at least its 10 ms time-out
// when nothing is waiting.
constexpr platform::Micros kFragmentGapUs = platform::MsToUs(5);
}  // namespace

AppUpdater::AppUpdater(const AppUpdaterConfig& config) : FaultBook(config.faults, config.envelope), config_(config) {}

void AppUpdater::OnPlugged(DeviceIo& /*io*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A re-plugged updater starts afresh: an unfinished transfer is lost.
  faults_.OnPlugged();
  transfer_ = Transfer{};
  last_message_.clear();
  partial_.clear();
  partial_total_ = 0;
  busy_until_ = 0;
  // Plugged in again, the updater runs what it holds.
  old_version_pending_ = false;
  ended_since_plug_ = false;
}

bool AppUpdater::OnOutputReport(const Report& report, DeviceIo& io) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool unplug = false;
  bool lost = false;
  const bool taken = TakeReport(&unplug, &lost);
  if (taken && !lost) {
    ++counts_.reports;
    Chatter(io);
    const std::size_t length = report[1];
    if (io.Now() < busy_until_) {
      ++envelope_counts_.busy_ignored;
      ++counts_.taken_while_erasing;
    } else if (faults_.ErrorShotNow()) {
      FailTransfer(kSubFirmwareErrorA, io);
    } else if (length == 0 || length > kMaxMessageInReport) {
      ++counts_.malformed;
    } else {
      TakeFragment(report + 2, length, io);
    }
  }
  if (unplug) io.RequestUnplug();
  return taken;
}

void AppUpdater::TakeFragment(const std::uint8_t* bytes, std::size_t count, DeviceIo& io) {
  if (!partial_.empty()) {
    // A continuation is exactly as long as the host cuts it; anything else,
    // or a late one, means the rest of the message was lost on the way.
    const std::size_t need = partial_total_ - partial_.size();
    if (count == std::min(need, kFragmentMax) && io.Now() - partial_time_ <= kFragmentGapUs) {
      partial_.insert(partial_.end(), bytes, bytes + count);
      partial_time_ = io.Now();
      if (partial_.size() == partial_total_) {
        const std::vector<std::uint8_t> message = std::move(partial_);
        partial_.clear();
        HandleMessage(message.data(), message.size(), io);
      }
      return;
    }
    ++counts_.abandoned_partials;
    partial_.clear();
  }
  if (count < kFrameSize + 1) {
    ++counts_.malformed;
    return;
  }
  const std::size_t total = kFrameSize + GetLe16(bytes + kBodyLengthOffset);
  if (count >= total) {
    HandleMessage(bytes, total, io);
    return;
  }
  partial_.assign(bytes, bytes + count);
  partial_total_ = total;
  partial_time_ = io.Now();
}

void AppUpdater::HandleMessage(const std::uint8_t* msg, std::size_t size, DeviceIo& io) {
  if (msg[kLeadOffset] != 0) {
    ++counts_.ignored;
    return;
  }
  const std::uint8_t* body = msg + kBodyOffset;
  const std::size_t body_length = size - kFrameSize;
  switch (msg[kTypeOffset]) {
    case kGetDeviceInfo:
      ++counts_.get_device_info;
      SendDeviceInfo(io);
      break;
    case kRequestResend:
      ++counts_.request_resend;
      // Repeating the last message leaves the transfer as it is: the host
      // may answer a repeated request, and data is taken in arrival order.
      if (!last_message_.empty()) {
        const std::vector<std::uint8_t> again = last_message_;
        Send(again, io);
      }
      break;
    case kFirmwarePacket:
      if (body_length == 0) {
        ++counts_.malformed;
        break;
      }
      HandleFirmwarePacket(body, body_length, io);
      break;
    default:
      ++counts_.ignored;
      break;
  }
}

void AppUpdater::HandleFirmwarePacket(const std::uint8_t* body, std::size_t body_length, DeviceIo& io) {
  switch (body[kCommandOffset]) {
    case kGetFirmwareVersion: {
      ++counts_.get_firmware_version;
      if (ended_since_plug_ && config_.no_version_after_end) break;
      std::uint8_t word[4];
      PutLe32(word, ReportedVersion(io));
      SendFirmwarePacket(kSubFirmwareVersion, word, sizeof word, io);
      break;
    }
    case kSetFirmwareHeader:
      ++counts_.set_firmware_header;
      HandleHeader(body, body_length, io);
      break;
    case kSetFirmwareData:
      ++counts_.set_firmware_data;
      HandleData(body, body_length, io);
      break;
    case kSetFirmwareEnd:
      ++counts_.set_firmware_end;
      HandleEnd(io);
      break;
    default:
      ++counts_.ignored;
      break;
  }
}

void AppUpdater::HandleHeader(const std::uint8_t* body, std::size_t body_length, DeviceIo& io) {
  transfer_ = Transfer{};
  if (body_length != kDataOffset + kHeaderRecordSize ||
      GetLe16(body + kDataLengthOffset) != kHeaderRecordSize) {
    ++counts_.malformed;
    FailTransfer(kSubFirmwareErrorA, io);
    return;
  }
  const std::uint8_t* record = body + kDataOffset;
  transfer_.version = GetLe32(record + kHeaderVersionOffset);
  transfer_.address = GetLe32(record + kHeaderAddressOffset);
  transfer_.length = GetLe32(record + kHeaderLengthOffset);
  // An empty image or one larger than the flash cannot be taken.
  if (transfer_.length == 0 || transfer_.length > config_.capacity) {
    FailTransfer(kSubFirmwareErrorA, io);
    return;
  }
  transfer_.active = true;
  transfer_.received.reserve(transfer_.length);
  // Erasing: the first data request comes once the flash is erased, and
  // nothing is answered until then.
  const platform::Micros erase = platform::MsToUs(std::max(config_.erase_ms, envelope_.erase_ms));
  busy_until_ = io.Now() + erase;
  extra_delay_ = erase;
  AskForData(io);
  extra_delay_ = 0;
}

void AppUpdater::HandleData(const std::uint8_t* body, std::size_t body_length, DeviceIo& io) {
  if (!transfer_.active) {
    ++counts_.data_without_transfer;
    return;
  }
  std::size_t n = 0;
  if (body_length == 1) {
    ++counts_.empty_data;
  } else {
    n = body_length >= kDataOffset ? GetLe16(body + kDataLengthOffset) : 0;
    if (body_length < kDataOffset || n == 0 || body_length != kDataOffset + n) {
      // Taking a message whose lengths disagree could shift the image.
      ++counts_.malformed;
      FailTransfer(kSubFirmwareErrorA, io);
      return;
    }
  }
  const std::size_t room = transfer_.length - transfer_.received.size();
  const std::size_t take = std::min(n, room);
  const std::uint8_t* data = body + kDataOffset;
  transfer_.received.insert(transfer_.received.end(), data, data + take);
  transfer_.stray_bytes += n - take;
  AskForData(io);
}

void AppUpdater::HandleEnd(DeviceIo& io) {
  if (!transfer_.active || transfer_.received.size() != transfer_.length) {
    ++counts_.end_without_image;
    transfer_.active = false;
    return;
  }
  if (!old_version_pending_) old_version_ = config_.firmware_version;
  old_version_pending_ = UntilReplug() || OldVersionMs() != 0;
  ended_since_plug_ = true;
  committed_at_ = io.Now();
  committed_ = transfer_.received;
  config_.firmware_version = transfer_.version;
  transfer_.active = false;
  ++counts_.commits;
  if (envelope_.restart_after_end_ms != 0) {
    ++envelope_counts_.restarts;
    io.RequestRestart(platform::MsToUs(envelope_.restart_after_end_ms), nullptr);
  }
}

std::uint32_t AppUpdater::ReportedVersion(DeviceIo& io) {
  if (old_version_pending_ && !UntilReplug() && io.Now() - committed_at_ >= platform::MsToUs(OldVersionMs()))
    old_version_pending_ = false;
  if (!old_version_pending_) return config_.firmware_version;
  ++envelope_counts_.old_version_reports;
  return old_version_;
}

std::uint8_t AppUpdater::Noise() {
  noise_ ^= noise_ << 13;
  noise_ ^= noise_ >> 17;
  noise_ ^= noise_ << 5;
  return static_cast<std::uint8_t>(noise_);
}

void AppUpdater::AskForData(DeviceIo& io) {
  const std::uint64_t percent = static_cast<std::uint64_t>(transfer_.received.size()) * 100 / transfer_.length;
  if (const std::uint8_t code = faults_.ErrorDue(percent)) {
    FailTransfer(code, io);
    return;
  }
  // Also once the image is complete: the host answers that request with END.
  SendFirmwarePacket(kSubGetFirmwareData, nullptr, 0, io);
}

void AppUpdater::FailTransfer(std::uint8_t sub_code, DeviceIo& io) {
  transfer_.active = false;
  SendFirmwarePacket(sub_code, nullptr, 0, io);
}

void AppUpdater::SendFirmwarePacket(std::uint8_t sub_code, const std::uint8_t* data, std::size_t n,
                                    DeviceIo& io) {
  // Same shape as the host's commands: sub-code, then data length and data.
  // Loose: a request carries two bytes the host does not read.
  const std::size_t body_length = n == 0 ? (envelope_.loose_fields ? kDataOffset : 1) : kDataOffset + n;
  std::vector<std::uint8_t> message(kFrameSize + body_length, 0);
  message[kTypeOffset] = kFirmwarePacket;
  PutLe16(message.data() + kBodyLengthOffset, static_cast<std::uint16_t>(body_length));
  std::uint8_t* body = message.data() + kBodyOffset;
  body[kCommandOffset] = sub_code;
  if (n != 0) {
    PutLe16(body + kDataLengthOffset, static_cast<std::uint16_t>(n));
    std::memcpy(body + kDataOffset, data, n);
  } else if (envelope_.loose_fields) {
    body[kDataLengthOffset] = Noise();
    body[kDataLengthOffset + 1] = Noise();
  }
  Send(message, io);
}

void AppUpdater::SendDeviceInfo(DeviceIo& io) {
  std::vector<std::uint8_t> message(kFrameSize + kInfoBodySize, 0);
  message[kTypeOffset] = kDeviceInfo;
  PutLe16(message.data() + kBodyLengthOffset, static_cast<std::uint16_t>(kInfoBodySize));
  std::uint8_t* body = message.data() + kBodyOffset;
  for (std::size_t i = 0; i < 3; ++i) {
    PutLe32(body + kInfoDeviceIdsOffset + 4 * i, config_.device_ids[i]);
    PutLe32(body + kInfoBootIdsOffset + 4 * i, config_.boot_ids[i]);
  }
  if (envelope_.loose_fields)
    for (std::size_t i = 24; i < kInfoFirmwareTypeOffset; ++i) body[i] = Noise();
  body[kInfoFirmwareTypeOffset] = config_.firmware_type;
  body[kInfoHardwareTypeOffset] = config_.hardware_type;
  PutLe16(body + kInfoBootVersionOffset, config_.boot_version);
  Send(message, io);
}

void AppUpdater::Send(const std::vector<std::uint8_t>& message, DeviceIo& io) {
  ++counts_.answers;
  // The device believes it sent the true message, whatever befalls it: a
  // resend repeats that.
  last_message_ = message;
  platform::Micros delay = 0;
  bool twice = false;
  const FaultInjector::Fate fate = faults_.NextAnswer(&delay, &twice);
  delay += extra_delay_;
  if (fate == FaultInjector::Fate::kSilent || fate == FaultInjector::Fate::kDrop) return;
  Report report = {};
  if (fate == FaultInjector::Fate::kOtherCommand) {
    // A well-formed version report where another answer was due.
    std::vector<std::uint8_t> version(kFrameSize + kVersionOffset + 4, 0);
    version[kTypeOffset] = kFirmwarePacket;
    PutLe16(version.data() + kBodyLengthOffset, static_cast<std::uint16_t>(version.size() - kFrameSize));
    version[kBodyOffset + kCommandOffset] = kSubFirmwareVersion;
    PutLe32(version.data() + kBodyOffset + kVersionOffset, ReportedVersion(io));
    report[1] = static_cast<std::uint8_t>(version.size());
    std::memcpy(report + 2, version.data(), version.size());
  } else {
    report[1] = static_cast<std::uint8_t>(message.size());
    std::memcpy(report + 2, message.data(), message.size());
  }
  if (envelope_.loose_fields) {
    // The length byte is only traced by the host, and what follows the
    // message is no part of it.
    const std::size_t used = report[1];
    report[1] = Noise();
    for (std::size_t i = 2 + used; i < sizeof report; ++i) report[i] = Noise();
  }
  if (fate == FaultInjector::Fate::kForeign) report[2 + kLeadOffset] = kForeignLead;
  if (fate == FaultInjector::Fate::kWrongHeader) report[2 + kTypeOffset] = kUnknownType;
  io.QueueInput(report, delay);
  if (twice) io.QueueInput(report, delay);
}

void AppUpdater::Chatter(DeviceIo& io) {
  // A message of a type no host acts on.
  Report report = {};
  report[1] = static_cast<std::uint8_t>(kFrameSize);
  report[2 + kTypeOffset] = kUnknownType;
  for (const platform::Micros at : faults_.ChatterDue(io.Now())) io.QueueInput(report, at);
}

// --- Settings and state ---

void AppUpdater::SetFirmwareType(std::uint8_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.firmware_type = type;
}
void AppUpdater::SetHardwareType(std::uint8_t type) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.hardware_type = type;
}
void AppUpdater::SetBootVersion(std::uint16_t version) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.boot_version = version;
}
void AppUpdater::SetFirmwareVersion(std::uint32_t version_word) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.firmware_version = version_word;
}
void AppUpdater::SetIds(const std::array<std::uint32_t, 3>& device_ids,
                        const std::array<std::uint32_t, 3>& boot_ids) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.device_ids = device_ids;
  config_.boot_ids = boot_ids;
}
std::uint32_t AppUpdater::FirmwareVersion() const { return UnderLock(config_.firmware_version); }
std::vector<std::uint8_t> AppUpdater::CommittedImage() const { return UnderLock(committed_); }
AppUpdater::Transfer AppUpdater::GetTransfer() const { return UnderLock(transfer_); }
AppMessageCounts AppUpdater::Counts() const { return UnderLock(counts_); }

}  // namespace sim
