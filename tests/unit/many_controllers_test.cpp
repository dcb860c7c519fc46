// Every attached controller at once: one UpdateSession per controller, each
// on its own thread, its own view of the bus and its own observer. The
// sessions share the bus and the clock and nothing else, so each controller
// ends up holding its own record, and one that drops off fails alone.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/utf.h"
#include "platform/one_path_bus.h"
#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "protocol/update_session.h"
#include "support/test_files.h"
#include "support/scripted_observer.h"

namespace {

using testing_support::Hex;
using testing_support::ImageBytes;
using testing_support::PackageBytes;
using testing_support::RecordSpec;
using testing_support::TempDir;
using testing_support::ScriptedObserver;

struct Controller {
  const char* name;
  bool boot;
  std::uint32_t product_id;   // boot loader product; unused for the updater
  std::uint32_t image_base;   // boot loader memory layout
  std::uint32_t version_address;
  std::vector<RecordSpec> package;
  std::size_t record;         // which record of the package is this controller's
  std::uint32_t unplug_after; // 0: stays attached

  std::shared_ptr<sim::AppUpdater> updater;
  std::shared_ptr<sim::BootLoader> loader;
  std::wstring path;
  std::unique_ptr<platform::HidBus> view;
  std::unique_ptr<ScriptedObserver> observer;
  std::unique_ptr<UpdateSession> session;
  UpdateOutcome outcome = UpdateOutcome::kNone;
  std::wstring failure;
};

TEST(ManyControllersTest, EightControllersAtOnceEachGetsItsOwnRecord) {
  sim::VirtualClock clock;
  platform::ClockParticipant participant(clock);
  sim::EmulatedBus bus(clock);
  TempDir dir;

  // Both alternative-layout loaders share one package and find their own
  // record in it by product id; the others take the first record of theirs.
  const std::vector<RecordSpec> alt = {
      {.pid = 0x6006, .version = 150, .address = 0x01018000, .length = 700, .seed = 21},
      {.pid = 0x6007, .version = 0x00010091, .address = 0x01018000, .length = 530, .seed = 22}};
  std::vector<Controller> controllers;
  controllers.push_back({"updater A", false, 0, 0, 0, {{.version = 140, .length = 600, .seed = 11}}, 0, 0});
  controllers.push_back({"updater B", false, 0, 0, 0, {{.version = 141, .length = 333, .seed = 12}}, 0, 0});
  controllers.push_back({"loader 0x3009", true, 0x3009, 0x08003400, 0x08003434,
                         {{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 460, .seed = 13}}, 0, 0});
  controllers.push_back({"loader 0x3009 short", true, 0x3009, 0x08003400, 0x08003434,
                         {{.pid = 0x3009, .version = 142, .address = 0x08003400, .length = 54, .seed = 14}}, 0, 0});
  controllers.push_back({"loader 0x1234", true, 0x1234, 0x08014000, 0x08014034,
                         {{.pid = 0x1234, .version = 140, .address = 0x08014000, .length = 900, .seed = 15}}, 0, 0});
  controllers.push_back({"loader 0x6006", true, 0x6006, 0x01018000, 0x01017040, alt, 0, 0});
  controllers.push_back({"loader 0x6007", true, 0x6007, 0x01018000, 0x01017040, alt, 1, 0});
  controllers.push_back({"loader 0x3009 unplugged", true, 0x3009, 0x08003400, 0x08003434,
                         {{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 920, .seed = 16}}, 0,
                         /*unplug_after=*/12});

  int n = 0;
  for (Controller& c : controllers) {
    const std::wstring package = dir.Write("fw" + std::to_string(n++) + ".dat", PackageBytes(c.package));
    sim::Faults faults;
    faults.unplug_after = c.unplug_after;
    if (c.boot) {
      sim::BootLoaderConfig config;
      config.product_id = c.product_id;
      config.faults = faults;
      c.loader = std::make_shared<sim::BootLoader>(config);
      c.path = bus.Plug(c.loader, kMakerVendorId, kBootLoaderProductId);
    } else {
      sim::AppUpdaterConfig config;
      config.faults = faults;
      c.updater = std::make_shared<sim::AppUpdater>(config);
      c.path = bus.Plug(c.updater, kMakerVendorId, kUpdaterProductId);
    }
    c.view = platform::MakeOnePathBus(bus, c.path);
    c.observer = std::make_unique<ScriptedObserver>(package);
    c.session = std::make_unique<UpdateSession>(*c.view, clock, *c.observer);
  }

  std::vector<std::thread> workers;
  for (Controller& c : controllers)
    workers.push_back(clock.Spawn([&c] {
      if (!c.session->Examine()) return;
      const UpdateResult result = c.session->Run();
      c.outcome = result.outcome;
      c.failure = result.failure;
    }));
  for (std::thread& t : workers) clock.Join(t);

  for (const Controller& c : controllers) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.session->m_hid.DevicePath(), c.path) << "each session found its own controller";
    const RecordSpec& record = c.package[c.record];
    if (c.unplug_after != 0) {
      EXPECT_EQ(c.outcome, UpdateOutcome::kFailed);
      EXPECT_FALSE(c.observer->Succeeded());
      EXPECT_EQ(c.observer->Notices(), std::vector<UpdateObserver::Notice>{UpdateObserver::Notice::kUpdateFailure});
      EXPECT_NE(c.loader->VersionWord(), record.version);
      continue;
    }
    EXPECT_EQ(c.outcome, UpdateOutcome::kSucceeded) << platform::ToUtf8(c.failure);
    EXPECT_TRUE(c.observer->Succeeded());
    EXPECT_EQ(c.observer->Notices(), std::vector<UpdateObserver::Notice>{UpdateObserver::Notice::kUpgraded});
    EXPECT_EQ(c.observer->LastPercent(), 100);
    const std::vector<std::uint8_t> image = ImageBytes(record);
    if (!c.boot) {
      EXPECT_EQ(Hex(c.updater->CommittedImage()), Hex(image));
      EXPECT_EQ(c.updater->FirmwareVersion(), record.version);
      continue;
    }
    // The image with its version word over it where the layout keeps the
    // word inside the image area.
    std::vector<std::uint8_t> expected = image;
    std::uint8_t word[4];
    PutLe32(word, record.version);
    for (std::uint32_t k = 0; k < 4; ++k)
      if (c.version_address + k >= c.image_base && c.version_address + k < c.image_base + expected.size())
        expected[c.version_address + k - c.image_base] = word[k];
    EXPECT_EQ(Hex(c.loader->Flash(c.image_base, static_cast<std::uint32_t>(expected.size()))), Hex(expected));
    EXPECT_EQ(c.loader->VersionWord(), record.version);
    EXPECT_TRUE(c.loader->ProgramFaults().empty());
    EXPECT_TRUE(c.loader->StrayWrites().empty());
  }
}

}  // namespace
