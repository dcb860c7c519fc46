// An update session over the emulated bus and the virtual clock, with a
// scripted observer, for tests of the application-mode protocol and the
// selection without a dialog.
//
// The test's own thread takes part in the virtual clock and runs the
// session, so every wait below is virtual time.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "emulator/app_updater.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "platform/language.h"
#include "protocol/update_session.h"
#include "support/scripted_observer.h"
#include "support/test_files.h"

namespace testing_support {

class AppSessionFixture : public ::testing::Test {
 protected:
  AppSessionFixture() : participant_(clock_), bus_(clock_) {
    platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  }
  ~AppSessionFixture() override { platform::SetUiLanguageOverride(nullptr); }

  // An application-mode updater on the bus; its interface path.
  std::wstring PlugUpdater(const sim::AppUpdaterConfig& config = {}) {
    updater_ = std::make_shared<sim::AppUpdater>(config);
    path_ = bus_.Plug(updater_, kMakerVendorId, kUpdaterProductId);
    return path_;
  }

  // The session starts as a new dialog's does: idle, then the presence
  // check and the examination of the controller found.
  void Open() {
    session_ = std::make_unique<UpdateSession>(bus_, clock_, observer_);
    ASSERT_TRUE(session_->ResetAndExamine(nullptr, nullptr));
  }

  // One whole update; its outcome (the whole result in result_).
  UpdateOutcome RunUpdate() {
    result_ = session_->Run(request_);
    return result_.outcome;
  }

  // Package file in a temporary directory; the user will pick it.
  std::wstring OfferPackage(const std::vector<RecordSpec>& records, const std::string& name = "fw.dat") {
    const std::wstring path = dir_.Write(name, PackageBytes(records));
    observer_.QueuePackage(path);
    return path;
  }

  sim::VirtualClock clock_;
  platform::ClockParticipant participant_;
  sim::EmulatedBus bus_;
  ScriptedObserver observer_;
  TraceCapture trace_;
  TempDir dir_;
  std::shared_ptr<sim::AppUpdater> updater_;
  std::wstring path_;
  std::unique_ptr<UpdateSession> session_;
  UpdateResult result_;
  // What RunUpdate asks of the session.
  UpdateRequest request_;
};

}  // namespace testing_support
