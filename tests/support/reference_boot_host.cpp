/*
 * Flashes a boot-mode controller by sending a command and reading until the matching answer comes.
 * Run asks for the pid first, because it decides the addresses, the record to take, the way of
 * erasing and whether writes carry a CRC. Then it erases, writes the image in chunks, writes the
 * version word and sends the closing command. The steps share recv_, the last report read, and
 * read_timeout_ms_, which Run lowers from 200 to 10 ms before flashing.
 */
#include "support/reference_boot_host.h"

#include <algorithm>
#include <cstring>

namespace testing_support {

namespace {

// Byte layouts, written out here from the description.
constexpr std::uint32_t kDataMax = 46;
constexpr std::uint32_t kHeaderSize = 28;
constexpr std::uint16_t kWritePlain = 2, kWriteImage = 3, kErase = 4, kRead = 5, kFinish = 7, kGetPid = 8;

std::uint32_t Le32(const std::uint8_t* p) {
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint16_t Le16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] | (p[1] << 8)); }
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// CRC-16/MODBUS, bit by bit as described.
std::uint16_t Crc16(const std::uint8_t* bytes, std::uint32_t count) {
  // The low bit of each byte goes in first. No bytes at all leave 0xFFFF, and the ASCII digits 1
  // to 9 give 0x4B37.
  std::uint16_t reg = 0xFFFF;
  for (std::uint32_t i = 0; i < count; ++i) {
    std::uint8_t byte = bytes[i];
    for (int bit = 0; bit < 8; ++bit) {
      const bool mix = ((reg ^ byte) & 1) != 0;
      reg = static_cast<std::uint16_t>((reg >> 1) ^ (mix ? 0xA001 : 0));
      byte = static_cast<std::uint8_t>(byte >> 1);
    }
  }
  return reg;
}

bool AltLayout(std::uint32_t pid) { return pid == 0x3010 || pid == 0x3011 || pid == 0x6006 || pid == 0x6007; }

}  // namespace

ReferenceBootHost::ReferenceBootHost(platform::HidBus& bus, platform::Clock& clock, std::wstring path)
    : bus_(bus), clock_(clock), path_(std::move(path)) {}

// The count field keeps the caller's count even without data, which is how a read says how many
// bytes it wants; only the copied length drops to 0 then. A full chunk fills 17 + 46 = 63 of the
// packet's 64 bytes.
void ReferenceBootHost::BootSendCommand(const std::uint8_t* data, std::uint32_t count, std::uint32_t flash_addr,
                                        std::uint32_t total_len, std::uint16_t cmd, bool with_crc) {
  std::uint8_t packet[64] = {};
  packet[0] = 5;
  if (count > kDataMax) count = kDataMax;
  Put16(packet + 1, cmd);
  Put16(packet + 3, 0);
  Put16(packet + 5, static_cast<std::uint16_t>(count));
  Put32(packet + 9, total_len);
  Put32(packet + 13, flash_addr);
  Put16(packet + 7, with_crc ? Crc16(data, data ? count : 0) : 0);
  if (data) std::memcpy(packet + 17, data, count);
  else count = 0;
  // WriteReport: report id 0, then the packet; the rest of the report is zero.
  std::uint8_t report[platform::kReportSize] = {};
  std::memcpy(report + 1, packet, 17 + count);
  if (write_) write_->Write(report);  // not examined
}

std::uint32_t ReferenceBootHost::ReadReport() {
  if (!read_) return platform::kReadAbandoned;
  std::uint8_t report[platform::kReportSize];
  const std::uint32_t result = read_->Read(report, read_timeout_ms_);
  if (result != platform::kReadOk) return result;
  std::memcpy(recv_, report + 1, 64);
  return 0;
}

bool ReferenceBootHost::Accepted(std::uint16_t cmd) const {
  // recv_ keeps its old content when a read fails, so callers must see ReadReport return 0 first,
  // or an earlier answer would count again.
  return recv_[0] == 0 && recv_[1] == 5 && Le16(recv_ + 2) == 0 && Le16(recv_ + 4) == cmd;
}

// Makes up to five reads. Only a failed read sends the command again; a report that answers
// something else just uses up an attempt.
int ReferenceBootHost::BootGetPID(std::uint8_t* out, std::uint32_t count) {
  BootSendCommand(nullptr, count, 0, count, kGetPid, false);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (ReadReport() != 0) {
      BootSendCommand(nullptr, count, 0, count, kGetPid, false);
      continue;
    }
    if (Accepted(kGetPid)) {
      // The answer's data starts at 18, so the cap of 46 ends exactly at recv_'s 64 bytes.
      std::memcpy(out, recv_ + 18, std::min(count, kDataMax));
      return 1;
    }
  }
  return 0;
}

int ReferenceBootHost::BootReadFlash(std::uint8_t* out, std::uint32_t count, std::uint32_t address) {
  BootSendCommand(nullptr, count, address, count, kRead, false);
  for (int attempt = 0; attempt < 5; ++attempt) {
    if (ReadReport() != 0) {
      BootSendCommand(nullptr, count, address, count, kRead, false);
      continue;
    }
    if (Accepted(kRead)) {
      std::memcpy(out, recv_ + 18, std::min(count, kDataMax));
      return 1;
    }
  }
  return 0;
}

// Each of the three reads that misses is followed by a new erase command and 200 ms, so with 10 ms
// reads a silent controller is given up after about 1.6 s.
int ReferenceBootHost::BootEraseFlash(std::uint32_t address, std::uint32_t length) {
  BootSendCommand(nullptr, 0, address, length, kErase, false);
  clock_.SleepMs(1000);
  for (int reads = 1;; ++reads) {
    if (ReadReport() == 0 && Accepted(kErase)) return 1;
    BootSendCommand(nullptr, 0, address, length, kErase, false);
    clock_.SleepMs(200);
    if (reads >= 3) return 0;
  }
}

// The command goes out once and is then only waited for: 1000 ms, then up to 20 rounds of a 10 ms
// read and 500 ms, about 11 s in all.
int ReferenceBootHost::BootEraseFlashPoll(std::uint32_t address, std::uint32_t length) {
  BootSendCommand(nullptr, 0, address, length, kErase, false);
  clock_.SleepMs(1000);
  for (int reads = 0; reads < 20; ++reads) {
    if (ReadReport() == 0 && Accepted(kErase)) return 1;
    clock_.SleepMs(500);
  }
  return 0;
}

// Sends once: 20 reads of 10 ms give the answer some 200 ms, and repeating an image chunk is left
// to Run. Reports for other commands use up reads too.
int ReferenceBootHost::BootWriteFlash(const std::uint8_t* data, std::uint32_t address, std::uint32_t count,
                                      std::uint32_t total, bool image_form) {
  const std::uint16_t cmd = image_form ? kWriteImage : kWritePlain;
  BootSendCommand(data, count, address, total, cmd, AltLayout(device_pid_));
  for (int reads = 0; reads < 20; ++reads)
    if (ReadReport() == 0 && Accepted(cmd)) return 1;
  return 0;
}

int ReferenceBootHost::BootFinish() {
  BootSendCommand(nullptr, 0, 0, 0, kFinish, false);
  return ReadReport() == 0 && Accepted(kFinish) ? 1 : 0;
}

ReferenceBootRun ReferenceBootHost::Run(const std::vector<std::uint8_t>& package) {
  run_ = {};
  write_ = bus_.Open(path_, platform::OpenMode::kWrite);
  read_ = bus_.Open(path_, platform::OpenMode::kRead);
  if (!write_ || !read_) {
    run_.failure = "could not open the controller";
    return run_;
  }
  // BootProbe, with the probe's 200 ms reads.
  read_timeout_ms_ = 200;
  // These stay for a pid not listed below and when no pid is answered. Here and for 0x3009 the
  // version word lies 0x34 bytes past the image base; in the alternative layout it lies below the
  // base, so the image's area doesn't take it in and it gets an erase of its own.
  std::uint32_t image_base = 0x08014000, version_address = 0x08014034;
  std::uint8_t word[4] = {};
  if (BootGetPID(word, 4)) {
    run_.probe_pid = true;
    device_pid_ = Le32(word);
    if (device_pid_ == 0x3009) {
      image_base = 0x08003400;
      version_address = 0x08003434;
    } else if (AltLayout(device_pid_)) {
      image_base = 0x01018000;
      version_address = 0x01017040;
    }
  }
  run_.pid = device_pid_;
  if (BootReadFlash(word, 4, version_address)) {
    run_.probe_version = true;
    run_.version = Le32(word);
  }

  // SelectFirmware: the product's record for the alternative layout, the
  // first record otherwise; then the read time-out of flashing.
  std::size_t offset = 0;
  bool found = false;
  // Records lie end to end: a 100-byte image in the record at 0 puts the next header at 128.
  for (std::size_t at = 0; at + kHeaderSize <= package.size();
       at += kHeaderSize + Le32(package.data() + at + 8)) {
    if (!AltLayout(device_pid_) || Le32(package.data() + at + 12) == device_pid_) {
      offset = at;
      found = true;
      break;
    }
    // Must come before the step: a length of 0xFFFFFFE4 plus 28 wraps to 0 in 32 bits, and the
    // walk would stay at the same record.
    if (Le32(package.data() + at + 8) > package.size()) break;
  }
  if (!found) {
    run_.failure = "no record";
    return run_;
  }
  const std::uint32_t des_version = Le32(package.data() + offset);
  const std::uint32_t flash_address = Le32(package.data() + offset + 4);
  const std::uint32_t image_length = Le32(package.data() + offset + 8);
  if (image_length == 0) {
    run_.failure = "empty record";
    return run_;
  }
  read_timeout_ms_ = 10;

  // BootUpdate.
  const int erased = AltLayout(device_pid_) ? BootEraseFlashPoll(flash_address, image_length)
                                            : BootEraseFlash(flash_address, image_length);
  if (!erased) {
    run_.failure = "erase failed";
    return run_;
  }
  std::uint8_t chunk[kDataMax];
  // Bounded by the package, not by the image: a 100-byte image is written at 0, 46 and 92, and the
  // last chunk carries 8 image bytes plus up to 38 that follow them in the package.
  auto read_chunk = [&](std::uint32_t written) {
    const std::size_t from = offset + kHeaderSize + written;
    const std::size_t n = from >= package.size() ? 0 : std::min<std::size_t>(kDataMax, package.size() - from);
    if (n != 0) std::memcpy(chunk, package.data() + from, n);
    return static_cast<std::uint32_t>(n);
  };
  std::uint32_t written = 0;
  std::uint32_t n = read_chunk(0);
  int failures_in_a_row = 0;
  do {
    ++run_.chunk_sends;
    // On a miss chunk and written stay as they are, so the same bytes go to the same address
    // again.
    if (BootWriteFlash(chunk, image_base + written, n, image_length, true)) {
      written += n;
      n = read_chunk(written);
      failures_in_a_row = 0;
    } else if (++failures_in_a_row >= kChunkSendsBound) {
      run_.failure = "chunk failed " + std::to_string(kChunkSendsBound) + " times";
      return run_;
    }
    // Without this, a package shorter than its record's length would go on sending empty writes
    // for as long as they were accepted.
    if (n == 0 && written < image_length) {
      run_.failure = "package cut short";
      return run_;
    }
  } while (written < image_length);

  // BootWriteVersion.
  if (AltLayout(device_pid_) && !BootEraseFlashPoll(version_address, 32)) {
    run_.failure = "version area erase failed";
    return run_;
  }
  std::uint8_t version_bytes[4];
  Put32(version_bytes, des_version);
  if (!BootWriteFlash(version_bytes, version_address, 4, 4, false)) {
    run_.failure = "version word write failed";
    return run_;
  }
  // Success rests on the accepted version word; the answer to the closing command changes nothing.
  BootFinish();  // not examined
  run_.success = true;
  return run_;
}

}  // namespace testing_support
