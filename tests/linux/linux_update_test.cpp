// The update dialog on the Linux backend, in real time, against emulated
// controllers behind emulated hidraw nodes: a whole update in each mode, an
// unplug in the middle of one, and the dialog following plug and unplug.
// The protocols' cases are covered on the in-process emulated bus; these
// show that the real node, descriptors and udev events carry them.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>

#include "app/texts.h"
#include "app/updatedlg.h"
#include "platform/language.h"
#include "platform/linux/linux_hid_bus.h"
#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "support/scripted_dialog_host.h"
#include "platform/utf.h"
#include "protocol/bytes.h"
#include "support/test_files.h"
#include "tests/linux/hidraw_testbed.h"

namespace {

using testing_support::RecordSpec;
using SteadyClock = std::chrono::steady_clock;

// Waits in real time; far above what any step here needs.
constexpr std::uint32_t kStepLimitMs = 10000;

class LinuxUpdateTest : public ::testing::Test {
 protected:
  LinuxUpdateTest() {
    platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  }
  ~LinuxUpdateTest() override {
    CloseDialog();
    platform::SetUiLanguageOverride(nullptr);
  }

  std::wstring Failure() {
    std::lock_guard<std::mutex> lock(failure_mutex_);
    return failure_;
  }

  // Starts the dialog on its own thread; returns once its initialisation
  // (presence check and probe over the node) has run.
  void OpenDialog() {
    dlg_ = std::make_unique<CUpdateDlg>(platform::Services{bus_.get(), &host_, &clock_});
    dlg_->m_onUpdateEnded = [this](const UpdateResult& result) {
      {
        std::lock_guard<std::mutex> lock(failure_mutex_);
        failure_ = result.failure;
      }
      outcome_.store(result.outcome);
      ended_.fetch_add(1);
      clock_.NotifyAll();
    };
    dialog_thread_ = std::thread([this] { dlg_->DoModal(); });
    std::atomic<bool> initialised{false};
    host_.Post([&] {
      initialised.store(true);
      clock_.NotifyAll();
    });
    ASSERT_TRUE(host_.WaitFor([&](const sim::Screen&) { return initialised.load(); }, kStepLimitMs));
  }

  // Clicks the button; the outcome once the worker has ended.
  UpdateOutcome RunUpdate(const std::vector<RecordSpec>& package) {
    host_.QueueFileAnswer(dir_.Write("fw.dat", testing_support::PackageBytes(package)));
    const int before = ended_.load();
    host_.PostCommand(platform::kIdUpdateButton);
    EXPECT_TRUE(host_.WaitFor([&](const sim::Screen&) { return ended_.load() > before; }, kStepLimitMs))
        << "the update did not end";
    return outcome_.load();
  }

  void CloseDialog() {
    if (!dlg_) return;
    host_.PostCommand(platform::kIdCancel);
    dialog_thread_.join();
    dlg_.reset();
  }

  bool WaitForScreen(const std::function<bool(const sim::Screen&)>& cond) {
    return host_.WaitFor(cond, kStepLimitMs);
  }

  // Every report crossed the node as one 65-byte write with report id 0.
  void ExpectWholeReports(const std::string& node) {
    const auto writes = bed_.Writes(node);
    EXPECT_FALSE(writes.empty());
    for (const auto& w : writes) {
      ASSERT_EQ(w.size(), platform::kReportSize);
      ASSERT_EQ(w[0], 0);
    }
  }

  umock::HidrawTestbed bed_;
  std::unique_ptr<platform::HidBus> bus_ = platform::MakeLinuxHidBus();
  platform::RealClock clock_;
  sim::ScriptedDialogHost host_{clock_};
  testing_support::TempDir dir_;
  testing_support::TraceCapture trace_;
  std::unique_ptr<CUpdateDlg> dlg_;
  std::thread dialog_thread_;
  std::atomic<int> ended_{0};
  std::atomic<UpdateOutcome> outcome_{UpdateOutcome::kNone};
  std::mutex failure_mutex_;
  std::wstring failure_;  // the last update's, as it ended
};

TEST_F(LinuxUpdateTest, ApplicationModeUpdateThroughTheNode) {
  sim::AppUpdaterConfig config;
  config.boot_version = 0x104;  // no minimum-version rule
  config.firmware_version = 137;
  auto updater = std::make_shared<sim::AppUpdater>(config);
  const std::string node = bed_.Plug(updater, {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId});
  OpenDialog();
  EXPECT_EQ(dlg_->Session().DeviceVersion(), 137u) << "the probe read the version over the node";
  EXPECT_TRUE(host_.Control(platform::kIdUpdateButton).enabled);

  const RecordSpec record{.version = 140, .address = 0x08014000, .length = 300};
  const auto start = SteadyClock::now();
  EXPECT_EQ(RunUpdate({record}), UpdateOutcome::kSucceeded) << platform::ToUtf8(Failure());
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  EXPECT_EQ(updater->CommittedImage(), testing_support::ImageBytes(record));
  EXPECT_EQ(updater->FirmwareVersion(), 140u);
  EXPECT_TRUE(host_.Control(platform::kIdSuccessLabel).visible);
  ExpectWholeReports(node);
  RecordProperty("update_ms", static_cast<int>(took.count()));
}

TEST_F(LinuxUpdateTest, BootModeUpdateThroughTheNode) {
  sim::BootLoaderConfig config;
  config.product_id = 0x3009;
  config.version_word = 137;
  auto loader = std::make_shared<sim::BootLoader>(config);
  const std::string node = bed_.Plug(loader, {.vendor_id = kMakerVendorId, .product_id = kBootLoaderProductId});
  OpenDialog();
  EXPECT_EQ(dlg_->Session().Boot().DevicePid(), 0x3009u);
  EXPECT_EQ(dlg_->Session().DeviceVersion(), 137u);

  const RecordSpec record{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 200};
  EXPECT_EQ(RunUpdate({record}), UpdateOutcome::kSucceeded) << platform::ToUtf8(Failure());
  std::vector<std::uint8_t> expected = testing_support::ImageBytes(record);
  PutLe32(&expected[0x34], record.version);  // the version word lies inside the image
  EXPECT_EQ(loader->Flash(0x08003400, record.length), expected);
  EXPECT_EQ(loader->VersionWord(), 140u);
  EXPECT_TRUE(loader->Finished());
  EXPECT_TRUE(loader->StrayWrites().empty());
  ExpectWholeReports(node);
}

TEST_F(LinuxUpdateTest, UnplugDuringAnUpdateEndsItPromptly) {
  sim::BootLoaderConfig config;
  config.product_id = 0x3009;
  // Two probe reports, the erase, then three image chunks: it goes.
  config.faults.unplug_after = 6;
  auto loader = std::make_shared<sim::BootLoader>(config);
  bed_.Plug(loader, {.vendor_id = kMakerVendorId, .product_id = kBootLoaderProductId});
  OpenDialog();

  const auto start = SteadyClock::now();
  EXPECT_EQ(RunUpdate({RecordSpec{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 46 * 8}}), UpdateOutcome::kFailed);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - start);
  // The erase's own settle time is a second; the unplug adds little to it.
  EXPECT_LT(took.count(), 3000);
  EXPECT_EQ(platform::ToUtf8(Failure()), "the controller was disconnected") << "it failed on the unplug";
  EXPECT_FALSE(loader->Finished());
  EXPECT_TRUE(WaitForScreen([](const sim::Screen& s) {
    return !s.controls.at(platform::kIdUpdateButton).enabled;
  })) << "no controller: the button is off";
  EXPECT_FALSE(host_.Control(platform::kIdSuccessLabel).visible);
  RecordProperty("unplugged_update_ms", static_cast<int>(took.count()));
}

TEST_F(LinuxUpdateTest, DialogFollowsPlugAndUnplug) {
  OpenDialog();
  EXPECT_FALSE(host_.Control(platform::kIdUpdateButton).enabled);
  const std::wstring title = LookupText(kTextTitle);

  sim::AppUpdaterConfig config;
  config.firmware_version = 0x1F6;  // 5.02
  const std::string node =
      bed_.Plug(std::make_shared<sim::AppUpdater>(config), {.vendor_id = kStVendorId, .product_id = kUpdaterProductId});
  // Arrival: the presence check finds it, the probe shows its version.
  EXPECT_TRUE(WaitForScreen([&](const sim::Screen& s) {
    return s.controls.at(platform::kIdUpdateButton).enabled && s.title == title + L"(DaraZov V5.02)";
  })) << platform::ToUtf8(trace_.Text());

  ASSERT_TRUE(bed_.Unplug(node));
  EXPECT_TRUE(WaitForScreen([&](const sim::Screen& s) {
    return !s.controls.at(platform::kIdUpdateButton).enabled && s.title == title;
  })) << platform::ToUtf8(host_.Title());

  // And back, on a new node, as a replug gives.
  bed_.Plug(std::make_shared<sim::AppUpdater>(config), {.vendor_id = kStVendorId, .product_id = kUpdaterProductId});
  EXPECT_TRUE(WaitForScreen([&](const sim::Screen& s) {
    return s.controls.at(platform::kIdUpdateButton).enabled && s.title == title + L"(DaraZov V5.02)";
  }));
}

}  // namespace
