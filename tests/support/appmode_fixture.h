// A running update dialog over the emulated bus, the virtual clock and the
// scripted dialog host, for end-to-end tests of the application-mode flow.
//
// The test's own thread takes part in the virtual clock, so every wait below
// is virtual time: a 5 s silence costs microseconds.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/texts.h"
#include "app/updatedlg.h"
#include "platform/language.h"
#include "emulator/app_updater.h"
#include "emulator/emulated_bus.h"
#include "support/scripted_dialog_host.h"
#include "emulator/virtual_clock.h"
#include "support/test_files.h"

namespace testing_support {

class AppModeFixture : public ::testing::Test {
 protected:
  // Far beyond any run here; a wait that reaches it is a test failure.
  static constexpr std::uint32_t kGenerousMs = 10u * 60u * 1000u;

  AppModeFixture() : participant_(clock_), bus_(clock_), host_(clock_) {
    platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  }

  ~AppModeFixture() override {
    CloseDialog();
    platform::SetUiLanguageOverride(nullptr);
  }

  // An application-mode updater on the bus; its interface path.
  std::wstring PlugUpdater(const sim::AppUpdaterConfig& config = {}) {
    updater_ = std::make_shared<sim::AppUpdater>(config);
    path_ = bus_.Plug(updater_, kMakerVendorId, kUpdaterProductId);
    return path_;
  }
  std::wstring PlugDevice(std::shared_ptr<sim::Device> device) {
    path_ = bus_.Plug(std::move(device), kMakerVendorId, kUpdaterProductId);
    return path_;
  }

  // Starts the dialog on its own thread and waits until its initialisation
  // (presence check and probe included) has run.
  void OpenDialog() {
    dlg_ = std::make_unique<CUpdateDlg>(platform::Services{&bus_, &host_, &clock_});
    dlg_->m_onUpdateEnded = [this](const UpdateResult& result) {
      last_outcome_.store(result.outcome);
      ended_.fetch_add(1);
      clock_.NotifyAll();
    };
    dialog_thread_ = clock_.Spawn([this] { dlg_->DoModal(); });
    Settle();  // runs once the initialisation is over
  }

  // Waits until everything posted to the dialog so far has been handled.
  void Settle() {
    std::atomic<bool> reached{false};
    host_.Post([&] {
      reached.store(true);
      clock_.NotifyAll();
    });
    ASSERT_TRUE(host_.WaitFor([&](const sim::Screen&) { return reached.load(); }, kGenerousMs));
  }

  // Clicks the button and waits until the worker has ended; its outcome.
  UpdateOutcome RunUpdate() {
    const int before = ended_.load();
    host_.PostCommand(platform::kIdUpdateButton);
    const bool ended = host_.WaitFor([&](const sim::Screen&) { return ended_.load() > before; }, kGenerousMs);
    EXPECT_TRUE(ended) << "the update did not end";
    return last_outcome_.load();
  }

  // Package file in a temporary directory; the user will pick it.
  std::wstring OfferPackage(const std::vector<RecordSpec>& records, const std::string& name = "fw.dat") {
    const std::wstring path = dir_.Write(name, PackageBytes(records));
    host_.QueueFileAnswer(path);
    return path;
  }

  void CloseDialog() {
    if (!dlg_) return;
    host_.PostCommand(platform::kIdCancel);
    clock_.Join(dialog_thread_);
    // The worker stops once the dialog has ended; let it finish on the
    // clock before the destructor joins it outside the clock.
    host_.WaitFor([&](const sim::Screen&) { return !dlg_->Session().UpdateRunning(); }, kGenerousMs);
    dlg_.reset();
  }

  // Texts as the user sees them (English, see above).
  static std::wstring Text(int index) { return LookupText(index); }

  // The bytes of every output report the device took, payload only.
  std::vector<std::vector<std::uint8_t>> Sent() {
    std::vector<std::vector<std::uint8_t>> out;
    for (const sim::WireRecord& r : bus_.WireLog())
      if (r.direction == platform::WireDirection::kOut) out.emplace_back(r.bytes.begin() + 1, r.bytes.end());
    return out;
  }

  sim::VirtualClock clock_;
  platform::ClockParticipant participant_;
  sim::EmulatedBus bus_;
  sim::ScriptedDialogHost host_;
  TraceCapture trace_;
  TempDir dir_;
  std::shared_ptr<sim::AppUpdater> updater_;
  std::wstring path_;
  std::unique_ptr<CUpdateDlg> dlg_;
  std::thread dialog_thread_;
  std::atomic<int> ended_{0};
  std::atomic<UpdateOutcome> last_outcome_{UpdateOutcome::kNone};
};

}  // namespace testing_support
