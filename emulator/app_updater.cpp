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

AppUpdater::AppUpdater(const AppUpdaterConfig& config) : FaultBook(config.faults, config.envelope), config_(config) {
  draws_ = 0x9E3779B97F4A7C15ull ^ config_.envelope.draw_seed;
}

std::uint32_t AppUpdater::Draw(std::uint32_t count) {
  draws_ ^= draws_ >> 12;
  draws_ ^= draws_ << 25;
  draws_ ^= draws_ >> 27;
  return static_cast<std::uint32_t>(((draws_ * 0x2545F4914F6CDD1Dull) >> 32) % count);
}

void AppUpdater::OnPlugged(DeviceIo& /*io*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A re-plugged updater starts afresh: an unfinished transfer is lost.
  faults_.OnPlugged();
  transfer_ = Transfer{};
  last_message_.clear();
  partial_.clear();
  partial_total_ = 0;
  busy_until_ = 0;
  pace_until_ = 0;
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
      // The protocol does not say what a resend request gets, so an updater
      // may also take no notice of it.
      if (io.Now() < pace_until_ || envelope_.resend_answer == Envelope::ResendAnswer::kIgnore ||
          (envelope_.resend_answer == Envelope::ResendAnswer::kMixed && Draw(2) == 0))
        break;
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
      if (end_taken_ && envelope_.any_after_end) {
        AnswerVersionAfterEnd(io);
        break;
      }
      std::uint8_t word[4];
      std::uint32_t reported = ReportedVersion(io);
      if (envelope_.any_probe_version && !end_taken_) {
        // Only shown by the host: the running version, "no firmware", or noise.
        const std::uint32_t pick = Draw(3);
        if (pick == 1) reported = 0xFFFFFFFF;
        if (pick == 2)
          for (int i = 0; i < 4; ++i) reported = (reported << 8) | Noise();
      }
      PutLe32(word, reported);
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
  if (!transfer_.received.empty() || counts_.commits != 0) ++counts_.header_after_data;
  transfer_ = Transfer{};
  end_taken_ = false;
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
  end_taken_ = true;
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

void AppUpdater::AnswerVersionAfterEnd(DeviceIo& io) {
  std::uint8_t word[4];
  switch (Draw(7)) {
    case 0:  // the version it runs
      PutLe32(word, ReportedVersion(io));
      SendFirmwarePacket(kSubFirmwareVersion, word, sizeof word, io);
      return;
    case 1:  // the version it ran before the end
      PutLe32(word, old_version_ != 0 ? old_version_ : config_.firmware_version);
      SendFirmwarePacket(kSubFirmwareVersion, word, sizeof word, io);
      return;
    case 2: {  // any other word
      std::uint32_t other = 0;
      for (int i = 0; i < 4; ++i) other = (other << 8) | Noise();
      // Not the version of a transfer it did not take: that would be a
      // false word, not a free one.
      if (other == transfer_.version && config_.firmware_version != transfer_.version) other ^= 1;
      PutLe32(word, other);
      SendFirmwarePacket(kSubFirmwareVersion, word, sizeof word, io);
      return;
    }
    case 3:  // nothing
      return;
    case 4:
      SendFirmwarePacket(Draw(2) == 0 ? kSubFirmwareErrorA : kSubFirmwareErrorB, nullptr, 0, io);
      return;
    case 5:
      SendFirmwarePacket(kSubGetFirmwareData, nullptr, 0, io);
      return;
    default:
      SendFirmwarePacket(0x33, nullptr, 0, io);
      return;
  }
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
  // Pacing: busy writing what it took before it asks again. It keeps what
  // comes meanwhile (a request of its own still on the way may bring data)
  // but answers no resend request until it asks.
  const platform::Micros before = extra_delay_;
  if (envelope_.pace_ms != 0) {
    extra_delay_ += platform::MsToUs(Draw(envelope_.pace_ms + 1));
    pace_until_ = io.Now() + extra_delay_;
  }
  // Also once the image is complete: the host answers that request with END.
  SendFirmwarePacket(kSubGetFirmwareData, nullptr, 0, io);
  extra_delay_ = before;
}

void AppUpdater::FailTransfer(std::uint8_t sub_code, DeviceIo& io) {
  transfer_.active = false;
  SendFirmwarePacket(sub_code, nullptr, 0, io);
}

void AppUpdater::SendFirmwarePacket(std::uint8_t sub_code, const std::uint8_t* data, std::size_t n,
                                    DeviceIo& io) {
  // Same shape as the host's commands: sub-code, then data length and data.
  // Loose: a packet carries bytes the host does not read after its sub-code
  // (all of them but a version report's word), and its body length is
  // anything.
  bool wide = false;
  const bool loose = LooseNow(&wide);
  const std::size_t extra = loose && n == 0 ? 2 + (wide ? Draw(20) : 0) : 0;
  const std::size_t body_length = n == 0 ? 1 + extra : kDataOffset + n;
  std::vector<std::uint8_t> message(kFrameSize + body_length, 0);
  message[kTypeOffset] = kFirmwarePacket;
  PutLe16(message.data() + kBodyLengthOffset, static_cast<std::uint16_t>(body_length));
  std::uint8_t* body = message.data() + kBodyOffset;
  body[kCommandOffset] = sub_code;
  if (n != 0) {
    PutLe16(body + kDataLengthOffset, static_cast<std::uint16_t>(n));
    std::memcpy(body + kDataOffset, data, n);
  }
  if (loose) {
    for (std::size_t i = 1; i < body_length; ++i)
      if (n == 0 || (wide && i < kDataOffset)) body[i] = Noise();
    if (wide) PutLe16(message.data() + kBodyLengthOffset, static_cast<std::uint16_t>(Noise() | (Noise() << 8)));
  }
  Send(message, io, loose);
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
  bool wide = false;
  const bool loose = LooseNow(&wide);
  // Bytes 24 to 35 are not read; wider, the identification words are only
  // traced and the body length is not examined.
  if (loose)
    for (std::size_t i = wide ? 0 : 24; i < kInfoFirmwareTypeOffset; ++i) body[i] = Noise();
  if (wide) PutLe16(message.data() + kBodyLengthOffset, static_cast<std::uint16_t>(Noise() | (Noise() << 8)));
  body[kInfoFirmwareTypeOffset] = config_.firmware_type;
  // Types 1 and 200 are taken alike.
  if (envelope_.mixed_firmware_type) body[kInfoFirmwareTypeOffset] = Draw(2) == 0 ? 1 : 200;
  body[kInfoHardwareTypeOffset] = config_.hardware_type;
  PutLe16(body + kInfoBootVersionOffset, config_.boot_version);
  Send(message, io, loose);
}

void AppUpdater::Send(const std::vector<std::uint8_t>& message, DeviceIo& io, bool loose) {
  ++counts_.answers;
  // The device believes it sent the true message, whatever befalls it: a
  // resend repeats that.
  last_message_ = message;
  platform::Micros delay = 0;
  bool twice = false;
  const FaultInjector::Fate fate = faults_.NextAnswer(&delay, &twice);
  delay += extra_delay_;
  // Answer timing is the updater's, within the host's waits.
  if (envelope_.jitter_ms != 0) delay += platform::MsToUs(Draw(envelope_.jitter_ms + 1));
  if (fate == FaultInjector::Fate::kSilent || fate == FaultInjector::Fate::kDrop) return;
  if (envelope_.ignored_percent != 0 && Draw(100) < envelope_.ignored_percent) {
    // A message the host ignores comes first.
    Report ignored = {};
    ignored[1] = static_cast<std::uint8_t>(message.size());
    std::memcpy(ignored + 2, message.data(), message.size());
    switch (Draw(3)) {
      case 0: ignored[2 + kLeadOffset] = static_cast<std::uint8_t>(1 + Draw(255)); break;
      case 1: ignored[2 + kTypeOffset] = kUnknownType; break;
      default:
        ignored[1] = static_cast<std::uint8_t>(kFrameSize + 1);
        ignored[2 + kTypeOffset] = kFirmwarePacket;
        PutLe16(ignored + 2 + kBodyLengthOffset, 1);
        ignored[2 + kBodyOffset] = 0x33;
        std::memset(ignored + 2 + kBodyOffset + 1, 0, sizeof ignored - 2 - kBodyOffset - 1);
        break;
    }
    io.QueueInput(ignored, delay);
  }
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
  if (loose) {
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
