// Ways an update could claim a flash it did not make, or leave the dialog
// stuck: each is a whole update on the emulated bus, the strict emulated
// controller and the virtual clock, through an update session (what it
// told is what a front end shows), or through the dialog where what the
// dialog does around the update is the point.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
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
#include "protocol/bootmode/boot_packet.h"
#include "protocol/update_session.h"
#include "support/test_files.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::RecordSpec;

constexpr std::uint32_t kVersion = 140;
constexpr std::uint32_t kGenerousMs = 10 * 60 * 1000;

// Between the bus and a model: may change what the model queues for the
// host (delay it) for a report, or answer in its place.
class Tap final : public sim::Device {
 public:
  // Returns the extra delay for the answers to this report, or nullopt to
  // swallow the report whole (taken, never answered).
  using Hook = std::function<std::optional<platform::Micros>(const sim::Report& report)>;
  Tap(std::shared_ptr<sim::Device> inner, Hook hook) : inner_(std::move(inner)), hook_(std::move(hook)) {}

  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    const std::optional<platform::Micros> delay = hook_ ? hook_(report) : platform::Micros{0};
    if (!delay) return true;
    Delayed delayed(io, *delay);
    return inner_->OnOutputReport(report, delayed);
  }
  void OnPlugged(sim::DeviceIo& io) override { inner_->OnPlugged(io); }

 private:
  class Delayed final : public sim::DeviceIo {
   public:
    Delayed(sim::DeviceIo& io, platform::Micros extra) : io_(io), extra_(extra) {}
    platform::Micros Now() override { return io_.Now(); }
    void QueueInput(const sim::Report& report, platform::Micros delay) override {
      io_.QueueInput(report, delay + extra_);
    }
    void RequestUnplug() override { io_.RequestUnplug(); }

   private:
    sim::DeviceIo& io_;
    platform::Micros extra_;
  };
  std::shared_ptr<sim::Device> inner_;
  Hook hook_;
};

std::uint16_t BootCmd(const sim::Report& r) { return GetLe16(r + 1 + bootmode::kCmdCode); }
std::uint32_t BootAddress(const sim::Report& r) { return GetLe32(r + 1 + bootmode::kCmdFlashAddr); }

// The flash of `loader` holds `record`'s image with the version word.
bool HoldsImage(const sim::BootLoader& loader, const RecordSpec& record) {
  const sim::FlashLayout layout = loader.Layout();
  Bytes expected = testing_support::ImageBytes(record);
  Bytes word(4);
  PutLe32(word.data(), record.version);
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::uint64_t at = std::uint64_t{layout.version_address} + k;
    if (at >= layout.image_base && at < layout.image_base + expected.size()) expected[at - layout.image_base] = word[k];
  }
  return loader.Flash(layout.image_base, static_cast<std::uint32_t>(expected.size())) == expected &&
         loader.VersionWord() == record.version;
}

// One dialog on its own bus, host and virtual clock (a host runs one
// dialog in its life).
class Rig {
 public:
  Rig() = default;
  ~Rig() {
    Close();
  }

  std::wstring PlugBoot(std::shared_ptr<sim::Device> device, std::wstring path = {}) {
    return bus_.Plug(std::move(device), kMakerVendorId, kBootLoaderProductId, std::move(path));
  }

  void Open() {
    dlg_ = std::make_unique<CUpdateDlg>(platform::Services{&bus_, &host_, &clock_});
    dlg_->m_onUpdateEnded = [this](const UpdateResult& result) {
      {
        std::lock_guard<std::mutex> lock(result_mutex_);
        last_ = result;
      }
      ended_.fetch_add(1);
      clock_.NotifyAll();
    };
    ui_ = clock_.Spawn([this] { dlg_->DoModal(); });
    Settle();
  }

  void Settle() {
    std::atomic<bool> reached{false};
    host_.Post([&] {
      reached.store(true);
      clock_.NotifyAll();
    });
    ASSERT_TRUE(host_.WaitFor([&](const sim::Screen&) { return reached.load(); }, kGenerousMs));
  }

  // Clicks and waits for the worker to end; the outcome.
  UpdateOutcome Click() {
    const int before = ended_.load();
    host_.PostCommand(platform::kIdUpdateButton);
    EXPECT_TRUE(host_.WaitFor([&](const sim::Screen&) { return ended_.load() > before; }, kGenerousMs))
        << "the update did not end";
    Settle();
    std::lock_guard<std::mutex> lock(result_mutex_);
    return last_.outcome;
  }

  void Close() {
    if (!dlg_) return;
    host_.PostCommand(platform::kIdCancel);
    clock_.Join(ui_);
    host_.WaitFor([&](const sim::Screen&) { return !dlg_->Session().UpdateRunning(); }, kGenerousMs);
    dlg_.reset();
  }

  // A success box ("upgraded" or "updated"), or the label saying so.
  bool SuccessShown() {
    const std::vector<sim::MessageBoxRecord> boxes = host_.MessageBoxes();
    const sim::ControlState label = host_.Control(platform::kIdSuccessLabel);
    for (const int text : {kTextUpgraded, kTextUpdated}) {
      const std::wstring box = platform::Format(L"\n %ls \n", LookupText(text).c_str());
      if (std::any_of(boxes.begin(), boxes.end(), [&](const sim::MessageBoxRecord& b) { return b.text == box; }))
        return true;
      if (label.visible && label.text == LookupText(text)) return true;
    }
    return false;
  }

  sim::VirtualClock clock_;
  platform::ClockParticipant participant_{clock_};
  sim::EmulatedBus bus_{clock_};
  sim::ScriptedDialogHost host_{clock_};
  testing_support::TraceCapture trace_;
  std::unique_ptr<CUpdateDlg> dlg_;
  std::thread ui_;
  std::atomic<int> ended_{0};
  std::mutex result_mutex_;
  UpdateResult last_;  // the last update's, as the dialog was handed it
};

// One update session on its own bus and virtual clock, run on the test's
// thread. What it claims is what it told: a front end shows the success
// only on kUpgraded.
class SessionRig {
 public:
  std::wstring PlugBoot(std::shared_ptr<sim::Device> device, std::wstring path = {}) {
    return bus_.Plug(std::move(device), kMakerVendorId, kBootLoaderProductId, std::move(path));
  }

  // The session starts as a new dialog's does.
  void Open() {
    session_ = std::make_unique<UpdateSession>(bus_, clock_, observer_);
    session_->ResetAndExamine(nullptr, nullptr);
  }

  UpdateOutcome Click() {
    result_ = session_->Run();
    return result_.outcome;
  }

  bool SuccessShown() { return observer_.Told(UpdateObserver::Notice::kUpgraded) > 0; }
  bool UnconfirmedShown() { return observer_.Told(UpdateObserver::Notice::kSentNotConfirmed) > 0; }
  bool FailureShown() { return observer_.Told(UpdateObserver::Notice::kUpdateFailure) > 0; }

  sim::VirtualClock clock_;
  platform::ClockParticipant participant_{clock_};
  sim::EmulatedBus bus_{clock_};
  testing_support::ScriptedObserver observer_;
  testing_support::TraceCapture trace_;
  std::unique_ptr<UpdateSession> session_;
  UpdateResult result_;
};

class FalseSuccessTest : public ::testing::Test {
 protected:
  void SetUp() override { platform::SetUiLanguageOverride([] { return platform::kLangEnUS; }); }
  void TearDown() override { platform::SetUiLanguageOverride(nullptr); }

  std::wstring Package(const RecordSpec& record) {
    return dir_.Write("fw" + std::to_string(++packages_) + ".dat", testing_support::PackageBytes({record}));
  }

  testing_support::TempDir dir_;
  int packages_ = 0;
};

// A late answer must not be taken for the next chunk's: chunk 2 answered
// 250 ms late (after its reads gave up) and chunk 6 refused once. Taking
// answers on cmd_params alone shifted every later acceptance by one, so the
// refused chunk was never sent again and the dialog reported success over
// a hole of 46 erased bytes.
TEST_F(FalseSuccessTest, ALateBootAnswerIsNeverTakenForALaterChunk) {
  // Against a loader that echoes the address (the late answer names its
  // chunk) and one that leaves zeros there (only the wait tells).
  struct Case {
    sim::AnswerHeader fill;
    std::uint32_t pid;
  };
  std::vector<Case> cases;
  for (const sim::AnswerHeader fill : {sim::AnswerHeader::kEcho, sim::AnswerHeader::kZeros})
    for (const std::uint32_t pid : {0x3009u, 0x3100u, 0x6007u}) cases.push_back({fill, pid});
  for (const auto& [fill, pid] : cases) {
    SCOPED_TRACE(testing::Message() << "pid " << pid << (fill == sim::AnswerHeader::kZeros ? ", zeros" : ", echo"));
    SessionRig rig;
    sim::BootLoaderConfig config;
    config.product_id = pid;
    config.answer_header = fill;
    config.faults.error_code = 0x15;  // the image write reaching 60 % (chunk 6 of 10) is refused once
    config.faults.error_percent = 60;
    auto loader = std::make_shared<sim::BootLoader>(config);
    const sim::FlashLayout layout = loader->Layout();
    int chunk2_sends = 0;
    auto tap = std::make_shared<Tap>(loader, [&](const sim::Report& r) -> std::optional<platform::Micros> {
      if (BootCmd(r) == BOOT_CMD_WRITE_IMAGE && BootAddress(r) == layout.image_base + 46 && chunk2_sends++ == 0)
        return platform::MsToUs(250);
      return platform::Micros{0};
    });
    const std::wstring path = rig.PlugBoot(tap);
    const RecordSpec record{.pid = pid, .version = kVersion, .address = layout.image_base, .length = 460};
    rig.observer_.QueuePackage(Package(record));
    rig.Open();
    const UpdateOutcome outcome = rig.Click();
    EXPECT_EQ(outcome, UpdateOutcome::kSucceeded);
    EXPECT_TRUE(HoldsImage(*loader, record)) << "a hole in the flash";
    EXPECT_EQ(rig.SuccessShown(), HoldsImage(*loader, record));
    EXPECT_TRUE(loader->StrayWrites().empty());
    EXPECT_TRUE(loader->ProgramFaults().empty()) << "a chunk programmed twice";
      }
}

// The dialog reads a boot-mode flash back before the closing command: a
// loader whose read-back disagrees with what it acknowledged, and one that
// refuses the read-back, keep the image written but are said to be not
// confirmed (its own box, never the success text), traced as not verified.
TEST_F(FalseSuccessTest, TheDialogReadsABootFlashBack) {
  struct Case {
    const char* name;
    bool corrupt;
    bool refuse_reads;
    UpdateOutcome outcome;
    VerifyResult verify;
  };
  const Case cases[] = {
      {"holds what it acknowledged", false, false, UpdateOutcome::kSucceeded, VerifyResult::kVerified},
      // Its reads contradict what it acknowledged: a loader may answer reads
      // of its image any way, so that proves nothing against the loader, and
      // confirms nothing either.
      {"stores one byte wrong", true, false, UpdateOutcome::kUnconfirmed, VerifyResult::kNotVerified},
      {"refuses reads of the image", false, true, UpdateOutcome::kUnconfirmed, VerifyResult::kNotVerified},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    sim::BootLoaderConfig config;
    config.product_id = 0x3100;
    config.faults.refuse_image_reads = c.refuse_reads;
    auto loader = std::make_shared<sim::BootLoader>(config);
    const std::uint32_t base = loader->Layout().image_base;
    // A loader whose flash keeps a bit set that the third chunk cleared:
    // the acknowledged write did not land as sent.
    auto tap = std::make_shared<Tap>(loader, [&](const sim::Report& r) -> std::optional<platform::Micros> {
      if (c.corrupt && BootCmd(r) == BOOT_CMD_WRITE_IMAGE && BootAddress(r) == base + 92) {
        sim::Report copy;
        std::copy(std::begin(r), std::end(r), std::begin(copy));
        copy[1 + bootmode::kCmdData + 5] ^= 0x01;
        sim::Report& target = const_cast<sim::Report&>(r);
        std::copy(std::begin(copy), std::end(copy), std::begin(target));
      }
      return platform::Micros{0};
    });
    const std::wstring path = rig.PlugBoot(tap);
    const RecordSpec record{.pid = 0, .version = kVersion, .address = base, .length = 200};
    rig.observer_.QueuePackage(Package(record));
    rig.Open();
    rig.trace_.Clear();
    EXPECT_EQ(rig.Click(), c.outcome);
    EXPECT_EQ(rig.result_.verify, c.verify);
    EXPECT_EQ(rig.SuccessShown(), c.outcome == UpdateOutcome::kSucceeded);
    EXPECT_EQ(rig.UnconfirmedShown(), c.outcome == UpdateOutcome::kUnconfirmed);
    EXPECT_EQ(rig.FailureShown(), c.outcome == UpdateOutcome::kFailed);
    EXPECT_EQ(loader->Finished(), c.outcome != UpdateOutcome::kFailed) << "closing command";
    if (c.verify == VerifyResult::kNotVerified) {
      EXPECT_EQ(rig.trace_.Count(L"not verified"), 1);
    }
      }
}

// The version word of the 0x3009 and default layouts lies 52 bytes into
// the image: a 53- to 55-byte image holds part of it. Verify must expect
// the word's bytes there, and the word must land on erased flash.
TEST_F(FalseSuccessTest, ImagesEndingInsideTheVersionWordVerify) {
  for (const std::uint32_t pid : {0x3009u, 0x3100u}) {
    for (const std::uint32_t length : {52u, 53u, 54u, 55u, 56u, 57u}) {
      SCOPED_TRACE(std::to_string(pid) + " / " + std::to_string(length));
      SessionRig rig;
      sim::BootLoaderConfig config;
      config.product_id = pid;
      auto loader = std::make_shared<sim::BootLoader>(config);
      const std::wstring path = rig.PlugBoot(loader);
      const RecordSpec record{.pid = pid, .version = kVersion, .address = loader->Layout().image_base,
                              .length = length};
      rig.observer_.QueuePackage(Package(record));
      rig.Open();
      EXPECT_EQ(rig.Click(), UpdateOutcome::kSucceeded) << testing_support::Hex(loader->Flash(record.address, length + 4));
      EXPECT_EQ(rig.result_.verify, VerifyResult::kVerified);
      EXPECT_TRUE(HoldsImage(*loader, record));
      EXPECT_TRUE(loader->ProgramFaults().empty()) << "the version word programmed over image bytes";
          }
  }
}

// Application mode: the whole image went out, then the controller stopped
// answering and the update was given up. After a re-plug, a stale closing
// request that arrives during the connect-time probe must not show
// "Firmware upgraded!".
TEST_F(FalseSuccessTest, AStaleClosingRequestAfterAFailedUpdateClaimsNothing) {
  Rig rig;
  sim::AppUpdaterConfig config;
  auto updater = std::make_shared<sim::AppUpdater>(config);
  std::atomic<bool> mute{false};
  auto tap = std::make_shared<Tap>(updater, [&](const sim::Report& r) -> std::optional<platform::Micros> {
    const std::uint8_t* msg = r + 2;
    const std::uint8_t* body = msg + sim::appmsg::kBodyOffset;
    const bool data = msg[sim::appmsg::kTypeOffset] == FIRMWARE_PACKET && body[0] == SET_FIRMWARE_DATA;
    // The last data message is taken but never answered: no closing request.
    if (data && GetLe16(body + 1) < APP_DATA_CHUNK) mute.store(true);
    if (mute.load()) return std::nullopt;
    return platform::Micros{0};
  });
  const std::wstring path = rig.bus_.Plug(tap, kMakerVendorId, kUpdaterProductId);
  const RecordSpec record{.version = kVersion, .length = 100};
  rig.host_.QueueFileAnswer(Package(record));
  rig.Open();
  EXPECT_EQ(rig.Click(), UpdateOutcome::kFailed);
  EXPECT_FALSE(rig.SuccessShown());

  // Re-plugged: its answer to the version request is a stale closing request.
  rig.bus_.Unplug(path);
  class StaleEnd final : public sim::Device {
   public:
    bool OnOutputReport(const sim::Report&, sim::DeviceIo& io) override {
      sim::Report report = {};
      const std::uint8_t msg[] = {0, FIRMWARE_PACKET, 4, 0, GET_FIRMWARE_DATA, 0, 0, 0};
      report[1] = sizeof msg;
      std::copy(std::begin(msg), std::end(msg), report + 2);
      io.QueueInput(report, 0);
      return true;
    }
  };
  rig.bus_.Plug(std::make_shared<StaleEnd>(), kMakerVendorId, kUpdaterProductId);
  rig.Settle();
  rig.host_.WaitFor([](const sim::Screen&) { return false; }, 3000);
  EXPECT_FALSE(rig.SuccessShown()) << "a success shown for the failed update";
  EXPECT_EQ(rig.dlg_->Session().State().LastOutcome(), UpdateOutcome::kFailed);
}

// Application mode: a device that keeps sending reports that move nothing
// (and never asks for data) is given up like a silent one, 5 s after the
// last report that moved the update on.
TEST_F(FalseSuccessTest, AChattyStuckUpdaterIsGivenUp) {
  SessionRig rig;
  sim::AppUpdaterConfig config;
  auto updater = std::make_shared<sim::AppUpdater>(config);
  std::atomic<bool> stuck{false};
  auto tap = std::make_shared<Tap>(updater, [&](const sim::Report& r) -> std::optional<platform::Micros> {
    const std::uint8_t* msg = r + 2;
    if (msg[sim::appmsg::kTypeOffset] == FIRMWARE_PACKET && msg[sim::appmsg::kBodyOffset] == SET_FIRMWARE_DATA &&
        !stuck.exchange(true)) {
      // From the first data on: reports every 4 ms, none a request.
      sim::Faults f;
      f.silent = true;
      f.chatty_ms = 4;
      updater->SetFaults(f);
    }
    return platform::Micros{0};
  });
  rig.bus_.Plug(tap, kMakerVendorId, kUpdaterProductId);
  rig.observer_.QueuePackage(Package(RecordSpec{.version = kVersion, .length = 1000}));
  rig.Open();
  const platform::Micros start = rig.clock_.Now();
  EXPECT_EQ(rig.Click(), UpdateOutcome::kFailed);
  EXPECT_LT(rig.clock_.Now() - start, platform::MsToUs(kAppPaceLimitMs + 1000));
  EXPECT_FALSE(rig.SuccessShown());
  EXPECT_TRUE(rig.FailureShown());
  EXPECT_GT(updater->GetFaultCounts().chatter, 0u);
}

// A click handled while a worker that has ended waits on the dialog's
// thread (here: from the ended-callback itself, which runs on that thread
// while the worker waits for it) must not join that worker there.
TEST_F(FalseSuccessTest, AClickWhileTheWorkerHandsOverNeverFreezesTheDialog) {
  Rig rig;
  sim::BootLoaderConfig config;
  config.product_id = 0x3100;
  auto loader = std::make_shared<sim::BootLoader>(config);
  rig.PlugBoot(loader);
  const RecordSpec record{.pid = 0, .version = kVersion, .address = loader->Layout().image_base, .length = 92};
  const std::wstring package = Package(record);
  rig.host_.QueueFileAnswer(package);
  rig.host_.QueueFileAnswer(package);
  rig.Open();
  int callbacks = 0;
  rig.dlg_->m_onUpdateEnded = [&](const UpdateResult&) {
    // The first run's end clicks again at once, on the dialog's thread.
    if (++callbacks == 1) rig.dlg_->OnUsbUpdateClicked();
    rig.ended_.fetch_add(1);
    rig.clock_.NotifyAll();
  };
  rig.host_.PostCommand(platform::kIdUpdateButton);
  // The virtual clock aborts the run on a deadlock; otherwise both end.
  ASSERT_TRUE(rig.host_.WaitFor([&](const sim::Screen&) { return rig.ended_.load() >= 2; }, kGenerousMs));
  rig.Settle();
  EXPECT_EQ(callbacks, 2);
  EXPECT_EQ(rig.dlg_->Session().State().LastOutcome(), UpdateOutcome::kSucceeded);
  EXPECT_TRUE(rig.host_.Control(platform::kIdUpdateButton).enabled);
}

// A boot loader swapped for another while the package is being chosen:
// the record was chosen for the product probed before, so nothing is
// written to the newcomer; the same product plugged in again is examined
// and updated.
TEST_F(FalseSuccessTest, ALoaderSwappedDuringTheFileDialogIsProbedFirst) {
  struct Case {
    const char* name;
    std::uint32_t newcomer;
    UpdateOutcome outcome;
  };
  const Case cases[] = {
      {"another product", 0x3009, UpdateOutcome::kFailed},
      {"the same product again", 0x6007, UpdateOutcome::kSucceeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    sim::BootLoaderConfig first_config;
    first_config.product_id = 0x6007;
    auto first = std::make_shared<sim::BootLoader>(first_config);
    sim::BootLoaderConfig second_config;
    second_config.product_id = c.newcomer;
    auto second = std::make_shared<sim::BootLoader>(second_config);
    const std::wstring path = rig.PlugBoot(first);
    const RecordSpec record{.pid = 0x6007, .version = kVersion, .address = first->Layout().image_base, .length = 92};
    std::wstring second_path;
    // While the package is chosen; the front end tells the session, as
    // the dialog does on the device changes.
    rig.observer_.SetPackageHook([&] {
      rig.bus_.Unplug(path);
      rig.session_->ControllerChanged(false);
      second_path = rig.PlugBoot(second);
      rig.session_->ControllerChanged(true);
    });
    rig.observer_.QueuePackage(Package(record));
    rig.Open();
    EXPECT_EQ(rig.Click(), c.outcome);
    EXPECT_EQ(first->Counts().erase + first->Counts().write, 0u);
    if (c.outcome == UpdateOutcome::kFailed) {
      EXPECT_EQ(second->Counts().erase + second->Counts().write, 0u) << "written with another product's layout";
      EXPECT_FALSE(rig.SuccessShown());
    } else {
      EXPECT_TRUE(HoldsImage(*second, record));
    }
  }
}

}  // namespace

namespace {

// Application mode: the device information answered twice (a duplicate, or
// repeated for a resend request while the first was late) starts one
// selection: one file dialog, and the update goes on.
TEST_F(FalseSuccessTest, ARepeatedDeviceInformationOpensOneFileDialog) {
  struct Case {
    const char* name;
    sim::Faults faults;
  };
  sim::Faults twice;
  twice.duplicate_every = 1;
  sim::Faults slow;
  slow.slow_ms = 15;  // past the 10 ms read time-out: the resend request repeats it
  const Case cases[] = {{"sent twice", twice}, {"answered after the time-out", slow}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SessionRig rig;
    sim::AppUpdaterConfig config;
    config.faults = c.faults;
    auto updater = std::make_shared<sim::AppUpdater>(config);
    rig.bus_.Plug(updater, kMakerVendorId, kUpdaterProductId);
    const RecordSpec record{.version = kVersion, .length = 100};
    rig.observer_.QueuePackage(Package(record));
    rig.Open();
    EXPECT_EQ(rig.Click(), UpdateOutcome::kSucceeded);
    EXPECT_EQ(rig.observer_.PackagesAsked(), 1);
    EXPECT_EQ(updater->CommittedImage(), testing_support::ImageBytes(record));
  }
}

}  // namespace
