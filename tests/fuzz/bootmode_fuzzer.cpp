// The boot loader operations against a device whose every answer comes from
// the fuzzer: nothing, a raw report, an answer with a good header for the
// command just sent, or both, each after a delay of 0 to 31 ms (the read
// time-out is 10 or 200 ms). A sequence of operations runs on one session.
//
// What must hold whatever the device sends: each command is built as the
// operation was asked (marker, code, lengths, address, data, CRC where the
// product needs one); each operation sends and waits no more than its
// policy allows; an operation reports success only when an answer it can
// accept was there to read; the probe picks one of the known address sets.
//
// Input: per operation, a selector byte and its arguments; per command the
// device receives, a control byte and the bytes of its answers.
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz_support.h"
#include "platform/language.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "protocol/update_session.h"
#include "protocol/bootmode/boot_packet.h"

namespace {

constexpr int kMaxOps = 12;
constexpr platform::Micros kMaxDelayMs = 31;

// What the operation under way is expected to send.
struct Expect {
  std::uint16_t cmd = 0;
  std::uint32_t data_len = 0;   // as the header carries it
  std::uint32_t total_len = 0;
  std::uint32_t flash_addr = 0;
  const std::uint8_t* data = nullptr;  // the bytes a write carries (data_len of them)
  bool crc = false;
  bool any = false;  // the probe: several commands, checked for form only
};

class FuzzedLoader final : public sim::Device {
 public:
  void Start(fuzz::Input* in, const Expect& expect) {
    in_ = in;
    expect_ = expect;
    sends_ = 0;
  }
  // Between operations (and during the session's own probe) the commands are
  // checked for form only.
  void Stop() {
    in_ = nullptr;
    expect_ = Expect{};
    expect_.any = true;
  }
  int Sends() const { return sends_; }
  // Answers with a header that the host may accept for `cmd`, queued so far.
  std::uint64_t GoodAnswers(std::uint16_t cmd) const { return good_[cmd & 0xFF]; }

  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    ++sends_;
    const std::uint8_t* p = report + 1;
    FUZZ_CHECK(report[0] == 0, "report id %u", report[0]);
    FUZZ_CHECK(p[bootmode::kCmdMarker] == bootmode::kMarker, "marker %u", p[bootmode::kCmdMarker]);
    const std::uint16_t cmd = GetLe16(p + bootmode::kCmdCode);
    const std::uint16_t data_len = GetLe16(p + bootmode::kCmdDataLen);
    const std::uint16_t crc = GetLe16(p + bootmode::kCmdCrc);
    FUZZ_CHECK(GetLe16(p + bootmode::kCmdParams) == 0, "cmd_params in a command");
    FUZZ_CHECK(data_len <= BOOT_DATA_MAX, "data_len %u", data_len);
    if (expect_.any) {
      FUZZ_CHECK(cmd == BOOT_CMD_GET_PID || cmd == BOOT_CMD_READ, "probe sent command %u", cmd);
    } else {
      FUZZ_CHECK(cmd == expect_.cmd, "command %u, expected %u", cmd, expect_.cmd);
      FUZZ_CHECK(data_len == expect_.data_len, "data_len %u, expected %u", data_len, expect_.data_len);
      FUZZ_CHECK(GetLe32(p + bootmode::kCmdTotalLen) == expect_.total_len, "total_len");
      FUZZ_CHECK(GetLe32(p + bootmode::kCmdFlashAddr) == expect_.flash_addr, "flash_addr");
      if (expect_.data) {
        FUZZ_CHECK(std::memcmp(p + bootmode::kCmdData, expect_.data, data_len) == 0, "data bytes differ");
        const std::uint16_t want = expect_.crc ? sim::Crc16Modbus(expect_.data, data_len) : 0;
        FUZZ_CHECK(crc == want, "crc 0x%04x, expected 0x%04x", crc, want);
      } else {
        FUZZ_CHECK(crc == 0, "crc 0x%04x on a command without data", crc);
      }
    }
    if (!in_) return true;

    const std::uint8_t control = in_->Byte();
    const platform::Micros delay = platform::MsToUs((control >> 2) % (kMaxDelayMs + 1));
    if (control & 1) Queue(in_->PaddedBytes(64), delay, io);
    if (control & 2) {
      std::vector<std::uint8_t> answer(64, 0);
      answer[bootmode::kAnsMarker] = bootmode::kMarker;
      PutLe16(answer.data() + bootmode::kAnsParams, cmd);
      const std::vector<std::uint8_t> rest = in_->PaddedBytes(64 - bootmode::kAnsData);
      std::memcpy(answer.data() + bootmode::kAnsData, rest.data(), rest.size());
      Queue(answer, delay, io);
    }
    return true;
  }

 private:
  void Queue(const std::vector<std::uint8_t>& payload, platform::Micros delay, sim::DeviceIo& io) {
    if (payload[bootmode::kAnsZero] == 0 && payload[bootmode::kAnsMarker] == bootmode::kMarker &&
        GetLe16(payload.data() + bootmode::kAnsCmd) == 0)
      ++good_[GetLe16(payload.data() + bootmode::kAnsParams) & 0xFF];
    sim::Report report = {};
    std::memcpy(report + 1, payload.data(), 64);
    io.QueueInput(report, delay);
  }

  fuzz::Input* in_ = nullptr;
  Expect expect_{.any = true};
  int sends_ = 0;
  std::uint64_t good_[256] = {};
};

struct Rig {
  Rig() : participant(clock), bus(clock) {
    platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
    platform::SetTraceSink(&trace);
    device = std::make_shared<FuzzedLoader>();
    bus.Plug(device, kMakerVendorId, kBootLoaderProductId);
    session = std::make_unique<UpdateSession>(bus, clock, answers);
    session->Examine();  // probe of a loader that says nothing
  }

  // Lets every late answer of the last run arrive and reads it away.
  void Drain() {
    clock.SleepMs(kMaxDelayMs + 1);
    std::uint8_t report[kReportPayloadSize];
    while (session->m_hid.ReadReport(report, sizeof report, 0) == 0) {
    }
    bus.ClearWireLog();  // it would grow for ever over millions of runs
  }

  sim::VirtualClock clock;
  platform::ClockParticipant participant;
  sim::EmulatedBus bus;
  fuzz::InlineObserver answers;
  fuzz::DiscardTrace trace;
  std::shared_ptr<FuzzedLoader> device;
  std::unique_ptr<UpdateSession> session;
  // Operations that reported success, by command; each took one good answer.
  std::uint64_t accepted[256] = {};
};

bool KnownAddressSet(std::uint32_t image_base, std::uint32_t version_address) {
  for (const bootmode::AddressSet& s :
       {bootmode::kAddressesDefault, bootmode::kAddresses3009, bootmode::kAddressesAltLayout})
    if (s.image_base == image_base && s.version_address == version_address) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  UpdateSession& session = *rig.session;
  rig.Drain();
  fuzz::Input in(data, size);
  std::uint32_t timeout_ms = kReadTimeoutTransferMs;
  session.Boot().UseReadTimeout(timeout_ms);

  for (int op = 0; op < kMaxOps && in.Remaining() > 0; ++op) {
    const std::uint8_t which = in.Byte() % 8;
    Expect e;
    int max_sends = 1;
    platform::Micros max_ms = 0;
    int result = 0;
    std::vector<std::uint8_t> buffer;
    const platform::Micros start = rig.clock.Now();
    switch (which) {
      case 0: {
        e.any = true;
        rig.device->Start(&in, e);
        session.Boot().BootProbe();
        max_sends = 12;
        // Two queries of up to twenty reads each.
        max_ms = 40 * timeout_ms;
        FUZZ_CHECK(KnownAddressSet(session.Boot().ImageBase(), session.Boot().VersionAddress()),
                   "address set 0x%x/0x%x", session.Boot().ImageBase(), session.Boot().VersionAddress());
        break;
      }
      case 1:
      case 2: {
        const std::uint32_t count = in.Byte() % 64;
        const std::uint32_t address = which == 2 ? in.U32() : 0;
        e.cmd = which == 1 ? BOOT_CMD_GET_PID : BOOT_CMD_READ;
        e.data_len = count < BOOT_DATA_MAX ? count : BOOT_DATA_MAX;
        e.total_len = count;
        e.flash_addr = address;
        // Exactly as large as asked, so that a longer copy is caught (and
        // never null: callers always pass a buffer).
        const std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[count]);
        rig.device->Start(&in, e);
        result = which == 1 ? session.Boot().BootGetPID(out.get(), count)
                            : session.Boot().BootReadFlash(out.get(), count, address);
        max_sends = 6;
        // Five time-outs, and reads of other commands' answers: twenty in all.
        max_ms = 20 * timeout_ms;
        break;
      }
      case 3:
      case 4: {
        e.cmd = BOOT_CMD_ERASE;
        e.flash_addr = in.U32();
        e.total_len = in.U32();
        rig.device->Start(&in, e);
        if (which == 3) {
          result = session.Boot().BootEraseFlash(e.flash_addr, e.total_len);
          max_sends = 4;
          // Then the last command's answer awaited as long as the first's,
          // and once one is answered, the answers of the (up to three)
          // other commands sent, each as long again.
          max_ms = 1000 + 3 * (timeout_ms + 200) + 1000 + timeout_ms + 3 * 1000 + timeout_ms;
        } else {
          result = session.Boot().BootEraseFlashPoll(e.flash_addr, e.total_len);
          // Up to three erase commands, each with its settle time and 20 polls.
          max_sends = 3;
          max_ms = 3 * (1000 + 20 * (timeout_ms + 500));
        }
        break;
      }
      case 5: {
        const std::uint32_t count = in.Byte() % 64;
        buffer = in.PaddedBytes(count);
        buffer.reserve(1);  // a write of nothing still passes a buffer
        const bool image_form = in.Bool();
        e.cmd = image_form ? BOOT_CMD_WRITE_IMAGE : BOOT_CMD_WRITE_PLAIN;
        e.flash_addr = in.U32();
        e.total_len = in.U32();
        e.data_len = count < BOOT_DATA_MAX ? count : BOOT_DATA_MAX;
        e.data = buffer.data();
        e.crc = IsAltLayoutPid(session.Boot().DevicePid()) != 0;
        rig.device->Start(&in, e);
        result = session.Boot().BootWriteFlash(buffer.data(), e.flash_addr, count, e.total_len, image_form);
        max_ms = 20 * timeout_ms;
        break;
      }
      case 6:
        e.cmd = BOOT_CMD_FINISH;
        rig.device->Start(&in, e);
        result = session.Boot().BootFinish();
        max_ms = timeout_ms;
        break;
      default: {
        const std::uint8_t pick = in.Byte();
        const std::uint32_t pids[] = {0x3009, 0x6007, 0x3010, in.U32()};
        session.Boot().TakeProduct(pids[pick & 3]);
        timeout_ms = (pick & 4) ? kReadTimeoutOpenMs : kReadTimeoutTransferMs;
        session.Boot().UseReadTimeout(timeout_ms);
        continue;
      }
    }
    rig.device->Stop();
    const int sends = rig.device->Sends();
    const platform::Micros took = rig.clock.Now() - start;
    FUZZ_CHECK(result == 0 || result == 1, "operation %u gave %d", which, result);
    FUZZ_CHECK(sends <= max_sends, "operation %u sent %d commands, at most %d", which, sends, max_sends);
    FUZZ_CHECK(took <= platform::MsToUs(max_ms), "operation %u took %llu us, at most %llu ms", which,
               static_cast<unsigned long long>(took), static_cast<unsigned long long>(max_ms));
    if (result == 1) {
      const std::uint64_t taken = ++rig.accepted[e.cmd & 0xFF];
      FUZZ_CHECK(taken <= rig.device->GoodAnswers(e.cmd),
                 "operation %u succeeded %llu times with %llu good answers ever sent", which,
                 static_cast<unsigned long long>(taken),
                 static_cast<unsigned long long>(rig.device->GoodAnswers(e.cmd)));
    }
  }
  return 0;
}
