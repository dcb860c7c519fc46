// Boot-mode probe and flashing end to end: an update session with a
// scripted observer, the emulated boot loader on the emulated bus, all on
// the virtual clock (closing the dialog mid-flash: the dialog on the
// scripted host).
// What the device ends up holding is read back from its flash model.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/updatedlg.h"
#include "firmware/select_firmware.h"
#include "hid/hid.h"
#include "protocol/update_session.h"
#include "platform/language.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "support/scripted_dialog_host.h"
#include "support/scripted_observer.h"
#include "emulator/virtual_clock.h"
#include "platform/utf.h"
#include "protocol/bootmode/boot_mode_update.h"
#include "protocol/bootmode/boot_packet.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::Hex;
using testing_support::RecordSpec;


// Sits between the bus and the emulated boot loader so a test can take over
// chosen commands: swallow them (a device that stops answering) or answer
// with a run of refusals.
class Interposer final : public sim::Device {
 public:
  enum class Action { kForward, kSwallow, kTwentyRefusals };
  // Called under the clock's lock: must not wait.
  using Filter = std::function<Action(std::uint16_t cmd, std::uint32_t address)>;

  explicit Interposer(std::shared_ptr<sim::BootLoader> inner) : inner_(std::move(inner)) {}

  void SetFilter(Filter filter) {
    std::lock_guard<std::mutex> lock(mutex_);
    filter_ = std::move(filter);
  }

  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    const std::uint16_t cmd = GetLe16(report + 1 + bootmode::kCmdCode);
    const std::uint32_t address = GetLe32(report + 1 + bootmode::kCmdFlashAddr);
    Action action = Action::kForward;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (filter_) action = filter_(cmd, address);
    }
    switch (action) {
      case Action::kForward:
        return inner_->OnOutputReport(report, io);
      case Action::kSwallow:
        return true;
      case Action::kTwentyRefusals: {
        sim::Report answer = {};
        answer[1 + bootmode::kAnsMarker] = bootmode::kMarker;
        PutLe16(answer + 1 + bootmode::kAnsParams, sim::bootmsg::kRefused);
        for (int i = 0; i < 20; ++i) io.QueueInput(answer);
        return true;
      }
    }
    return true;
  }
  void OnPlugged(sim::DeviceIo& io) override { inner_->OnPlugged(io); }

 private:
  std::shared_ptr<sim::BootLoader> inner_;
  std::mutex mutex_;
  Filter filter_;
};

class BootFlashingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  }
  void TearDown() override {
    session_.reset();
    platform::SetUiLanguageOverride({});
  }

  // A new session, observer and boot loader, for the next case of a table.
  void Fresh() {
    session_.reset();
    observer_ = std::make_unique<testing_support::ScriptedObserver>();
    if (!path_.empty()) bus_.Unplug(path_);
    path_.clear();
    trace_.Clear();
  }

  void PlugLoader(std::uint32_t product_id, std::uint32_t version_word = 137) {
    sim::BootLoaderConfig config;
    config.product_id = product_id;
    config.version_word = version_word;
    PlugLoader(config);
  }
  void PlugLoader(const sim::BootLoaderConfig& config) {
    loader_ = std::make_shared<sim::BootLoader>(config);
    device_ = std::make_shared<Interposer>(loader_);
    path_ = bus_.Plug(device_, kMakerVendorId, kBootLoaderProductId);
  }

  std::wstring Package(const std::vector<RecordSpec>& records) {
    return dir_.Write("firmware.dat", testing_support::PackageBytes(records));
  }

  // The session examines the controller, as a front end does when it
  // finds one.
  void ProbeOnly() {
    session_ = std::make_unique<UpdateSession>(bus_, clock_, *observer_);
    session_->Examine();
  }

  // One update with `package` chosen, after the examination.
  UpdateOutcome Update(const std::wstring& package) {
    observer_->QueuePackage(package);
    ProbeOnly();
    return RunUpdate();
  }
  UpdateOutcome RunUpdate() {
    result_ = session_->Run();
    idle_at_end_ = session_->State().Idle();
    return result_.outcome;
  }

  std::vector<sim::FlashWrite> WritesOf(std::uint16_t cmd) {
    std::vector<sim::FlashWrite> out;
    for (const sim::FlashWrite& w : loader_->Writes())
      if (w.cmd == cmd) out.push_back(w);
    return out;
  }

  // The end's notices, after the one confirmation of 1.37 to 1.40.
  std::vector<UpdateObserver::Notice> EndNotices() {
    const auto asked = observer_->Confirmations();
    EXPECT_EQ(asked.size(), 1u);
    if (!asked.empty()) {
      EXPECT_EQ(asked[0].package_version, 140u);
      EXPECT_EQ(asked[0].device_version, 137u);
    }
    return observer_->Notices();
  }

  // The image went out in chunks of at most 46 bytes, each to the next
  // address from `image_base`, none past the image, with erased bytes
  // (0xFF) where the version word lies inside it; the flash holds the image
  // with the version word, nothing was written outside the erased area and
  // no byte was programmed twice.
  void ExpectFlashed(const RecordSpec& record, std::uint32_t image_base, std::uint32_t version_address) {
    const Bytes image = testing_support::ImageWithVersionWord(record, image_base, version_address, 0xFFFFFFFF);
    const std::uint32_t length = static_cast<std::uint32_t>(image.size());
    std::uint32_t at = 0;
    for (const sim::FlashWrite& w : WritesOf(BOOT_CMD_WRITE_IMAGE)) {
      const std::uint32_t expected = std::min<std::uint32_t>(46, length - at);
      ASSERT_LE(at + w.data.size(), length) << "chunk at 0x" << std::hex << w.address << " runs past the image";
      EXPECT_EQ(w.address, image_base + at);
      EXPECT_EQ(w.data.size(), expected);
      EXPECT_EQ(Hex(w.data), Hex(image.data() + at, w.data.size())) << "chunk at offset " << at;
      at += static_cast<std::uint32_t>(w.data.size());
    }
    EXPECT_EQ(at, length);

    const Bytes expected = testing_support::ImageWithVersionWord(record, image_base, version_address, record.version);
    EXPECT_EQ(Hex(loader_->Flash(image_base, length)), Hex(expected));
    EXPECT_TRUE(loader_->ProgramFaults().empty());
    EXPECT_EQ(Hex(loader_->Flash(image_base + length, 46)), Hex(Bytes(46, 0xFF)));
    EXPECT_EQ(loader_->VersionWord(), record.version);
    EXPECT_TRUE(loader_->StrayWrites().empty());
    EXPECT_EQ(loader_->Counts().refused, 0u);
  }

  sim::VirtualClock clock_;
  platform::ClockParticipant participant_{clock_};
  sim::EmulatedBus bus_{clock_};
  std::unique_ptr<testing_support::ScriptedObserver> observer_ = std::make_unique<testing_support::ScriptedObserver>();
  testing_support::TraceCapture trace_;
  testing_support::TempDir dir_;
  std::shared_ptr<sim::BootLoader> loader_;
  std::shared_ptr<Interposer> device_;
  std::wstring path_;
  UpdateResult result_;
  int idle_at_end_ = -1;  // the session's m_bIdle when the update ended
  std::unique_ptr<UpdateSession> session_;
};

TEST_F(BootFlashingTest, ProbeChoosesTheAddressSetByProductId) {
  struct Case {
    std::uint32_t pid;
    std::uint32_t image_base;
    std::uint32_t version_address;
  } cases[] = {
      {0x3009, 0x08003400, 0x08003434},
      {0x6007, 0x01018000, 0x01017040},
      {0x3010, 0x01018000, 0x01017040},
      {0x1234, 0x08014000, 0x08014034},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pid 0x" << std::hex << c.pid);
    Fresh();
    PlugLoader(c.pid, /*version_word=*/0x0002008C);  // 1.40 beta 2
    ProbeOnly();

    EXPECT_EQ(session_->Boot().DevicePid(), c.pid);
    EXPECT_EQ(session_->Boot().ImageBase(), c.image_base);
    EXPECT_EQ(session_->Boot().VersionAddress(), c.version_address);
    EXPECT_EQ(session_->DeviceVersion(), 0x0002008Cu);
    EXPECT_EQ(trace_.Count(platform::Format(L"BootReadFlash address 0x%x len 0x4\r\n", c.version_address)), 1);
    EXPECT_EQ(trace_.Count(platform::Format(L"BootGetPID 0x%x\r\n", c.pid)), 1);
    EXPECT_EQ(trace_.Count(L"version 0x2008c\r\n"), 1);
    using Examined = std::vector<std::pair<std::uint32_t, bool>>;
    EXPECT_EQ(observer_->Examined(), (Examined{{0x0002008Cu, true}}));
    EXPECT_TRUE(observer_->Notices().empty());
  }
}

TEST_F(BootFlashingTest, ProbeWithoutProductIdUsesTheDefaultSet) {
  PlugLoader(0x1234);
  device_->SetFilter([](std::uint16_t cmd, std::uint32_t) {
    return cmd == BOOT_CMD_GET_PID ? Interposer::Action::kSwallow : Interposer::Action::kForward;
  });
  ProbeOnly();
  EXPECT_EQ(session_->Boot().DevicePid(), 0u);
  EXPECT_EQ(session_->Boot().ImageBase(), 0x08014000u);
  EXPECT_EQ(session_->Boot().VersionAddress(), 0x08014034u);
  EXPECT_EQ(trace_.Count(L"recv() failed with error code 0x102\n"), 5);
  EXPECT_EQ(trace_.Count(L"BootReadFlash address 0x8014034 len 0x4\r\n"), 1);
  EXPECT_EQ(session_->DeviceVersion(), 137u);
}

// The dialog shows its instructions for it.
TEST_F(BootFlashingTest, ProbeOfDeviceWithoutFirmwareReportsNoFirmware) {
  PlugLoader(0x3009, VERSION_NO_FIRMWARE);
  ProbeOnly();
  EXPECT_EQ(session_->DeviceVersion(), VERSION_NO_FIRMWARE);
  using Examined = std::vector<std::pair<std::uint32_t, bool>>;
  EXPECT_EQ(observer_->Examined(), (Examined{{VERSION_NO_FIRMWARE, true}}));
}

TEST_F(BootFlashingTest, ProbeWhoseVersionReadFailsLeavesTheVersionUnknown) {
  PlugLoader(0x3009);
  device_->SetFilter([](std::uint16_t cmd, std::uint32_t) {
    return cmd == BOOT_CMD_READ ? Interposer::Action::kSwallow : Interposer::Action::kForward;
  });
  ProbeOnly();
  EXPECT_EQ(session_->Boot().DevicePid(), 0x3009u);
  EXPECT_EQ(session_->DeviceVersion(), VERSION_UNKNOWN);
  EXPECT_TRUE(observer_->Examined().empty()) << "no version to show";
}

TEST_F(BootFlashingTest, ImagesAreChunkedWithoutBytesBeyondTheImage) {
  struct Case {
    const char* name;
    std::uint32_t length;
    bool followed;  // another record comes after the image
    std::vector<int> progress;  // of the writing
  } cases[] = {
      {"92 bytes ending the file", 92, false, {0, 50, 100}},
      {"92 bytes, another record after", 92, true, {0, 50, 100}},
      {"100 bytes ending the file", 100, false, {0, 46, 92, 100}},
      {"100 bytes, another record after", 100, true, {0, 46, 92, 100}},
      {"one byte", 1, false, {0, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    PlugLoader(0x3009);

    const RecordSpec record{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = c.length};
    std::vector<RecordSpec> records = {record};
    if (c.followed) records.push_back(RecordSpec{.pid = 0x3009, .version = 141, .length = 60, .seed = 0x80});
    EXPECT_EQ(Update(Package(records)), UpdateOutcome::kSucceeded);

    ExpectFlashed(record, 0x08003400, 0x08003434);
    EXPECT_EQ(observer_->WritePercents(), c.progress);
    EXPECT_EQ(observer_->Succeeded(), 1);
    EXPECT_EQ(EndNotices(), std::vector<UpdateObserver::Notice>{UpdateObserver::Notice::kUpgraded});
  }
}

TEST_F(BootFlashingTest, ReleaseImageEndsWithVersionWordAndFinish) {
  PlugLoader(0x1234);
  const RecordSpec record{.pid = 0x1234, .version = 140, .address = 0x08014000, .length = 138};
  EXPECT_EQ(Update(Package({record})), UpdateOutcome::kSucceeded);
  ExpectFlashed(record, 0x08014000, 0x08014034);

  const std::vector<sim::FlashWrite> writes = loader_->Writes();
  ASSERT_EQ(writes.size(), 4u);
  EXPECT_EQ(writes.back().cmd, BOOT_CMD_WRITE_PLAIN);
  EXPECT_EQ(writes.back().address, 0x08014034u);
  EXPECT_EQ(Hex(writes.back().data), "8C 00 00 00");
  EXPECT_EQ(writes.back().crc, 0);
  EXPECT_TRUE(loader_->Finished());
  const std::vector<sim::EraseRange> erases = loader_->Erases();
  ASSERT_EQ(erases.size(), 1u);
  EXPECT_EQ(erases[0].address, 0x08014000u);
  EXPECT_EQ(erases[0].length, 138u);
  EXPECT_EQ(idle_at_end_, 1);
  EXPECT_EQ(trace_.Count(L"BootWriteFlash"), 4);
}

TEST_F(BootFlashingTest, AltLayoutDeviceGetsItsRecordWithCrcAndPolledErases) {
  PlugLoader(0x6007);
  const RecordSpec other{.pid = 0x6006, .version = 150, .address = 0x01018000, .length = 1000, .seed = 9};
  const RecordSpec record{.pid = 0x6007, .version = 0x00010091, .address = 0x01018000, .length = 150};
  EXPECT_EQ(Update(Package({other, record})), UpdateOutcome::kSucceeded);
  ExpectFlashed(record, 0x01018000, 0x01017040);

  EXPECT_EQ(loader_->Counts().crc_errors, 0u);
  for (const sim::FlashWrite& w : loader_->Writes())
    EXPECT_EQ(w.crc, BootModeUpdate::BootCrc16(w.data.data(), static_cast<std::int32_t>(w.data.size())));
  const std::vector<sim::EraseRange> erases = loader_->Erases();
  ASSERT_EQ(erases.size(), 2u);
  EXPECT_EQ(erases[0].address, 0x01018000u);
  EXPECT_EQ(erases[0].length, 150u);
  EXPECT_EQ(erases[1].address, 0x01017040u);
  EXPECT_EQ(erases[1].length, 32u);
  EXPECT_EQ(Hex(WritesOf(BOOT_CMD_WRITE_PLAIN).at(0).data), "91 00 01 00");
}

TEST_F(BootFlashingTest, ChunkRefusedTwentyTimesIsSentAgainUnchanged) {
  PlugLoader(0x3009);
  int seen = 0;
  device_->SetFilter([&seen](std::uint16_t cmd, std::uint32_t address) {
    if (cmd == BOOT_CMD_WRITE_IMAGE && address == 0x08003400 + 46 && seen++ == 0)
      return Interposer::Action::kTwentyRefusals;
    return Interposer::Action::kForward;
  });
  const RecordSpec record{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 138};
  EXPECT_EQ(Update(Package({record})), UpdateOutcome::kSucceeded);
  ExpectFlashed(record, 0x08003400, 0x08003434);
  EXPECT_EQ(seen, 2);
  EXPECT_EQ(trace_.Count(L"BootWriteFlash 0x800342e len 0x2e\r\n"), 2);
  EXPECT_EQ(trace_.Count(L"header_ptr cmd 0x0 cmd_params 0xff"), 20);
  EXPECT_EQ(trace_.Count(L"-------------------------------------------BootWriteFlash 0x800342e len 0x2e "), 1);
  // The bar held still while the chunk went again.
  EXPECT_EQ(observer_->WritePercents(), (std::vector<int>{0, 33, 66, 100}));
}

TEST_F(BootFlashingTest, FailuresAfterTheEraseTellTheUser) {
  struct Case {
    const char* name;
    Interposer::Filter filter;
    std::wstring reason;
    std::wstring trace;
    std::size_t image_writes;
  } cases[] = {
      {"erase unanswered",
       [](std::uint16_t cmd, std::uint32_t) {
         return cmd == BOOT_CMD_ERASE ? Interposer::Action::kSwallow : Interposer::Action::kForward;
       },
       L"erase failed at 0x08003400 (length 0x8a)", L"BootEraseFlash 0x8003400 len 0x8a error\r\n", 0},
      {"second chunk never answered",
       [](std::uint16_t cmd, std::uint32_t address) {
         return cmd == BOOT_CMD_WRITE_IMAGE && address == 0x0800342E ? Interposer::Action::kSwallow
                                                                      : Interposer::Action::kForward;
       },
       L"write failed at 0x0800342e (5 attempts)", L"BootUpdate chunk 0x800342e failed 5 times, giving up\r\n", 1},
      {"version word unanswered",
       [](std::uint16_t cmd, std::uint32_t) {
         return cmd == BOOT_CMD_WRITE_PLAIN ? Interposer::Action::kSwallow : Interposer::Action::kForward;
       },
       L"version word write failed at 0x08003434", L"Set Halvo version error\r\n", 3},
      // Unanswered, and the flash there reads as neither the chunk nor erased
      // bytes (a loader may answer reads any way):
      {"second chunk unanswered over other bytes",
       [this](std::uint16_t cmd, std::uint32_t address) {
         if (cmd != BOOT_CMD_WRITE_IMAGE || address != 0x0800342E) return Interposer::Action::kForward;
         loader_->SetFlash(address, Bytes(46, 0x00));
         return Interposer::Action::kSwallow;
       },
       // Other bytes shown there prove nothing (a loader may answer reads
       // with anything): sent again as the plain sequence would, up to the
       // bound, and not read back again.
       L"write failed at 0x0800342e (5 attempts)",
       L"BootUpdate chunk 0x800342e: no answer and the flash cannot be read back, sending it again\r\n", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    PlugLoader(0x3009);
    device_->SetFilter(c.filter);
    trace_.Clear();

    const RecordSpec record{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 138};
    EXPECT_EQ(Update(Package({record})), UpdateOutcome::kFailed);
    EXPECT_EQ(result_.failure, c.reason);
    EXPECT_EQ(trace_.Count(c.trace), 1);
    EXPECT_EQ(WritesOf(BOOT_CMD_WRITE_IMAGE).size(), c.image_writes);
    EXPECT_TRUE(WritesOf(BOOT_CMD_WRITE_PLAIN).empty());
    EXPECT_FALSE(loader_->Finished());
    EXPECT_EQ(EndNotices(), std::vector<UpdateObserver::Notice>{UpdateObserver::Notice::kUpdateFailure});
    EXPECT_EQ(observer_->Succeeded(), 0);
    // The worker let go of a controller that is still there.
    EXPECT_EQ(observer_->Idle(), 1);
    EXPECT_TRUE(bus_.IsPresent(path_));
    EXPECT_FALSE(session_->Personality().Transfer().StreamOpen());
    EXPECT_EQ(idle_at_end_, 0);  // a failed flashing leaves the transfer flag alone
  }
}

TEST_F(BootFlashingTest, UnansweredFinishStillSucceeds) {
  PlugLoader(0x3009);
  device_->SetFilter([](std::uint16_t cmd, std::uint32_t) {
    return cmd == BOOT_CMD_FINISH ? Interposer::Action::kSwallow : Interposer::Action::kForward;
  });
  const RecordSpec record{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 92};
  EXPECT_EQ(Update(Package({record})), UpdateOutcome::kSucceeded);
  ExpectFlashed(record, 0x08003400, 0x08003434);
  EXPECT_EQ(EndNotices(), std::vector<UpdateObserver::Notice>{UpdateObserver::Notice::kUpgraded});
}

TEST_F(BootFlashingTest, DeviceUnpluggedMidFlash) {
  PlugLoader(0x3009);
  sim::Faults faults;
  // Connect-time probe: get-pid and read (2); update: erase, two chunks.
  faults.unplug_after = 2 + 1 + 2;
  loader_->SetFaults(faults);
  const RecordSpec record{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 460};
  const platform::Micros start = clock_.Now();
  EXPECT_EQ(Update(Package({record})), UpdateOutcome::kFailed);
  EXPECT_LT(clock_.Now() - start, platform::MsToUs(10'000));  // no wait without end

  EXPECT_EQ(WritesOf(BOOT_CMD_WRITE_IMAGE).size(), 2u);  // the second one's answer is lost
  // Named as what it is, not as a chunk that failed.
  EXPECT_EQ(result_.failure, L"the controller was disconnected");
  EXPECT_EQ(result_.cause, FailureCause::kDisconnected);
  EXPECT_EQ(EndNotices(), std::vector<UpdateObserver::Notice>{UpdateObserver::Notice::kUpdateFailure});
  EXPECT_EQ(observer_->Idle(), 1);
  EXPECT_FALSE(bus_.IsPresent(path_));
  EXPECT_FALSE(loader_->Finished());
}

// Whatever a loader leaves in answer bytes 6 to 17, it is probed, flashed
// and read back like one that echoes the command's header there.
TEST_F(BootFlashingTest, AnswerHeaderRestDoesNotMatter) {
  const std::pair<const char*, sim::AnswerHeader> fills[] = {
      {"zeros", sim::AnswerHeader::kZeros},
      {"address after the data", sim::AnswerHeader::kAddressAfterData},
      {"0xA5 pattern", sim::AnswerHeader::kPattern},
  };
  for (const auto& [name, fill] : fills) {
    for (const std::uint32_t pid : {0x3009u, 0x6007u, 0x1234u}) {
      SCOPED_TRACE(testing::Message() << name << ", pid 0x" << std::hex << pid);
      Fresh();
      sim::BootLoaderConfig config;
      config.product_id = pid;
      config.answer_header = fill;
      PlugLoader(config);
      const sim::FlashLayout layout = loader_->Layout();
      const RecordSpec record{.pid = pid, .version = 140, .address = layout.image_base, .length = 200};
      EXPECT_EQ(Update(Package({record})), UpdateOutcome::kSucceeded) << platform::ToUtf8(result_.failure);
      EXPECT_EQ(session_->Boot().DevicePid(), pid);
      EXPECT_EQ(result_.verify, VerifyResult::kVerified);
      ExpectFlashed(record, layout.image_base, layout.version_address);
      EXPECT_EQ(trace_.Count(L"header_ptr"), 0);
    }
  }
}

// An image write lost on the way (neither programmed nor answered) is sent
// again, whether or not the loader lets the chunk be read back; the read-back
// at the end says whether the result was seen.
TEST_F(BootFlashingTest, ALostImageWriteIsSentAgain) {
  struct Case {
    std::uint32_t pid;
    bool refuse_reads;
    VerifyResult verify;
  } cases[] = {
      {0x3009, false, VerifyResult::kVerified},
      {0x3009, true, VerifyResult::kNotVerified},
      {0x6007, true, VerifyResult::kNotVerified},
      {0x1234, true, VerifyResult::kNotVerified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "pid 0x" << std::hex << c.pid << (c.refuse_reads ? ", reads refused" : ""));
    Fresh();
    sim::BootLoaderConfig config;
    config.product_id = c.pid;
    config.lose_image_write = 3;
    config.faults.refuse_image_reads = c.refuse_reads;
    PlugLoader(config);
    const sim::FlashLayout layout = loader_->Layout();
    const RecordSpec record{.pid = c.pid, .version = 140, .address = layout.image_base, .length = 230};
    // Not read back: sent but not confirmed.
    EXPECT_EQ(Update(Package({record})),
              c.verify == VerifyResult::kVerified ? UpdateOutcome::kSucceeded : UpdateOutcome::kUnconfirmed)
        << platform::ToUtf8(result_.failure);
    EXPECT_EQ(result_.verify, c.verify);

    const std::uint32_t lost = layout.image_base + 2 * 46;
    EXPECT_EQ(trace_.Count(platform::Format(L"BootWriteFlash 0x%x len 0x2e\r\n", lost)), 2);
    EXPECT_EQ(WritesOf(BOOT_CMD_WRITE_IMAGE).size(), 5u);  // 230 bytes: five chunks, each programmed once
    EXPECT_EQ(Hex(loader_->Flash(layout.image_base, record.length)),
              Hex(testing_support::ImageWithVersionWord(record, layout.image_base, layout.version_address, 140)));
    EXPECT_EQ(loader_->VersionWord(), 140u);
    EXPECT_TRUE(loader_->ProgramFaults().empty());
    EXPECT_TRUE(loader_->StrayWrites().empty());
    EXPECT_TRUE(loader_->Finished());
  }
}

// The image streams from memory, where the selection read it: the file
// losing its tail during the flashing does not reach the device, and the
// read-back compares with what was written.
TEST_F(BootFlashingTest, PackageCutShortDuringFlashingDoesNotReachTheDevice) {
  PlugLoader(0x3009);
  const RecordSpec record{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 460};
  const std::wstring package = Package({record});
  device_->SetFilter([package](std::uint16_t cmd, std::uint32_t address) {
    if (cmd == BOOT_CMD_WRITE_IMAGE && address == 0x08003400)
      std::filesystem::resize_file(std::filesystem::path(package), 28 + 100);
    return Interposer::Action::kForward;
  });
  EXPECT_EQ(Update(package), UpdateOutcome::kSucceeded);
  EXPECT_EQ(WritesOf(BOOT_CMD_WRITE_IMAGE).size(), 10u);  // 460 bytes in 46-byte chunks
  ExpectFlashed(record, 0x08003400, 0x08003434);
  EXPECT_EQ(result_.verify, VerifyResult::kVerified);
}

TEST_F(BootFlashingTest, RecordsThatCannotBeFlashedEraseNothing) {
  struct Case {
    const char* name;
    Bytes package;
  } cases[] = {
      {"empty image", testing_support::PackageBytes({RecordSpec{.pid = 0x3009, .length = 0}})},
      {"image runs past the end", [] {
         Bytes b = testing_support::PackageBytes({RecordSpec{.pid = 0x3009, .length = 200}});
         b.resize(b.size() - 1);
         return b;
       }()},
      // Erased at 0x08014000 but written at 0x08003400: the writes would
      // land on flash that was never erased.
      {"record address is not the image base",
       testing_support::PackageBytes({RecordSpec{.pid = 0x3009, .address = 0x08014000, .length = 200}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fresh();
    PlugLoader(0x3009);
    EXPECT_EQ(Update(dir_.Write("bad.dat", c.package)), UpdateOutcome::kRefused);
    EXPECT_TRUE(loader_->Erases().empty());
    EXPECT_TRUE(loader_->Writes().empty());
  }
}

TEST_F(BootFlashingTest, PackageCutShortWhileConfirmingErasesNothing) {
  PlugLoader(0x3009);
  const RecordSpec record{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 460};
  const std::wstring package = Package({record});
  // The selection checked the record; the file shrinks while the user reads
  // the confirmation.
  observer_->SetConfirmationHook([package] {
    std::filesystem::resize_file(std::filesystem::path(package), 28 + 100);
  });
  EXPECT_EQ(Update(package), UpdateOutcome::kRefused);
  EXPECT_EQ(result_.failure, kPackageChangedAfterConfirmation);
  EXPECT_TRUE(loader_->Erases().empty());
  EXPECT_TRUE(loader_->Writes().empty());
  EXPECT_EQ(observer_->Confirmations().size(), 1u);
  EXPECT_TRUE(observer_->Notices().empty());  // nothing but the confirmation: the device is untouched
}

TEST_F(BootFlashingTest, UpdateOnAnUnprobedDeviceProbesFirst) {
  PlugLoader(0x3009);
  // The connect-time probe cannot open the channel for reading.
  bus_.SetOpenFailure(path_, platform::OpenMode::kRead);
  ProbeOnly();
  bus_.SetOpenFailure(path_, platform::OpenMode::kRead, false);
  const RecordSpec record{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 92};
  observer_->QueuePackage(Package({record}));

  EXPECT_EQ(RunUpdate(), UpdateOutcome::kSucceeded);
  EXPECT_EQ(loader_->Counts().get_pid, 1u);  // on the worker, before the selection
  ExpectFlashed(record, 0x08003400, 0x08003434);
  for (const sim::FlashWrite& w : loader_->Writes()) EXPECT_NE(w.address, 0u);
}

TEST_F(BootFlashingTest, ClosingTheDialogStopsTheFlashing) {
  PlugLoader(0x3009);
  sim::Faults faults;
  faults.slow_ms = 5;  // every answer takes a little time, so the close lands mid-image
  loader_->SetFaults(faults);
  const RecordSpec record{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 46 * 100};
  sim::ScriptedDialogHost host(clock_);
  host.QueueFileAnswer(Package({record}));
  host.PostCommand(platform::kIdUpdateButton);
  auto dlg = std::make_unique<CUpdateDlg>(platform::Services{&bus_, &host, &clock_});
  std::thread ui = clock_.Spawn([&] { dlg->DoModal(); });
  ASSERT_TRUE(host.WaitFor(
      [](const sim::Screen& s) {
        const auto bar = s.controls.find(platform::kIdProgress);
        return bar != s.controls.end() && bar->second.pos >= 20;
      },
      60'000));
  host.PostCommand(platform::kIdCancel);
  clock_.Join(ui);
  // The worker ends on its own; wait for it through the clock, which a
  // plain join would stop.
  for (int i = 0; i < 1000 && dlg->Session().UpdateRunning(); ++i) clock_.SleepMs(10);
  EXPECT_FALSE(dlg->Session().UpdateRunning());
  EXPECT_EQ(dlg->Session().Result().outcome, UpdateOutcome::kFailed);
  if (dlg->m_hUpdateThread.joinable()) clock_.Join(dlg->m_hUpdateThread);

  EXPECT_LT(WritesOf(BOOT_CMD_WRITE_IMAGE).size(), 100u);
  EXPECT_TRUE(WritesOf(BOOT_CMD_WRITE_PLAIN).empty());
  EXPECT_FALSE(loader_->Finished());
  const std::vector<sim::MessageBoxRecord> boxes = host.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].text, L"New firmware 1.40 and current is 1.37\n");
}

// A flash cut off by an unplug is named as such; the next one resumes
// after the confirmed bytes when they read back as written, and otherwise
// says why it starts over and shows the erase before writing it all.
TEST(BootResumeTest, UnplugThenResumeOrStartOver) {
  enum class Then { kIntact, kOtherData, kReadsRefused };
  const std::pair<const char*, Then> cases[] = {
      {"intact", Then::kIntact},
      {"a confirmed byte changed", Then::kOtherData},
      {"reads refused", Then::kReadsRefused},
  };
  using Phase = UpdateObserver::Phase;
  for (const auto& [name, then] : cases) {
    SCOPED_TRACE(name);
    sim::VirtualClock clock;
    platform::ClockParticipant participant(clock);
    sim::EmulatedBus bus(clock);
    testing_support::TempDir dir;
    testing_support::TraceCapture trace;
    sim::BootLoaderConfig config;
    config.product_id = 0x3009;
    config.faults.unplug_after = 2 + 1 + 4;  // probe, erase, four chunks: the fourth is never answered
    auto loader = std::make_shared<sim::BootLoader>(config);
    const sim::FlashLayout layout = loader->Layout();
    const RecordSpec record{.pid = 0x3009, .version = 140, .address = layout.image_base, .length = 460};
    const std::wstring package = dir.Write("fw.dat", testing_support::PackageBytes({record}));

    struct Run {
      UpdateState state;
      std::optional<testing_support::ScriptedObserver> observer;
    };
    auto flash = [&](Run& run, std::uint32_t resume_from) {
      CHid hid(bus);
      run.observer.emplace(package);
      FirmwareSelection selection(*run.observer, run.state);
      BootModeUpdate boot(hid, clock, *run.observer, run.state, selection);
      ASSERT_TRUE(hid.DetectDevice());
      ASSERT_TRUE(hid.OpenDevice());
      boot.BootProbe();
      UpdateRequest request;
      request.resume_from = resume_from;
      run.state.SetRequest(request);
      run.state.SetRunning(true);
      boot.BootUpdate();
      run.state.SetRunning(false);
    };

    bus.Plug(loader, kMakerVendorId, kBootLoaderProductId);
    Run first;
    flash(first, 0);
    EXPECT_EQ(first.state.LastOutcome(), UpdateOutcome::kFailed);
    EXPECT_EQ(first.state.LastFailure(), L"the controller was disconnected");
    EXPECT_EQ(first.state.LastFailureCause(), FailureCause::kDisconnected);
    EXPECT_EQ(first.observer->Told(UpdateObserver::Notice::kUpdateFailure), 1);
    EXPECT_EQ(first.observer->Phases(), (std::vector<Phase>{Phase::kErase, Phase::kWrite}));
    const std::uint32_t confirmed = first.state.ConfirmedBytes();
    ASSERT_EQ(confirmed, 3u * 46);

    // The same loader back, its flash as the unplug left it.
    if (then == Then::kOtherData) loader->SetFlash(layout.image_base + 50, {0x00});
    if (then == Then::kReadsRefused) {
      sim::Faults faults;
      faults.refuse_image_reads = true;
      loader->SetFaults(faults);
    }
    bus.Plug(loader, kMakerVendorId, kBootLoaderProductId);
    const std::uint32_t erases = loader->Counts().erase;
    Run second;
    flash(second, confirmed);
    EXPECT_EQ(second.state.LastOutcome(),
              then == Then::kReadsRefused ? UpdateOutcome::kUnconfirmed : UpdateOutcome::kSucceeded)
        << platform::ToUtf8(second.state.LastFailure());
    EXPECT_EQ(second.state.LastVerify(),
              then == Then::kReadsRefused ? VerifyResult::kNotVerified : VerifyResult::kVerified);
    EXPECT_EQ(Hex(loader->Flash(layout.image_base, record.length)),
              Hex(testing_support::ImageWithVersionWord(record, layout.image_base, layout.version_address, 140)));
    EXPECT_TRUE(loader->ProgramFaults().empty());
    EXPECT_TRUE(loader->StrayWrites().empty());
    if (then == Then::kIntact) {
      EXPECT_TRUE(second.observer->ResumeRefusals().empty());
      EXPECT_EQ(loader->Counts().erase, erases);
      // No erase on a resume; the read-back after the image is reported too.
      EXPECT_EQ(second.observer->Phases(), (std::vector<Phase>{Phase::kWrite, Phase::kVerify}));
    } else {
      EXPECT_EQ(second.observer->ResumeRefusals(), std::vector<bool>{then == Then::kReadsRefused});
      EXPECT_EQ(loader->Counts().erase, erases + 1);
      EXPECT_EQ(second.observer->Phases(), (std::vector<Phase>{Phase::kErase, Phase::kWrite, Phase::kVerify}));
    }
  }
}

}  // namespace
