// Verify after write, as the terminal front end runs it: the boot loader's
// flash is read back before the closing command, the application-mode
// controller's version is asked again once it is back. A refused read-back
// is "not verified", never a failure; with verification off the traffic
// is the dialog's own.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/texts.h"
#include "app/updatedlg.h"
#include "platform/language.h"
#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "support/scripted_dialog_host.h"
#include "support/scripted_observer.h"
#include "emulator/virtual_clock.h"
#include "platform/utf.h"
#include "protocol/bootmode/boot_packet.h"
#include "protocol/update_session.h"
#include "support/test_files.h"

namespace {

using testing_support::RecordSpec;

constexpr std::uint32_t kImageLength = 200;
constexpr std::uint32_t kVersion = 140;
constexpr std::uint32_t kGenerousMs = 10 * 60 * 1000;

// Between the bus and a model: sees every report first and may take it
// over (return true, with *taken saying whether the write was taken) or
// let it through.
class Tap final : public sim::Device {
 public:
  using Hook = std::function<bool(sim::Report& report, sim::DeviceIo& io, bool* taken)>;
  Tap(std::shared_ptr<sim::Device> inner, Hook hook) : inner_(std::move(inner)), hook_(std::move(hook)) {}
  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    sim::Report copy;
    std::copy(std::begin(report), std::end(report), std::begin(copy));
    bool taken = true;
    if (hook_ && hook_(copy, io, &taken)) return taken;
    return inner_->OnOutputReport(copy, io);
  }
  void OnPlugged(sim::DeviceIo& io) override { inner_->OnPlugged(io); }

 private:
  std::shared_ptr<sim::Device> inner_;
  Hook hook_;
};

struct RunResult {
  UpdateOutcome outcome = UpdateOutcome::kNone;
  VerifyResult verify = VerifyResult::kNotRun;
  std::wstring failure;
  platform::Micros took = 0;
  std::vector<sim::WireRecord> wire;
  std::uint32_t confirmed = 0;
  // What the front end was told: the end's notices and whether the update
  // was reported a success.
  std::vector<UpdateObserver::Notice> notices;
  bool succeeded = false;
  sim::Screen screen;  // through the dialog only
};

// One update of the controller on the bus with `package`, verification on
// or off, as a front end without a dialog runs it.
RunResult Update(std::shared_ptr<sim::Device> device, std::uint16_t usb_pid, const std::wstring& package, bool verify,
                 std::uint32_t resume_from = 0) {
  sim::VirtualClock clock;
  platform::ClockParticipant participant(clock);
  sim::EmulatedBus bus(clock);
  testing_support::ScriptedObserver observer;
  testing_support::TraceCapture trace;
  bus.Plug(device, kMakerVendorId, usb_pid);
  observer.QueuePackage(package);

  UpdateSession session(bus, clock, observer);
  UpdateRequest request;
  request.policy.verify_after_write = verify;
  request.resume_from = resume_from;
  EXPECT_TRUE(session.Examine());
  const platform::Micros start = clock.Now();
  const UpdateResult result = session.Run(request);
  RunResult r;
  r.took = clock.Now() - start;
  r.outcome = result.outcome;
  r.verify = result.verify;
  r.failure = result.failure;
  r.wire = bus.WireLog();
  r.confirmed = result.confirmed_bytes;
  r.notices = observer.Notices();
  r.succeeded = observer.Succeeded() > 0;
  return r;
}

// The same through the dialog, for what the dialog shows.
RunResult UpdateThroughDialog(std::shared_ptr<sim::Device> device, std::uint16_t usb_pid, const std::wstring& package) {
  sim::VirtualClock clock;
  platform::ClockParticipant participant(clock);
  sim::EmulatedBus bus(clock);
  sim::ScriptedDialogHost host(clock);
  testing_support::TraceCapture trace;
  bus.Plug(device, kMakerVendorId, usb_pid);
  host.QueueFileAnswer(package);

  std::atomic<bool> ended{false};
  RunResult r;
  auto dlg = std::make_unique<CUpdateDlg>(platform::Services{&bus, &host, &clock});
  dlg->m_onUpdateEnded = [&](const UpdateResult& result) {
    r.outcome = result.outcome;
    r.verify = result.verify;
    r.failure = result.failure;
    ended.store(true);
    clock.NotifyAll();
  };
  std::thread ui = clock.Spawn([&] { dlg->DoModal(); });
  host.PostCommand(platform::kIdUpdateButton);
  EXPECT_TRUE(host.WaitFor([&](const sim::Screen&) { return ended.load(); }, kGenerousMs));
  r.screen = host.Snapshot();
  host.PostCommand(platform::kIdCancel);
  clock.Join(ui);
  if (dlg->m_hUpdateThread.joinable()) clock.Join(dlg->m_hUpdateThread);
  return r;
}

bool Told(const RunResult& r, UpdateObserver::Notice notice) {
  return std::find(r.notices.begin(), r.notices.end(), notice) != r.notices.end();
}

class VerifyTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetUiLanguageOverride([] { return platform::kLangEnUS; }); }
  void TearDown() override { platform::SetUiLanguageOverride(nullptr); }
  testing_support::TempDir dir_;
};

// --- Boot mode ---

std::uint16_t BootCmd(const sim::Report& r) { return GetLe16(r + 1 + bootmode::kCmdCode); }

TEST_F(VerifyTest, BootReadBack) {
  enum class Device { kHealthy, kCorruptsAByte, kRefusesImageReads };
  struct Case {
    const char* name;
    std::uint32_t product_id;
    Device device;
    bool verify;
    UpdateOutcome outcome;
    VerifyResult result;
    bool finished;  // the closing command went out
    std::uint32_t slow_ms = 0;  // every answer this much late
  };
  const Case cases[] = {
      {"healthy", 0x3100, Device::kHealthy, true, UpdateOutcome::kSucceeded, VerifyResult::kVerified, true},
      {"healthy, alternative layout", 0x6007, Device::kHealthy, true, UpdateOutcome::kSucceeded,
       VerifyResult::kVerified, true},
      // A read-back that contradicts what the loader acknowledged confirms
      // nothing and proves nothing against the loader (it may answer reads
      // of its image any way): not confirmed, and the closing command goes.
      {"corrupted byte", 0x3100, Device::kCorruptsAByte, true, UpdateOutcome::kUnconfirmed,
       VerifyResult::kNotVerified, true},
      {"corrupted byte, alternative layout", 0x6007, Device::kCorruptsAByte, true, UpdateOutcome::kUnconfirmed,
       VerifyResult::kNotVerified, true},
      {"image reads refused", 0x3100, Device::kRefusesImageReads, true, UpdateOutcome::kUnconfirmed,
       VerifyResult::kNotVerified, true},
      // Answers later than flashing's 10 ms read time-out: the writes wait
      // for them, and the read-back must not take one read's answer for
      // the next one's.
      {"healthy, answers 15 ms late", 0x3100, Device::kHealthy, true, UpdateOutcome::kSucceeded,
       VerifyResult::kVerified, true, 15},
      {"corrupted byte, answers 15 ms late", 0x3100, Device::kCorruptsAByte, true, UpdateOutcome::kUnconfirmed,
       VerifyResult::kNotVerified, true, 15},
      // The dialog: same traffic as ever, a corrupted byte goes unseen.
      {"verify off", 0x3100, Device::kCorruptsAByte, false, UpdateOutcome::kSucceeded, VerifyResult::kNotRun, true},
  };
  // Image byte 143 (chunk 3, byte 5) is the one the faulty device spoils.
  constexpr std::uint32_t kBadOffset = 3 * 46 + 5;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootLoaderConfig config;
    config.product_id = c.product_id;
    config.faults.slow_ms = c.slow_ms;
    auto loader = std::make_shared<sim::BootLoader>(config);
    const std::uint32_t base = loader->Layout().image_base;
    const std::wstring package = dir_.Write(
        "boot.dat", testing_support::PackageBytes({RecordSpec{.pid = c.product_id, .version = kVersion,
                                                              .address = base, .length = kImageLength}}));
    bool written = false;
    auto tap = std::make_shared<Tap>(loader, [&, c, base](sim::Report& r, sim::DeviceIo& io, bool*) {
      std::uint8_t* payload = r + 1;
      if (BootCmd(r) == BOOT_CMD_WRITE_IMAGE) {
        written = true;
        const std::uint32_t at = GetLe32(payload + bootmode::kCmdFlashAddr) - base;
        const std::uint32_t n = GetLe16(payload + bootmode::kCmdDataLen);
        if (c.device == Device::kCorruptsAByte && kBadOffset >= at && kBadOffset < at + n) {
          payload[bootmode::kCmdData + kBadOffset - at] ^= 0x10;
          // The loader checks what it was sent, not what it stored.
          PutLe16(payload + bootmode::kCmdCrc, sim::Crc16Modbus(payload + bootmode::kCmdData, n));
        }
      }
      if (c.device == Device::kRefusesImageReads && written && BootCmd(r) == BOOT_CMD_READ) {
        sim::Report answer = {};
        answer[1 + bootmode::kAnsMarker] = bootmode::kMarker;
        PutLe16(answer + 1 + bootmode::kAnsParams, sim::bootmsg::kRefused);
        io.QueueInput(answer);
        return true;
      }
      return false;
    });
    const RunResult r = Update(tap, kBootLoaderProductId, package, c.verify);
    EXPECT_EQ(r.outcome, c.outcome) << platform::ToUtf8(r.failure);
    EXPECT_EQ(r.verify, c.result);
    EXPECT_EQ(loader->Finished(), c.finished);
    if (c.device == Device::kCorruptsAByte && c.verify) {
      // The first address the read-back disagrees at is named.
      const std::wstring address = platform::Format(L"0x%08x", base + kBadOffset);
      EXPECT_NE(r.failure.find(address), std::wstring::npos) << platform::ToUtf8(r.failure);
    }
    if (!c.verify) {
      // Nothing is read once the first image byte has gone out.
      bool seen_write = false;
      int reads_after = 0;
      for (const sim::WireRecord& w : r.wire) {
        if (w.direction != platform::WireDirection::kOut) continue;
        const std::uint16_t cmd = GetLe16(w.bytes.data() + 1 + bootmode::kCmdCode);
        seen_write = seen_write || cmd == BOOT_CMD_WRITE_IMAGE;
        reads_after += seen_write && cmd == BOOT_CMD_READ;
      }
      EXPECT_EQ(reads_after, 0);
    }
  }
}

// Resume: a flash that stopped part-way continues after the bytes it had
// confirmed, once they read back as written; anything else (a difference,
// a refused read) erases and writes it all again.
TEST_F(VerifyTest, BootResume) {
  enum class Then { kIntact, kConfirmedByteChanged, kReadsRefused };
  const Then cases[] = {Then::kIntact, Then::kConfirmedByteChanged, Then::kReadsRefused};
  constexpr std::uint32_t kStopAt = 4 * 46;  // writes from here on are refused in the first run
  for (Then then : cases) {
    SCOPED_TRACE(static_cast<int>(then));
    sim::BootLoaderConfig config;
    config.product_id = 0x3100;
    auto loader = std::make_shared<sim::BootLoader>(config);
    const std::uint32_t base = loader->Layout().image_base;
    const RecordSpec record{.version = kVersion, .address = base, .length = kImageLength};
    const std::wstring package = dir_.Write("resume.dat", testing_support::PackageBytes({record}));

    bool refuse_writes = true;
    bool refuse_reads = false;
    std::uint32_t first_write = 0;
    auto tap = std::make_shared<Tap>(loader, [&](sim::Report& r, sim::DeviceIo& io, bool* taken) {
      const std::uint32_t address = GetLe32(r + 1 + bootmode::kCmdFlashAddr);
      if (BootCmd(r) == BOOT_CMD_WRITE_IMAGE) {
        if (first_write == 0) first_write = address;
        if (refuse_writes && address >= base + kStopAt) return !(*taken = false);
      }
      if (refuse_reads && BootCmd(r) == BOOT_CMD_READ && address >= base && address < base + kImageLength) {
        sim::Report answer = {};
        answer[1 + bootmode::kAnsMarker] = bootmode::kMarker;
        PutLe16(answer + 1 + bootmode::kAnsParams, sim::bootmsg::kRefused);
        io.QueueInput(answer);
        return true;
      }
      return false;
    });
    const RunResult first = Update(tap, kBootLoaderProductId, package, false);
    ASSERT_EQ(first.outcome, UpdateOutcome::kFailed);
    ASSERT_EQ(first.confirmed, kStopAt);
    const std::uint32_t erases = loader->Counts().erase;

    refuse_writes = false;
    first_write = 0;
    if (then == Then::kConfirmedByteChanged) loader->SetFlash(base + 50, {0x00});
    refuse_reads = then == Then::kReadsRefused;
    const RunResult second = Update(tap, kBootLoaderProductId, package, false, first.confirmed);
    EXPECT_EQ(second.outcome, UpdateOutcome::kSucceeded);
    EXPECT_EQ(second.confirmed, kImageLength);
    const bool resumed = then == Then::kIntact;
    EXPECT_EQ(loader->Counts().erase, erases + (resumed ? 0 : 1));
    EXPECT_EQ(first_write, base + (resumed ? kStopAt : 0));
    std::vector<std::uint8_t> expected = testing_support::ImageBytes(record);
    PutLe32(&expected[loader->Layout().version_address - base], kVersion);
    EXPECT_EQ(loader->Flash(base, kImageLength), expected);
    // The flash and its erased state survived the re-plug: resuming wrote
    // only bytes still erased, and nothing outside the erased area.
    EXPECT_TRUE(loader->StrayWrites().empty());
    EXPECT_TRUE(loader->ProgramFaults().empty());
  }
}

// The end writes a chunk again only where the loader's reads can be
// believed. A loader that answers some write twice (one answer dropped as
// stale) and loses one chunk's write, whose answer is another write's
// repeated answer, leaves that chunk erased behind an acknowledgement: a
// loader whose reads show its flash has it found and written at the end.
// Reads that show bytes that are neither written nor erased, or that show
// an acknowledged chunk erased once and written the next time, are not
// believed: nothing is written again and the flash stays unconfirmed,
// never an acknowledged chunk programmed twice.
TEST_F(VerifyTest, BootEndWritesAgainOnlyWhereReadsAreBelieved) {
  enum class Reads { kTrue, kZeroFillerOnce, kErasedOnceThenTrue };
  struct Case {
    const char* name;
    Reads reads;
    UpdateOutcome outcome;
    VerifyResult verify;
    bool holds;  // the lost chunk was written at the end
  };
  const Case cases[] = {
      {"reads show the flash", Reads::kTrue, UpdateOutcome::kSucceeded, VerifyResult::kVerified, true},
      {"a chunk read as 0x00 filler", Reads::kZeroFillerOnce, UpdateOutcome::kUnconfirmed, VerifyResult::kNotVerified,
       false},
      {"an acknowledged chunk read erased once", Reads::kErasedOnceThenTrue, UpdateOutcome::kUnconfirmed,
       VerifyResult::kNotVerified, false},
  };
  constexpr std::uint32_t kTwice = 2 * 46;  // this chunk's answer comes twice
  constexpr std::uint32_t kLost = 3 * 46;   // this chunk's first write is lost
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootLoaderConfig config;
    config.product_id = 0x3100;
    config.answer_header = sim::AnswerHeader::kZeros;  // no echo: answers cannot be placed
    auto loader = std::make_shared<sim::BootLoader>(config);
    const std::uint32_t base = loader->Layout().image_base;
    const RecordSpec record{.pid = 0x3100, .version = kVersion, .address = base, .length = kImageLength};
    const std::wstring package = dir_.Write("again.dat", testing_support::PackageBytes({record}));
    auto answer = [](sim::DeviceIo& io, std::uint16_t code, const std::uint8_t* data, std::size_t n) {
      sim::Report a = {};
      a[1 + bootmode::kAnsMarker] = bootmode::kMarker;
      PutLe16(a + 1 + bootmode::kAnsParams, code);
      if (data) std::copy(data, data + n, a + 1 + bootmode::kAnsData);
      io.QueueInput(a);
    };
    bool lost_once = false;
    bool word_written = false;
    int reads_of_twice = 0;
    auto tap = std::make_shared<Tap>(loader, [&](sim::Report& r, sim::DeviceIo& io, bool* taken) {
      const std::uint32_t at = GetLe32(r + 1 + bootmode::kCmdFlashAddr) - base;
      const std::uint16_t n = GetLe16(r + 1 + bootmode::kCmdDataLen);
      if (BootCmd(r) == BOOT_CMD_WRITE_PLAIN) word_written = true;
      if (BootCmd(r) == BOOT_CMD_WRITE_IMAGE && at == kTwice && !word_written) {
        loader->OnOutputReport(r, io);
        answer(io, BOOT_CMD_WRITE_IMAGE, nullptr, 0);  // the same answer again
        return true;
      }
      if (BootCmd(r) == BOOT_CMD_WRITE_IMAGE && at == kLost && !lost_once) {
        lost_once = true;
        answer(io, BOOT_CMD_WRITE_IMAGE, nullptr, 0);  // another write's answer, late
        *taken = true;  // sent, never seen by the loader
        return true;
      }
      if (BootCmd(r) != BOOT_CMD_READ || !word_written) return false;
      const std::uint8_t zeros[46] = {};
      std::uint8_t ones[46];
      std::fill_n(ones, 46, std::uint8_t{0xFF});
      if (c.reads == Reads::kZeroFillerOnce && at == 4 * 46) {
        answer(io, BOOT_CMD_READ, zeros, n);
        return true;
      }
      // The verify reads it once, the end's pass a second time.
      if (c.reads == Reads::kErasedOnceThenTrue && at == kTwice && ++reads_of_twice == 2) {
        answer(io, BOOT_CMD_READ, ones, n);
        return true;
      }
      return false;
    });
    const RunResult r = Update(tap, kBootLoaderProductId, package, true);
    ASSERT_TRUE(lost_once);
    EXPECT_EQ(r.outcome, c.outcome) << platform::ToUtf8(r.failure);
    EXPECT_EQ(r.verify, c.verify);
    EXPECT_TRUE(loader->ProgramFaults().empty()) << "an acknowledged chunk programmed twice";
    EXPECT_TRUE(loader->StrayWrites().empty());
    std::vector<std::uint8_t> expected = testing_support::ImageBytes(record);
    PutLe32(&expected[loader->Layout().version_address - base], kVersion);
    EXPECT_EQ(loader->Flash(base, kImageLength) == expected, c.holds);
  }
}

// --- Application mode ---

bool IsAppCommand(const sim::Report& r, std::uint8_t command) {
  const std::uint8_t* msg = r + 2;  // report id, length byte
  return msg[0] == 0 && msg[1] == FIRMWARE_PACKET && msg[sim::appmsg::kBodyOffset] == command;
}

TEST_F(VerifyTest, ApplicationModeVersionAfterRestart) {
  enum class Device { kHealthy, kKeepsOldVersion, kReportsAThirdVersion, kNeverComesBack };
  struct Case {
    const char* name;
    Device device;
    bool verify;
    UpdateOutcome outcome;
    VerifyResult result;
  };
  // The old version until the end of the wait, no controller at all, or a
  // version that is neither the old nor the new one (the version reported
  // after the end is tied to nothing) confirms nothing and proves nothing
  // wrong either: unconfirmed.
  const Case cases[] = {
      {"healthy", Device::kHealthy, true, UpdateOutcome::kSucceeded, VerifyResult::kVerified},
      {"keeps its old version", Device::kKeepsOldVersion, true, UpdateOutcome::kUnconfirmed,
       VerifyResult::kNotVerified},
      {"reports a third version", Device::kReportsAThirdVersion, true, UpdateOutcome::kUnconfirmed,
       VerifyResult::kNotVerified},
      {"never comes back", Device::kNeverComesBack, true, UpdateOutcome::kUnconfirmed, VerifyResult::kNotVerified},
      {"verify off", Device::kKeepsOldVersion, false, UpdateOutcome::kSucceeded, VerifyResult::kNotRun},
  };
  const std::wstring package =
      dir_.Write("app.dat", testing_support::PackageBytes({RecordSpec{.version = kVersion, .length = kImageLength}}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto updater = std::make_shared<sim::AppUpdater>();
    bool ended = false;
    auto tap = std::make_shared<Tap>(updater, [&, c](sim::Report& r, sim::DeviceIo& io, bool*) {
      if (!IsAppCommand(r, SET_FIRMWARE_END)) return false;
      ended = true;
      updater->OnOutputReport(r, io);
      if (c.device == Device::kNeverComesBack) io.RequestUnplug();
      return true;
    });
    // What the device reports after the end.
    auto after_end = std::make_shared<Tap>(tap, [&, c](sim::Report& r, sim::DeviceIo&, bool*) {
      if (ended && IsAppCommand(r, GET_FIRMWARE_VERSION)) {
        if (c.device == Device::kKeepsOldVersion) updater->SetFirmwareVersion(137);
        if (c.device == Device::kReportsAThirdVersion) updater->SetFirmwareVersion(0x77);
      }
      return false;
    });
    const RunResult r = Update(after_end, kUpdaterProductId, package, c.verify);
    EXPECT_EQ(r.outcome, c.outcome) << platform::ToUtf8(r.failure);
    EXPECT_EQ(r.verify, c.result);
    EXPECT_EQ(r.succeeded, c.outcome != UpdateOutcome::kFailed);
    if (c.outcome == UpdateOutcome::kUnconfirmed) {
      EXPECT_TRUE(Told(r, UpdateObserver::Notice::kSentNotConfirmed));
      EXPECT_FALSE(Told(r, UpdateObserver::Notice::kUpgraded));
      EXPECT_LE(r.took, platform::MsToUs(kAppVerifyWaitMs + 1000)) << "the wait for the controller is bounded";
      EXPECT_GE(r.took, platform::MsToUs(kAppVerifyWaitMs)) << "the new version is waited for to the end";
    }
    if (c.result == VerifyResult::kMismatch) {
      EXPECT_NE(r.failure.find(L"0x77"), std::wstring::npos) << platform::ToUtf8(r.failure);
    }
    if (!c.verify) {
      int asks_after_end = 0;
      bool end_seen = false;
      for (const sim::WireRecord& w : r.wire) {
        if (w.direction != platform::WireDirection::kOut) continue;
        sim::Report rep;
        std::copy(w.bytes.begin(), w.bytes.end(), std::begin(rep));
        end_seen = end_seen || IsAppCommand(rep, SET_FIRMWARE_END);
        asks_after_end += end_seen && IsAppCommand(rep, GET_FIRMWARE_VERSION);
      }
      EXPECT_EQ(asks_after_end, 0);
    }
  }
}

}  // namespace

namespace {

// What the user of the dialog is told at the end of an application-mode
// update, in each language: "upgraded" only when the controller reported the
// new version and it is higher, "updated" for a confirmed downgrade or
// re-flash, and a box of its own when the controller did not confirm. The
// label and the button end as after a success in every case but a failure.
TEST_F(VerifyTest, ApplicationModeEndsAsTheDialogShowsThem) {
  struct Case {
    const char* name;
    sim::AppUpdaterConfig config;
    std::uint32_t package_version;
    std::uint16_t lang;
    UpdateOutcome outcome;
    const wchar_t* box;
    const wchar_t* label;
  };
  auto updater = [](std::uint32_t version, std::uint32_t old_ms, bool until_replug, bool no_version) {
    sim::AppUpdaterConfig c;
    c.firmware_version = version;
    c.old_version_after_end_ms = old_ms;
    c.old_version_until_replug = until_replug;
    c.no_version_after_end = no_version;
    return c;
  };
  const wchar_t* const unconfirmed_en =
      L"The firmware was sent, but the controller did not confirm it.\r\n"
      L"Unplug the controller and plug it in again to check its version.\n";
  const wchar_t* const unconfirmed_zh = L"固件已发送，但手柄没有确认收到。\r\n请拔下手柄再重新插入，以检查固件版本。\n";
  const Case cases[] = {
      {"old version for 1.5 s after the end", updater(137, 1500, false, false), 140, platform::kLangEnUS,
       UpdateOutcome::kSucceeded, L"\n Firmware upgraded! \n", L"Firmware upgraded!"},
      {"old version until re-plugged", updater(137, 0, true, false), 140, platform::kLangEnUS,
       UpdateOutcome::kUnconfirmed, unconfirmed_en, L"Sent, not confirmed"},
      {"no version answer after the end", updater(137, 0, false, true), 140, platform::kLangEnUS,
       UpdateOutcome::kUnconfirmed, unconfirmed_en, L"Sent, not confirmed"},
      {"old version until re-plugged, Chinese", updater(137, 0, true, false), 140, platform::kLangZhCN,
       UpdateOutcome::kUnconfirmed, unconfirmed_zh, L"已发送，未确认"},
      {"confirmed downgrade", updater(150, 0, false, false), 140, platform::kLangEnUS, UpdateOutcome::kSucceeded,
       L"\n Firmware updated! \n", L"Firmware updated!"},
      {"confirmed re-flash", updater(140, 0, false, false), 140, platform::kLangEnUS, UpdateOutcome::kSucceeded,
       L"\n Firmware updated! \n", L"Firmware updated!"},
      {"a beta to its release is an upgrade", updater(0x2008C, 0, false, false), 140, platform::kLangEnUS,
       UpdateOutcome::kSucceeded, L"\n Firmware upgraded! \n", L"Firmware upgraded!"},
      {"upgrade, Chinese", updater(137, 0, false, false), 140, platform::kLangZhCN, UpdateOutcome::kSucceeded,
       L"\n 升级成功。 \n", L"升级成功。"},
      {"confirmed downgrade, Chinese", updater(150, 0, false, false), 140, platform::kLangZhCN,
       UpdateOutcome::kSucceeded, L"\n 更新成功。 \n", L"更新成功。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::SetUiLanguageOverride([lang = c.lang] { return lang; });
    const std::wstring package = dir_.Write(
        "app.dat", testing_support::PackageBytes({RecordSpec{.version = c.package_version, .length = kImageLength}}));
    auto device = std::make_shared<sim::AppUpdater>(c.config);
    const RunResult r = UpdateThroughDialog(device, kUpdaterProductId, package);
    EXPECT_EQ(r.outcome, c.outcome) << platform::ToUtf8(r.failure);
    EXPECT_EQ(r.verify, c.outcome == UpdateOutcome::kSucceeded ? VerifyResult::kVerified : VerifyResult::kNotVerified);
    const RecordSpec record{.version = c.package_version, .length = kImageLength};
    EXPECT_EQ(testing_support::Hex(device->CommittedImage()), testing_support::Hex(testing_support::ImageBytes(record)))
        << "the image went out whole in every case";
    ASSERT_FALSE(r.screen.message_boxes.empty());
    EXPECT_EQ(r.screen.message_boxes.back().text, c.box);
    // The upgrade's words in no other case, in no box.
    if (std::wstring(c.box).find(LookupText(kTextUpgraded)) == std::wstring::npos) {
      for (const sim::MessageBoxRecord& b : r.screen.message_boxes)
        EXPECT_EQ(b.text.find(LookupText(kTextUpgraded)), std::wstring::npos) << platform::ToUtf8(b.text);
    }
    const sim::ControlState& label = r.screen.controls.at(platform::kIdSuccessLabel);
    EXPECT_TRUE(label.visible);
    EXPECT_EQ(label.text, c.label);
    EXPECT_TRUE(r.screen.controls.at(platform::kIdUpdateButton).enabled) << "the controller is still there";
    EXPECT_EQ(r.screen.controls.at(platform::kIdProgress).pos, 0);
  }
}

}  // namespace
