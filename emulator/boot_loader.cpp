/*
 * Plays the boot loader's side of a firmware update: it takes the host's command reports, keeps a
 * flash image with a record of what was erased, and queues replies that the fault and envelope
 * settings may distort. OnOutputReport holds mutex_ while TakeReport decides whether a report
 * arrives, then Handle picks the work by command code, and replies to commands go out through
 * Answer, directly or by way of Refuse. Answer shares busy_until_ between commands, so a slow
 * erase holds back later replies. Writes are judged against earlier erases, so a range must be
 * erased before it is written if the write is not to be logged as stray. Flash, erase state and
 * logs outlive a re-plug.
 */
#include "emulator/boot_loader.h"

#include <algorithm>
#include <cstring>

#include "firmware/package.h"
#include "protocol/bytes.h"
#include "protocol/crc16.h"

namespace sim {

using namespace bootmsg;

namespace {
// Erase times: the alternative layout's flash erases slowly enough that the
// host has to poll for the answer.
constexpr std::uint32_t kEraseMsDefault = 100;
constexpr std::uint32_t kEraseMsAltLayout = 1200;

constexpr std::uint32_t kProduct3009 = 0x3009;
// 1 KiB pages where the image bases are 1 KiB aligned; the alternative
// layout erases in 32-byte units, the size the host erases around its
// version word.
constexpr FlashLayout kLayout3009 = {0x08000000, 0x40000, 0x08003400, 0x08003434, 1024};
// The version word lies below the image base here, so an erase that starts at the image base
// leaves it alone. In the other two layouts it sits 0x34 bytes into the image and goes with the
// first page.
constexpr FlashLayout kLayoutAlt = {0x01000000, 0x80000, 0x01018000, 0x01017040, 32};
constexpr FlashLayout kLayoutDefault = {0x08000000, 0x80000, 0x08014000, 0x08014034, 1024};
}  // namespace

std::uint16_t Crc16Modbus(const std::uint8_t* data, std::size_t count) { return crc16::Modbus(data, count); }

bool IsAltLayoutProduct(std::uint32_t product_id) {
  return std::find(std::begin(ALT_LAYOUT_PIDS), std::end(ALT_LAYOUT_PIDS), product_id) != std::end(ALT_LAYOUT_PIDS);
}

// The exact id is tested before the list, and an id that matches neither still gets a usable
// layout.
FlashLayout LayoutForProduct(std::uint32_t product_id) {
  if (product_id == kProduct3009) return kLayout3009;
  if (IsAltLayoutProduct(product_id)) return kLayoutAlt;
  return kLayoutDefault;
}

BootLoader::BootLoader(const BootLoaderConfig& config)
    : FaultBook(config.faults, config.envelope), config_(config), layout_(LayoutForProduct(config.product_id)) {
  // Overrides come before the flash is allocated below, since both vectors take their size from
  // layout_. Zero keeps the product's own value.
  if (config_.flash_size != 0) layout_.flash_size = config_.flash_size;
  if (config_.erase_page != 0) layout_.erase_page = config_.erase_page;
  erase_ms_ = config_.erase_ms.value_or(IsAltLayoutProduct(config_.product_id) ? kEraseMsAltLayout : kEraseMsDefault);
  draws_ = 0x2545F4914F6CDD1Dull ^ config_.envelope.draw_seed;
  // The two vectors have the same size, so one offset from flash_base serves both. Reading 0xFF
  // does not make a byte count as erased; HandleWrite goes by erased_ alone.
  flash_.assign(layout_.flash_size, 0xFF);
  erased_.assign(layout_.flash_size, 0);
  std::uint8_t word[4];
  PutLe32(word, config_.version_word);
  // A configured flash_size can end before the version word: with the default layout the word is
  // at offset 0x14034, so a flash of 0x10000 bytes has no room for it and the word is not stored.
  if (InFlash(layout_.version_address, 4))
    std::memcpy(&flash_[layout_.version_address - layout_.flash_base], word, 4);
}

void BootLoader::OnPlugged(DeviceIo& /*io*/) {
  std::lock_guard<std::mutex> lock(mutex_);
  faults_.OnPlugged();
  // The flash and what was erased of it survive: only the session is new.
  image_written_ = 0;
  // Starting again from zero makes lose_image_write count image writes per plug, not over the
  // device's life.
  image_writes_ = 0;
  busy_until_ = 0;
  // Without a stored code, Answer cannot replay a reply from the session before the re-plug.
  last_answer_code_.reset();
}

bool BootLoader::InFlash(std::uint32_t address, std::uint32_t count) const {
  // The sum is made in 64 bits so that it cannot wrap: address 0xFFFFFFF0 with count 0x20 ends at
  // 0x100000010 and is rejected, where 32 bits would give 0x10. A range that ends exactly at the
  // end of the flash is accepted.
  const std::uint64_t start = address;
  const std::uint64_t end = start + count;
  return start >= layout_.flash_base && end <= static_cast<std::uint64_t>(layout_.flash_base) + layout_.flash_size;
}

bool BootLoader::OnOutputReport(const Report& report, DeviceIo& io) {
  std::lock_guard<std::mutex> lock(mutex_);
  bool unplug = false;
  bool lost = false;
  const bool taken = TakeReport(&unplug, &lost);
  // A lost report is still reported as taken to the caller, but it is not counted, handled or
  // answered.
  if (taken && !lost) {
    ++counts_.reports;
    Chatter(io);
    if (faults_.ErrorShotNow() && report[1] == kMarker) {
      Refuse(report + 1, io);
    } else {
      Handle(report + 1, io);
    }
  }
  // Set only after the command was handled, because Answer compares last_code_ with the current
  // code to learn whether the previous command was a different one.
  if (taken && !lost && report[1] == kMarker) last_code_ = GetLe16(report + 1 + kCmdOffset);
  // The unplug is requested last, after the command has changed the flash and queued its answer.
  if (unplug) io.RequestUnplug();
  return taken;
}

void BootLoader::Handle(const std::uint8_t* cmd, DeviceIo& io) {
  if (cmd[kMarkerOffset] != kMarker) {
    ++counts_.ignored;
    return;
  }
  const std::uint16_t code = GetLe16(cmd + kCmdOffset);
  // The cap keeps the length within the kDataMax buffers used for answers. HandleWrite reads the
  // length again uncapped, so that it can refuse an oversized write instead of shortening it.
  const std::size_t n = std::min<std::size_t>(GetLe16(cmd + kDataLenOffset), kDataMax);
  switch (code) {
    case kGetPid: {
      ++counts_.get_pid;
      // The buffer is zeroed, so a host that asks for more than four bytes gets the id followed by
      // zeros.
      std::uint8_t data[kDataMax] = {};
      PutLe32(data, config_.product_id);
      Answer(cmd, code, data, n, 0, io);
      break;
    }
    case kRead: {
      ++counts_.read_flash;
      const std::uint32_t address = GetLe32(cmd + kFlashAddrOffset);
      // This check has to come first: both the plain answer and the guarded one index flash_ by
      // this address without testing it again.
      if (!InFlash(address, static_cast<std::uint32_t>(n))) {
        Refuse(cmd, io);
        break;
      }
      if (ReadRefused(address, n)) {
        ++envelope_counts_.refused_reads;
        AnswerGuardedRead(cmd, address, n, io);
        break;
      }
      Answer(cmd, code, &flash_[address - layout_.flash_base], n, 0, io);
      break;
    }
    case kErase:
      ++counts_.erase;
      HandleErase(cmd, io);
      break;
    case kWritePlain:
    case kWriteImage:
      ++counts_.write;
      HandleWrite(cmd, io);
      break;
    case kFinish:
      ++counts_.finish;
      finished_ = true;
      // The answer is queued before any restart is requested. Leaving it out does not stop the
      // restart or the finished flag.
      if (!envelope_.finish_unanswered) Answer(cmd, code, nullptr, 0, 0, io);
      if (envelope_.finish_restart_ms != 0) {
        // Off to the firmware; the flash stays as it is.
        ++envelope_counts_.restarts;
        io.RequestRestart(platform::MsToUs(envelope_.finish_restart_ms), nullptr);
      }
      break;
    // An unknown code with a valid marker gets a refusal, unlike a report without the marker,
    // which is only counted.
    default:
      Refuse(cmd, io);
      break;
  }
}

// The envelope's rules are tried before the older fault setting. With the default layout, 4 bytes
// at 0x08014034 are the version word alone, but 8 bytes at 0x08014030 are not. Under the older
// setting, 16 bytes at 0x08013FF0 end exactly at the image base and stay readable, while 17 reach
// into the image and are refused.
bool BootLoader::ReadRefused(std::uint32_t address, std::size_t n) const {
  Envelope::RefuseReads refuse = envelope_.refuse_reads;
  if (refuse == Envelope::RefuseReads::kAll) return true;
  const std::uint64_t end = std::uint64_t{address} + n;
  const bool version_only = address >= layout_.version_address && end <= layout_.version_address + 4ull;
  if (refuse == Envelope::RefuseReads::kOutsideVersionWord) return !version_only;
  // The older knob: the image area is read-protected, the version word and
  // what lies below the image stay readable.
  return faults_.Get().refuse_image_reads && !version_only && end > layout_.image_base;
}

void BootLoader::HandleErase(const std::uint8_t* cmd, DeviceIo& io) {
  const std::uint32_t address = GetLe32(cmd + kFlashAddrOffset);
  const std::uint32_t length = GetLe32(cmd + kTotalLenOffset);
  if (!InFlash(address, length)) {
    Refuse(cmd, io);
    return;
  }
  // A zero-length erase touches no page, yet it is still logged and answered.
  EraseRange range{address, length, address, address};
  if (length != 0) {
    // The flash base is page aligned, so whole pages stay inside the flash.
    const std::uint32_t page = layout_.erase_page;
    // Rounds outward to whole pages. With 1024-byte pages at base 0x08000000, erasing 4 bytes at
    // 0x08014034 gives first 0x08014000 and last 0x08014400. The outer modulo adds nothing when
    // the end is already on a page boundary.
    const std::uint32_t first = address - (address - layout_.flash_base) % page;
    const std::uint64_t end = static_cast<std::uint64_t>(address) + length;
    const std::uint64_t last = end + (page - (end - layout_.flash_base) % page) % page;
    range.page_start = first;
    range.page_end = static_cast<std::uint32_t>(std::min<std::uint64_t>(
        last, static_cast<std::uint64_t>(layout_.flash_base) + layout_.flash_size));
    const auto from = static_cast<std::ptrdiff_t>(first - layout_.flash_base);
    const auto count = static_cast<std::ptrdiff_t>(range.page_end - first);
    std::fill_n(flash_.begin() + from, count, 0xFF);
    std::fill_n(erased_.begin() + from, count, kErased);
  }
  erases_.push_back(range);
  // Any erase restarts the image progress from which HandleWrite works out its percentage.
  image_written_ = 0;
  // The flash has already changed; only the answer waits for the erase time, passed on as work.
  Answer(cmd, kErase, nullptr, 0, platform::MsToUs(erase_ms_), io);
}

void BootLoader::HandleWrite(const std::uint8_t* cmd, DeviceIo& io) {
  const std::uint16_t code = GetLe16(cmd + kCmdOffset);
  const std::uint16_t n = GetLe16(cmd + kDataLenOffset);
  const std::uint16_t crc = GetLe16(cmd + kCrcOffset);
  const std::uint32_t total = GetLe32(cmd + kTotalLenOffset);
  const std::uint32_t address = GetLe32(cmd + kFlashAddrOffset);
  const std::uint8_t* data = cmd + kDataOffset;
  // The count rises before the comparison, so the first image write is number 1. The chosen write
  // vanishes before any check: nothing is stored, logged or answered.
  if (code == kWriteImage && ++image_writes_ == config_.lose_image_write) return;
  // Must precede the CRC and the copy, which both read n bytes from the report.
  if (n > kDataMax) {
    Refuse(cmd, io);
    return;
  }
  if (IsAltLayoutProduct(config_.product_id) && Crc16Modbus(data, n) != crc) {
    ++counts_.crc_errors;
    Refuse(cmd, io);
    return;
  }
  if (code == kWriteImage) {
    const std::uint64_t after = image_written_ + n;
    // Progress includes this write: 480 bytes taken, 20 more and a total of 1000 give 50. A total
    // of 0 counts as 100, which avoids dividing by zero. A refused write leaves image_written_
    // alone, so repeating it yields the same percentage.
    const std::uint64_t percent = total == 0 ? 100 : after * 100 / total;
    if (faults_.ErrorDue(percent)) {
      Refuse(cmd, io);
      return;
    }
    image_written_ = after;
  }
  FlashWrite entry;
  entry.cmd = code;
  entry.address = address;
  entry.data.assign(data, data + n);
  entry.crc = crc;
  // NOR flash: a byte takes the AND of what it held and what is written.
  // A byte no erase has covered is a stray write; programming a byte again
  // before its next erase (0xFF programs nothing) or needing a bit set is a
  // programming fault. The write is stored all the same: what lands there
  // is what a test wants to see.
  std::uint32_t bad = 0;
  std::uint32_t overwritten = 0;
  std::uint32_t first_over = 0;
  for (std::uint32_t i = 0; i < n; ++i) {
    const std::uint64_t at = static_cast<std::uint64_t>(address) + i;
    if (at < layout_.flash_base || at >= static_cast<std::uint64_t>(layout_.flash_base) + layout_.flash_size) {
      ++bad;
      continue;
    }
    const std::size_t index = static_cast<std::size_t>(at - layout_.flash_base);
    const std::uint8_t old = flash_[index];
    // Tested before the 0xFF case, so even 0xFF counts as stray on a byte that was never erased.
    if (erased_[index] == kNeverErased) {
      ++bad;
    } else if (data[i] == 0xFF) {
      continue;  // programs nothing
    } else if ((data[i] & ~old) != 0 || erased_[index] == kProgrammed) {
      if (overwritten++ == 0) first_over = static_cast<std::uint32_t>(at);
    }
    // An erased 0xFF written with 0x5A becomes 0x5A and is marked programmed. Writing 0x0A there
    // next needs no bit set, but it is still counted as overwritten, and the byte becomes 0x0A.
    flash_[index] = static_cast<std::uint8_t>(old & data[i]);
    if (data[i] != 0xFF && erased_[index] == kErased) erased_[index] = kProgrammed;
  }
  if (bad != 0) {
    entry.stray = true;
    strays_.push_back({address, n, bad});
  }
  if (overwritten != 0) program_faults_.push_back({address, n, overwritten, first_over});
  writes_.push_back(std::move(entry));
  // Stray and overwriting writes get the normal answer; only the logs show them.
  Answer(cmd, code, nullptr, 0, 0, io);
}

std::uint32_t BootLoader::Draw(std::uint32_t count) {
  // xorshift64*: cheap, and the same sequence for the same seed.
  draws_ ^= draws_ >> 12;
  draws_ ^= draws_ << 25;
  draws_ ^= draws_ >> 27;
  // The upper half of the product is reduced to 0 up to count - 1, so count must not be zero.
  return static_cast<std::uint32_t>(((draws_ * 0x2545F4914F6CDD1Dull) >> 32) % count);
}

void BootLoader::Refuse(const std::uint8_t* cmd, DeviceIo& io) {
  ++counts_.refused;
  const std::uint16_t code = GetLe16(cmd + kCmdOffset);
  Envelope::RefusalForm form = envelope_.refusal_form;
  std::uint16_t answer_cmd = 0;
  std::uint16_t params = kRefused;
  if (form == Envelope::RefusalForm::kMixed) {
    const std::uint32_t pick = Draw(5);
    if (pick == 4) {
      // Any wrong header that is not an answer: a non-zero cmd, any cmd_params.
      answer_cmd = static_cast<std::uint16_t>(1 + Draw(0xFFFF));
      params = static_cast<std::uint16_t>(Draw(0x10000));
      Answer(cmd, params, nullptr, 0, 0, io, answer_cmd);
      return;
    }
    // Picks 0 to 3 are cast straight to the enum, so this depends on the order in which
    // RefusalForm lists its values.
    form = static_cast<Envelope::RefusalForm>(pick);
  }
  switch (form) {
    case Envelope::RefusalForm::kParamsFF:
    case Envelope::RefusalForm::kMixed:
      break;
    case Envelope::RefusalForm::kCmdOne:
      answer_cmd = 1;
      params = code;
      break;
    case Envelope::RefusalForm::kBoth:
      answer_cmd = 1;
      break;
    case Envelope::RefusalForm::kOtherCode:
      // Names a command other than the one refused: a refused read is answered as kGetPid,
      // everything else as kRead.
      params = code == kRead ? kGetPid : kRead;
      break;
    case Envelope::RefusalForm::kSilent:
      // Returns without calling Answer, so no fault is drawn and busy_until_ stays as it was.
      return;
  }
  Answer(cmd, params, nullptr, 0, 0, io, answer_cmd);
}

void BootLoader::AnswerGuardedRead(const std::uint8_t* cmd, std::uint32_t address, std::size_t n, DeviceIo& io) {
  Envelope::GuardedReads how = envelope_.guarded_reads;
  bool as_is = false;
  if (how == Envelope::GuardedReads::kMixed) {
    const std::uint32_t pick = Draw(5);
    as_is = pick == 4;
    // One pick in five hands out the real flash bytes; it borrows the kNoise case, where as_is
    // chooses the copy over random bytes.
    how = as_is ? Envelope::GuardedReads::kNoise : static_cast<Envelope::GuardedReads>(pick);
  }
  std::uint8_t data[kDataMax] = {};
  switch (how) {
    case Envelope::GuardedReads::kRefuse:
    case Envelope::GuardedReads::kMixed:
      Refuse(cmd, io);
      return;
    case Envelope::GuardedReads::kZeros:
      break;
    case Envelope::GuardedReads::kOnes:
      std::fill_n(data, n, std::uint8_t{0xFF});
      break;
    case Envelope::GuardedReads::kNoise:
      if (as_is) {
        std::memcpy(data, &flash_[address - layout_.flash_base], n);
      } else {
        for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(Draw(256));
      }
      break;
  }
  Answer(cmd, kRead, data, n, 0, io);
}

void BootLoader::Answer(const std::uint8_t* cmd, std::uint16_t answered, const std::uint8_t* data, std::size_t n,
                        platform::Micros work, DeviceIo& io, std::uint16_t answer_cmd) {
  ++counts_.answers;
  const platform::Micros now = io.Now();
  // Work queues up behind earlier work. With now at 1000, busy_until_ at 5000 and work of 2000, it
  // starts at 5000, ends at 7000, and the answer is due 6000 after now, plus any slowness.
  const platform::Micros start = std::max(now, busy_until_);
  busy_until_ = start + work;
  platform::Micros slow = 0;
  bool twice = false;
  const FaultInjector::Fate fate = faults_.NextAnswer(&slow, &twice);
  // busy_until_ has already moved, so an answer that is dropped still costs its working time.
  if (fate == FaultInjector::Fate::kSilent || fate == FaultInjector::Fate::kDrop) return;
  if (envelope_.jitter_ms != 0) slow += platform::MsToUs(Draw(envelope_.jitter_ms + 1));

  Report report = {};
  std::uint8_t* payload = report + 1;
  std::uint8_t* header = payload + kAnswerShift;
  header[kMarkerOffset] = kMarker;
  PutLe16(header + kCmdOffset, answer_cmd);
  std::uint16_t params = answered;
  // Another command's code: the host must not take it for its own answer.
  if (fate == FaultInjector::Fate::kWrongHeader) params = answered == kRead ? kGetPid : kRead;
  // In place of this answer, the last answer to another command, as it was
  // sent then (its own echo and data), when the command that came before
  // was another one: this command's answer is lost and an old one comes
  // again. An answer naming this command's code is no longer one to
  // another command.
  const std::uint16_t code = GetLe16(cmd + kCmdOffset);
  // If any of these conditions fails, the ordinary answer goes out instead. The replay returns
  // early and leaves the stored answer in place.
  if (fate == FaultInjector::Fate::kOtherCommand && last_code_ != code && last_answer_code_ &&
      *last_answer_code_ != code) {
    io.QueueInput(last_answer_, busy_until_ - now + slow);
    return;
  }
  PutLe16(header + kParamsOffset, params);
  // Two spellings of one setting: the envelope's fill, and the config's
  // answer_header where the envelope leaves the echo.
  Envelope::HeaderFill fill = envelope_.header_fill;
  if (fill == Envelope::HeaderFill::kMixed) fill = static_cast<Envelope::HeaderFill>(Draw(4));
  // The config's setting counts only when the envelope's choice, fixed or drawn, is the echo.
  if (fill == Envelope::HeaderFill::kEcho) {
    if (config_.answer_header == AnswerHeader::kZeros) fill = Envelope::HeaderFill::kZero;
    if (config_.answer_header == AnswerHeader::kAddressAfterData) fill = Envelope::HeaderFill::kNextAddress;
  }
  switch (fill) {
    case Envelope::HeaderFill::kZero:
    case Envelope::HeaderFill::kMixed:
      break;
    case Envelope::HeaderFill::kNoise:
      for (std::size_t i = kDataLenOffset; i < kDataOffset; ++i) {
        noise_ = noise_ * 1664525u + 1013904223u;
        header[i] = static_cast<std::uint8_t>(noise_ >> 24);
      }
      break;
    case Envelope::HeaderFill::kEcho:
    case Envelope::HeaderFill::kNextAddress:
      if (config_.answer_header == AnswerHeader::kPattern) {
        std::fill(header + kDataLenOffset, header + kDataOffset, std::uint8_t{0xA5});
        break;
      }
      // Answers without data, such as those to writes, echo the length the host sent.
      PutLe16(header + kDataLenOffset, n != 0 ? static_cast<std::uint16_t>(n) : GetLe16(cmd + kDataLenOffset));
      PutLe16(header + kCrcOffset, GetLe16(cmd + kCrcOffset));
      PutLe32(header + kTotalLenOffset, GetLe32(cmd + kTotalLenOffset));
      PutLe32(header + kFlashAddrOffset, GetLe32(cmd + kFlashAddrOffset));
      // Points just past the block: 0x08014000 with length 0x20 becomes 0x08014020.
      if (fill == Envelope::HeaderFill::kNextAddress)
        PutLe32(header + kFlashAddrOffset, GetLe32(cmd + kFlashAddrOffset) + GetLe16(cmd + kDataLenOffset));
      break;
  }
  // Callers without data pass a null pointer, which memcpy must not be given.
  if (n != 0) std::memcpy(payload + kAnswerDataOffset, data, n);
  // Foreign: the marker where the 0 byte belongs, as if the header slipped.
  if (fate == FaultInjector::Fate::kForeign) payload[0] = kMarker;
  io.QueueInput(report, busy_until_ - now + slow);
  if (twice) io.QueueInput(report, busy_until_ - now + slow);
  // Keeps the report as sent, distortions included, for a later replay. Dropped answers never get
  // here.
  std::memcpy(last_answer_, report, sizeof report);
  last_answer_code_ = code;
}

void BootLoader::Chatter(DeviceIo& io) {
  // An answer-shaped report to no command (cmd_params 0).
  Report report = {};
  report[1 + kAnswerShift + kMarkerOffset] = kMarker;
  // These reports bypass Answer, so they neither wait for busy_until_ nor count as answers.
  for (const platform::Micros at : faults_.ChatterDue(io.Now())) io.QueueInput(report, at);
}

// --- Settings and state ---

void BootLoader::SetEraseMs(std::uint32_t ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  erase_ms_ = ms;
}
void BootLoader::SetProductId(std::uint32_t product_id) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.product_id = product_id;
}
void BootLoader::SetAnswerHeader(AnswerHeader fill) {
  std::lock_guard<std::mutex> lock(mutex_);
  config_.answer_header = fill;
}
// Stores bytes directly, without the AND of a real write, and leaves erased_ unchanged, so a later
// host write here is judged by the erases alone. Bytes outside the flash are skipped.
void BootLoader::SetFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::uint64_t at = static_cast<std::uint64_t>(address) + i;
    if (at >= layout_.flash_base && at < static_cast<std::uint64_t>(layout_.flash_base) + layout_.flash_size)
      flash_[static_cast<std::size_t>(at - layout_.flash_base)] = bytes[i];
  }
}
void BootLoader::SetVersionWord(std::uint32_t version_word) {
  std::vector<std::uint8_t> word(4);
  PutLe32(word.data(), version_word);
  // SetFlash locks mutex_ itself and std::mutex is not recursive, so this method must not hold the
  // lock.
  SetFlash(Layout().version_address, word);
}
FlashLayout BootLoader::Layout() const { return UnderLock(layout_); }
std::uint32_t BootLoader::ProductId() const { return UnderLock(config_.product_id); }
std::uint32_t BootLoader::EraseMs() const { return UnderLock(erase_ms_); }
std::vector<std::uint8_t> BootLoader::Flash(std::uint32_t address, std::uint32_t count) const {
  std::lock_guard<std::mutex> lock(mutex_);
  // Addresses outside the flash read as 0xFF, and the result always has count bytes. VersionWord
  // relies on that to decode four bytes even when the word lies outside the flash.
  std::vector<std::uint8_t> out(count, 0xFF);
  for (std::uint32_t i = 0; i < count; ++i) {
    const std::uint64_t at = static_cast<std::uint64_t>(address) + i;
    if (at >= layout_.flash_base && at < static_cast<std::uint64_t>(layout_.flash_base) + layout_.flash_size)
      out[i] = flash_[static_cast<std::size_t>(at - layout_.flash_base)];
  }
  return out;
}
std::uint32_t BootLoader::VersionWord() const {
  const std::vector<std::uint8_t> word = Flash(Layout().version_address, 4);
  return GetLe32(word.data());
}
// OnPlugged does not clear these logs, the counts or the finished flag, so they span re-plugs.
std::vector<FlashWrite> BootLoader::Writes() const { return UnderLock(writes_); }
std::vector<StrayWrite> BootLoader::StrayWrites() const { return UnderLock(strays_); }
std::vector<ProgramFault> BootLoader::ProgramFaults() const { return UnderLock(program_faults_); }
std::vector<EraseRange> BootLoader::Erases() const { return UnderLock(erases_); }
bool BootLoader::Finished() const { return UnderLock(finished_); }
BootCounts BootLoader::Counts() const { return UnderLock(counts_); }

}  // namespace sim
