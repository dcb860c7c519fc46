// Boot loader command transport: one command per output report, then reads
// until the answer to that command arrives or the operation's attempts are
// spent. Each operation keeps the send/read/sleep policy the boot loader has
// always been driven with; the erase waits give its flash time to finish.
#include "protocol/bootmode/boot_mode_update.h"

#include <algorithm>
#include <cstring>

#include "platform/trace.h"
#include "protocol/bootmode/boot_packet.h"
#include "protocol/crc16.h"

using bootmode::BootAnswer;
using bootmode::ClassifyBootAnswer;

namespace {

// Reads an answer is given, per operation.
constexpr int kQueryReads = 5;        // BootGetPID, BootReadFlash: read errors
constexpr int kQueryReadsInAll = 20;  // ... and reads of any kind
constexpr int kEraseReads = 3;        // BootEraseFlash
constexpr int kPollReads = 20;        // BootEraseFlashPoll, per command
constexpr int kPollSends = 3;         // BootEraseFlashPoll, commands in all
constexpr int kWriteReads = 20;       // BootWriteFlash

// An erase takes the boot loader about a second before it can answer.
constexpr std::uint32_t kEraseSettleMs = 1000;
constexpr std::uint32_t kEraseResendMs = 200;
constexpr std::uint32_t kPollIntervalMs = 500;

void TraceWrongHeader(const std::uint8_t* answer) {
  TRACE_DLG(L"-------------------------------------------header_ptr cmd 0x%x cmd_params 0x%x "
            L"----------------------------------- error\r\n",
            GetLe16(answer + bootmode::kAnsCmd), GetLe16(answer + bootmode::kAnsParams));
  DumpHex(answer, kReportPayloadSize);
}

}  // namespace

std::uint32_t BootModeUpdate::ReadAnswer() {
  return m_hid.ReadReport(m_recvBuffer, sizeof m_recvBuffer, m_readTimeout.load());
}

BootModeUpdate::Await BootModeUpdate::ReadUntil(platform::Micros until,
                                                const std::function<bool(std::uint32_t result)>& take) {
  while (clock_.Now() < until) {
    if (state_.StopRequested()) return Await::kStopped;
    const std::uint32_t result = ReadAnswer();
    if (take(result)) return Await::kTaken;
    if (result != platform::kReadOk && result != platform::kReadTimeout) return Await::kChannelFailed;
  }
  return Await::kTimeUp;
}

// BootGetPID and BootReadFlash: re-send after every read error, up to five
// reads in all; the answer's data goes to `out`.
BootModeUpdate::QueryResult BootModeUpdate::QueryCommand(std::uint8_t* out, std::uint32_t count,
                                                         std::uint32_t address, std::uint16_t cmd) {
  // Every read sent but the one whose answer is taken may still answer;
  // which one a taken answer belongs to cannot be told.
  // The data_len the command carries, which a loader echoing the address
  // after the data adds to the address.
  const std::uint32_t sent_count = std::min(count, BOOT_DATA_MAX);
  int sends = 0;
  platform::Micros last_send = 0;
  auto send = [&] {
    ++sends;
    last_send = clock_.Now();
    BootSendCommand(nullptr, count, address, /*total_len=*/count, cmd, /*cmd_params=*/0, false);
  };
  auto done = [&](QueryResult result) {
    if (cmd == BOOT_CMD_READ && (sends > 1 || result == QueryResult::kSilent)) unanswered_read_at_ = last_send;
    return result;
  };
  send();
  // Reads that bring another command's answer (late, repeated, or naming
  // an earlier command) leave this one's budget alone, up to a cap.
  int errors = 0;
  for (int reads = 0; errors < kQueryReads && reads < kQueryReadsInAll; ++reads) {
    if (state_.StopRequested()) return done(QueryResult::kSilent);
    const std::uint32_t result = ReadAnswer();
    switch (ClassifyBootAnswer(result, m_recvBuffer, cmd)) {
      case BootAnswer::kReadError:
        TRACE_DLG(L"recv() failed with error code 0x%x\n", result);
        ++errors;
        send();
        break;
      case BootAnswer::kAccepted:
        if (!echo_.Take(cmd, address, sent_count, m_recvBuffer)) break;  // another read's late answer
        std::memcpy(out, m_recvBuffer + bootmode::kAnsData, std::min(count, BOOT_DATA_MAX));
        return done(QueryResult::kAnswered);
      case BootAnswer::kWrongHeader:
        // A refusal will not turn into data by waiting: said at once, so
        // that a loader refusing reads costs no time-outs. Where the loader
        // echoes addresses, only a refusal naming this address counts.
        if (bootmode::IsRefusal(m_recvBuffer) &&
            (!echo_.Echoes(cmd) ||
             GetLe32(m_recvBuffer + bootmode::kAnsFlashAddr) == echo_.Expected(cmd, address, sent_count)))
          return done(QueryResult::kRefused);
        // A loader may refuse reads in the form of another command's
        // answer: that form, come late into a write's wait, is a read's.
        if (cmd == BOOT_CMD_READ && GetLe16(m_recvBuffer + bootmode::kAnsCmd) == 0 &&
            GetLe16(m_recvBuffer + bootmode::kAnsParams) < read_answer_forms_.size())
          read_answer_forms_[GetLe16(m_recvBuffer + bootmode::kAnsParams)] = true;
        break;  // not this command's answer; the command is not repeated
      case BootAnswer::kForeign:
        break;  // not this command's answer; the command is not repeated
    }
  }
  return done(QueryResult::kSilent);
}

void BootModeUpdate::NoteStrayAnswer(std::uint16_t awaited) {
  // An answer naming another of the host's commands (cmd 0) while a write
  // waits: late, repeated, or answering an earlier command again. The
  // loader's answers cannot all be placed by their code.
  if (GetLe16(m_recvBuffer + bootmode::kAnsCmd) != 0) return;  // a refusal
  switch (const std::uint16_t code = GetLe16(m_recvBuffer + bootmode::kAnsParams)) {
    case BOOT_CMD_WRITE_PLAIN: case BOOT_CMD_WRITE_IMAGE: case BOOT_CMD_ERASE: case BOOT_CMD_READ:
    case BOOT_CMD_FINISH: case BOOT_CMD_GET_PID:
      if (code == awaited) break;
      // The form this loader has answered reads in: a read's late answer,
      // never taken for a write.
      if (code != BOOT_CMD_WRITE_PLAIN && code != BOOT_CMD_WRITE_IMAGE && read_answer_forms_[code]) break;
      // A read's answer while a read of ours sent again may still answer:
      // that read's own late answer, which the re-send explains. It says
      // nothing of whose an answer taken for a write was.
      if (code == BOOT_CMD_READ && ReadMayStillAnswer()) break;
      stray_write_answers_ = true;
      break;
    default:
      break;
  }
}

int BootModeUpdate::DropStaleInput() {
  constexpr int kMaxDropped = 256;
  std::uint8_t stale[kReportPayloadSize];
  int dropped = 0;
  while (dropped < kMaxDropped && m_hid.ReadReport(stale, sizeof stale, 0) == platform::kReadOk) {
    ++dropped;
    // A write's answer waiting when the next command goes out, right after
    // a write: one write was answered twice, or late enough that another
    // write's wait may have taken it. Either way an answer taken for a
    // write may have been another's.
    if (IsWriteCode(last_sent_cmd_) && ClassifyBootAnswer(0, stale, BOOT_CMD_WRITE_IMAGE) == BootAnswer::kAccepted)
      stray_write_answers_ = true;
    if (IsWriteCode(last_sent_cmd_) && ClassifyBootAnswer(0, stale, BOOT_CMD_WRITE_PLAIN) == BootAnswer::kAccepted)
      stray_write_answers_ = true;
  }
  return dropped;
}

void DumpHex(const std::uint8_t* bytes, std::uint16_t count) {
  for (std::uint16_t i = 0; i < count; ++i) TRACE_DLG(L"%02X ", bytes[i]);
  TRACE_DLG(L"\n");
}

std::uint16_t BootModeUpdate::BootCrc16(const std::uint8_t* bytes, std::int32_t count) {
  return crc16::Modbus(bytes, count > 0 ? static_cast<std::size_t>(count) : 0);
}

void BootModeUpdate::BootSendCommand(const std::uint8_t* data, std::uint32_t count, std::uint32_t flash_addr,
                                     std::uint32_t total_len, std::uint16_t cmd, std::uint16_t cmd_params,
                                     bool withCrc) {
  std::uint8_t packet[bootmode::kPacketSize] = {};
  packet[bootmode::kCmdMarker] = bootmode::kMarker;
  count = std::min(count, BOOT_DATA_MAX);
  PutLe16(packet + bootmode::kCmdCode, cmd);
  PutLe16(packet + bootmode::kCmdParams, cmd_params);
  PutLe16(packet + bootmode::kCmdDataLen, static_cast<std::uint16_t>(count));
  PutLe32(packet + bootmode::kCmdTotalLen, total_len);
  PutLe32(packet + bootmode::kCmdFlashAddr, flash_addr);
  // Without data there is nothing to protect: the CRC of no bytes.
  const std::uint32_t crc_count = data ? count : 0;
  PutLe16(packet + bootmode::kCmdCrc, withCrc ? BootCrc16(data, static_cast<std::int32_t>(crc_count)) : 0);
  if (data) {
    std::memcpy(packet + bootmode::kCmdData, data, count);
  } else {
    count = 0;  // a read asks for data_len bytes but carries none
  }
  // Whatever is waiting now answers an earlier command (late, repeated or
  // unasked for): dropped, so that only an answer that follows this send
  // can be taken for it. The command's bytes stay as they are.
  if (const int dropped = DropStaleInput())
    TRACE_DLG(L"BootSendCommand cmd 0x%x: %d stale report(s) dropped\r\n", cmd, dropped);
  last_sent_cmd_ = cmd;
  // The write's result is not looked at: a lost command shows up as a
  // missing answer, which every caller handles.
  m_hid.WriteReport(packet, static_cast<std::uint8_t>(bootmode::kCmdData + count));
}

int BootModeUpdate::BootGetPID(std::uint8_t* out, std::uint32_t count) {
  TRACE_DLG(L"BootGetPID len 0x%x\r\n", count);
  return QueryCommand(out, count, /*address=*/0, BOOT_CMD_GET_PID) == QueryResult::kAnswered ? 1 : 0;
}

int BootModeUpdate::BootReadFlash(std::uint8_t* out, std::uint32_t count, std::uint32_t address) {
  return BootReadFlashQuery(out, count, address) == QueryResult::kAnswered ? 1 : 0;
}

BootModeUpdate::QueryResult BootModeUpdate::BootReadFlashQuery(std::uint8_t* out, std::uint32_t count,
                                                               std::uint32_t address) {
  TRACE_DLG(L"BootReadFlash address 0x%x len 0x%x\r\n", address, count);
  return QueryCommand(out, count, address, BOOT_CMD_READ);
}

int BootModeUpdate::BootEraseFlash(std::uint32_t address, std::uint32_t length) {
  int sends = 0;
  auto send = [&] {
    ++sends;
    BootSendCommand(nullptr, 0, address, length, BOOT_CMD_ERASE, 0, false);
  };
  // Each command sent again may have the loader erase once more, one erase
  // after the other, before it takes the first write: a write sent then is
  // answered after its wait, and programmed when it was taken for lost.
  // Once one erase is answered, the answers of the others are awaited, each
  // as long as the first one's was.
  auto answered = [&] {
    int outstanding = sends - 1;
    if (outstanding == 0) return 1;
    const platform::Micros until = clock_.Now() + platform::MsToUs(kEraseSettleMs) * outstanding;
    ReadUntil(until, [&](std::uint32_t result) {
      return ClassifyBootAnswer(result, m_recvBuffer, BOOT_CMD_ERASE) == BootAnswer::kAccepted && --outstanding == 0;
    });
    return 1;
  };
  send();
  clock_.SleepMs(kEraseSettleMs);
  for (int reads = 1; reads <= kEraseReads; ++reads) {
    if (state_.StopRequested()) return 0;
    if (ClassifyBootAnswer(ReadAnswer(), m_recvBuffer, BOOT_CMD_ERASE) == BootAnswer::kAccepted) return answered();
    // The read took something else (a late answer to an earlier command):
    // the erase's own answer may be waiting behind it, and the next command
    // would drop it as stale. Looked through first.
    while (m_hid.ReadReport(m_recvBuffer, sizeof m_recvBuffer, 0) == platform::kReadOk)
      if (ClassifyBootAnswer(0, m_recvBuffer, BOOT_CMD_ERASE) == BootAnswer::kAccepted) return answered();
    // Every failed read is followed by a fresh command, the last one too.
    send();
    clock_.SleepMs(kEraseResendMs);
  }
  // The last command's answer, or a slow one to an earlier command, is
  // still awaited as long as the first was: a lost answer and a loader
  // that answers an erase in more than the 200 ms between commands would
  // otherwise fail an erase that went through.
  const platform::Micros until = clock_.Now() + platform::MsToUs(kEraseSettleMs);
  return ReadUntil(until, [&](std::uint32_t result) {
           return ClassifyBootAnswer(result, m_recvBuffer, BOOT_CMD_ERASE) == BootAnswer::kAccepted;
         }) == Await::kTaken
             ? answered()
             : 0;
}

int BootModeUpdate::BootEraseFlashPoll(std::uint32_t address, std::uint32_t length) {
  // The command or its answer may be lost: once the polls of one command
  // are spent, the erase goes again (erasing twice does no harm).
  for (int sends = 0; sends < kPollSends; ++sends) {
    BootSendCommand(nullptr, 0, address, length, BOOT_CMD_ERASE, 0, false);
    clock_.SleepMs(kEraseSettleMs);
    for (int reads = 0; reads < kPollReads; ++reads) {
      if (state_.StopRequested()) return 0;
      if (ClassifyBootAnswer(ReadAnswer(), m_recvBuffer, BOOT_CMD_ERASE) == BootAnswer::kAccepted) return 1;
      clock_.SleepMs(kPollIntervalMs);
    }
  }
  return 0;
}

int BootModeUpdate::BootWriteFlash(const std::uint8_t* data, std::uint32_t address, std::uint32_t count,
                                   std::uint32_t total, bool imageForm) {
  const std::uint16_t cmd = imageForm ? BOOT_CMD_WRITE_IMAGE : BOOT_CMD_WRITE_PLAIN;
  TRACE_DLG(L"BootWriteFlash 0x%x len 0x%x\r\n", address, count);
  BootSendCommand(data, count, address, total, cmd, 0, IsAltLayoutPid(m_devicePid) != 0);
  write_passed_over_ = false;
  for (int reads = 0; reads < kWriteReads; ++reads) {
    if (state_.StopRequested()) return 0;
    switch (ClassifyBootAnswer(ReadAnswer(), m_recvBuffer, cmd)) {
      case BootAnswer::kAccepted:
        // Only this chunk's own answer counts it as written.
        if (!echo_.Take(cmd, address, std::min(count, BOOT_DATA_MAX), m_recvBuffer)) {
          TraceWrongHeader(m_recvBuffer);
          write_passed_over_ = true;
          break;
        }
        return 1;
      case BootAnswer::kWrongHeader:
        TraceWrongHeader(m_recvBuffer);
        NoteStrayAnswer(cmd);
        break;
      case BootAnswer::kReadError:
      case BootAnswer::kForeign:
        break;
    }
  }
  TRACE_DLG(L"-------------------------------------------BootWriteFlash 0x%x len 0x%x "
            L"----------------------------------- error\r\n",
            address, count);
  return 0;
}

int BootModeUpdate::BootFinish() {
  BootSendCommand(nullptr, 0, /*flash_addr=*/0, /*total_len=*/0, BOOT_CMD_FINISH, 0, false);
  switch (ClassifyBootAnswer(ReadAnswer(), m_recvBuffer, BOOT_CMD_FINISH)) {
    case BootAnswer::kAccepted:
      return 1;
    case BootAnswer::kWrongHeader:
      TraceWrongHeader(m_recvBuffer);
      return 0;
    case BootAnswer::kReadError:
    case BootAnswer::kForeign:
      break;
  }
  return 0;
}
