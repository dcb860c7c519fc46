// A package that changes while the user answers the question: what was
// confirmed is what is written, or nothing is. The header and the image are
// read once, before the question; a package that no longer holds that
// record once the answer came (replaced, cut short, removed) is refused
// before anything reaches the controller. Both protocols, through a whole
// session on the emulated controllers; each row checks what the controller
// holds at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "platform/language.h"
#include "platform/native_path.h"
#include "protocol/update_session.h"
#include "support/scripted_observer.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::PackageBytes;
using testing_support::RecordSpec;
using Bytes = std::vector<std::uint8_t>;

// Overwrites the file in place, as `cp` over it does (the same inode: a
// mapping of it sees the new bytes).
void WriteInPlace(const fs::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Writes a new file and renames it over the old one, as a download or a
// build that writes whole files does.
void ReplaceByRename(const fs::path& path, const Bytes& bytes) {
  const fs::path temp = path.string() + ".new";
  WriteInPlace(temp, bytes);
  fs::rename(temp, path);
}

enum class Personality { kUpdater, kBootLoader };

struct Change {
  const char* name;
  // What happens to the package while the question is up.
  std::function<void(const fs::path& package, const Bytes& original, const Bytes& other)> apply;
  bool refused;  // else the confirmed record is written
};

class PackageChangeTest : public ::testing::Test {
 protected:
  PackageChangeTest() : participant_(clock_), bus_(clock_) {
    platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
  }
  ~PackageChangeTest() override {
    session_.reset();
    platform::SetUiLanguageOverride(nullptr);
  }

  // The record the user is asked about: 1.40 for a 0x6007 loader (an
  // updater takes the first record whatever its product).
  static RecordSpec Confirmed() {
    return RecordSpec{.pid = 0x6007, .version = 140, .address = 0x01018000, .length = 46 * 20 + 7, .seed = 3};
  }
  // Another product's package of the very same size: 0x3009, 1.10, other
  // image bytes.
  static RecordSpec Other() {
    return RecordSpec{.pid = 0x3009, .version = 110, .address = 0x01018000, .length = 46 * 20 + 7, .seed = 9};
  }

  UpdateResult Flash(Personality who, const Change& change) {
    session_.reset();
    observer_ = std::make_unique<testing_support::ScriptedObserver>();
    if (!path_.empty()) bus_.Unplug(path_);
    if (who == Personality::kUpdater) {
      sim::AppUpdaterConfig config;
      config.boot_version = 0x104;
      config.firmware_version = 137;
      updater_ = std::make_shared<sim::AppUpdater>(config);
      path_ = bus_.Plug(updater_, kMakerVendorId, kUpdaterProductId);
    } else {
      sim::BootLoaderConfig config;
      config.product_id = 0x6007;
      config.version_word = 137;
      loader_ = std::make_shared<sim::BootLoader>(config);
      path_ = bus_.Plug(loader_, kMakerVendorId, kBootLoaderProductId);
    }
    const Bytes original = PackageBytes({Confirmed()});
    const Bytes other = PackageBytes({Other()});
    const std::wstring package = dir_.Write("fw.dat", original);
    const fs::path native = platform::NativePath(package);
    observer_->QueuePackage(package);
    observer_->SetConfirmationHook([&] { change.apply(native, original, other); });
    session_ = std::make_unique<UpdateSession>(bus_, clock_, *observer_);
    session_->Examine();
    return session_->Run();
  }

  sim::VirtualClock clock_;
  platform::ClockParticipant participant_;
  sim::EmulatedBus bus_;
  testing_support::TempDir dir_;
  std::unique_ptr<testing_support::ScriptedObserver> observer_;
  std::unique_ptr<UpdateSession> session_;
  std::shared_ptr<sim::AppUpdater> updater_;
  std::shared_ptr<sim::BootLoader> loader_;
  std::wstring path_;
};

TEST_F(PackageChangeTest, WhatWasConfirmedIsWhatIsWrittenOrNothingIs) {
  const Change changes[] = {
      {"unchanged", [](const fs::path&, const Bytes&, const Bytes&) {}, false},
      {"another product's package of the same size, copied over it",
       [](const fs::path& p, const Bytes&, const Bytes& other) { WriteInPlace(p, other); }, true},
      {"another product's package of the same size, renamed over it",
       [](const fs::path& p, const Bytes&, const Bytes& other) { ReplaceByRename(p, other); }, true},
      {"cut short", [](const fs::path& p, const Bytes&, const Bytes&) { fs::resize_file(p, 28 + 100); }, true},
      {"removed", [](const fs::path& p, const Bytes&, const Bytes&) { fs::remove(p); }, true},
      {"written again with the same bytes",
       [](const fs::path& p, const Bytes& original, const Bytes&) { ReplaceByRename(p, original); }, false},
  };
  for (const Personality who : {Personality::kUpdater, Personality::kBootLoader}) {
    for (const Change& change : changes) {
      SCOPED_TRACE(std::string(who == Personality::kUpdater ? "updater, " : "boot loader, ") + change.name);
      const UpdateResult result = Flash(who, change);
      ASSERT_EQ(observer_->Confirmations().size(), 1u);
      EXPECT_EQ(observer_->Confirmations()[0].package_version, 140u) << "the question named the confirmed record";
      const Bytes confirmed_image = testing_support::ImageBytes(Confirmed());
      if (change.refused) {
        EXPECT_EQ(result.outcome, UpdateOutcome::kRefused);
        EXPECT_EQ(result.failure, kPackageChangedAfterConfirmation);
      } else {
        EXPECT_EQ(result.outcome, UpdateOutcome::kSucceeded) << std::string(result.failure.begin(), result.failure.end());
      }
      // What the controller holds at the end.
      if (who == Personality::kUpdater) {
        if (change.refused) {
          EXPECT_EQ(updater_->Counts().set_firmware_header, 0u) << "the start command went out";
          EXPECT_TRUE(updater_->CommittedImage().empty());
          EXPECT_EQ(updater_->FirmwareVersion(), 137u);
        } else {
          EXPECT_EQ(updater_->CommittedImage(), confirmed_image);
          EXPECT_EQ(updater_->FirmwareVersion(), 140u);
        }
      } else {
        const sim::FlashLayout layout = loader_->Layout();
        if (change.refused) {
          EXPECT_TRUE(loader_->Erases().empty()) << "erased for a package that changed";
          EXPECT_TRUE(loader_->Writes().empty());
          EXPECT_EQ(loader_->VersionWord(), 137u);
        } else {
          EXPECT_EQ(loader_->Flash(layout.image_base, static_cast<std::uint32_t>(confirmed_image.size())),
                    testing_support::ImageWithVersionWord(Confirmed(), layout.image_base, layout.version_address,
                                                          140));
          EXPECT_EQ(loader_->VersionWord(), 140u);
        }
      }
    }
  }
}

}  // namespace
