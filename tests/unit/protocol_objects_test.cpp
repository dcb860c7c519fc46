// The selection and the protocols stand on their own: given a channel, a
// clock, an observer and one controller's UpdateState, with no session
// around them, each protocol examines its controller and flashes the
// controller's own record. Whatever a protocol needs must come through what
// it is given, not from a session or a dialog that happens to set it.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "firmware/select_firmware.h"
#include "hid/hid.h"
#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "platform/utf.h"
#include "protocol/appmode/app_mode_update.h"
#include "protocol/bootmode/boot_mode_update.h"
#include "protocol/update_session.h"
#include "protocol/update_state.h"
#include "support/test_files.h"
#include "support/scripted_observer.h"

namespace {

using testing_support::Hex;
using testing_support::ImageBytes;
using testing_support::ImageWithVersionWord;
using testing_support::PackageBytes;
using testing_support::RecordSpec;
using testing_support::TempDir;
using testing_support::ScriptedObserver;

// Each case follows one order: plug in the emulated controller, detect and open it, probe it, then
// update. The probe has to come before the update because it is what examines the controller, and
// the checks afterwards compare the emulated device's own contents with the record, not just what
// the protocol reported.
TEST(ProtocolObjectsTest, EachProtocolUpdatesItsControllerWithoutASession) {
  struct Case {
    const char* name;
    // Picks the emulated device, the protocol that is driven and the set of final checks. The
    // application-mode case leaves the three fields below at 0, as they are used for a boot loader
    // alone.
    bool boot;
    std::uint32_t product_id;  // boot loader product
    std::uint32_t image_base;
    // For 0x3009 the word lies 0x34 = 52 bytes into the 200-byte image. For 0x6007 it lies below
    // the image base, outside the image.
    std::uint32_t version_address;
    std::vector<RecordSpec> package;
    std::size_t record;  // the controller's record
  } cases[] = {
      {"application-mode updater", false, 0, 0, 0, {{.version = 140, .length = 300, .seed = 3}}, 0},
      // Looked up by product id, other layout, CRC on every write.
      {"boot loader 0x6007", true, 0x6007, 0x01018000, 0x01017040,
       {{.pid = 0x6006, .version = 150, .address = 0x01018000, .length = 100, .seed = 4},
        {.pid = 0x6007, .version = 0x00020091, .address = 0x01018000, .length = 250, .seed = 5}},
       1},
      {"boot loader 0x3009, version word inside the image", true, 0x3009, 0x08003400, 0x08003434,
       {{.pid = 0x3009, .version = 141, .address = 0x08003400, .length = 200, .seed = 6}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared first and so destroyed last: the participant, the bus and both protocols are built
    // on this clock.
    sim::VirtualClock clock;
    platform::ClockParticipant participant(clock);
    sim::EmulatedBus bus(clock);
    TempDir dir;
    const std::wstring package = dir.Write("fw.dat", PackageBytes(c.package));
    std::shared_ptr<sim::AppUpdater> updater;
    std::shared_ptr<sim::BootLoader> loader;
    if (c.boot) {
      sim::BootLoaderConfig config;
      config.product_id = c.product_id;
      loader = std::make_shared<sim::BootLoader>(config);
      bus.Plug(loader, kMakerVendorId, kBootLoaderProductId);
    } else {
      updater = std::make_shared<sim::AppUpdater>(sim::AppUpdaterConfig{});
      bus.Plug(updater, kMakerVendorId, kUpdaterProductId);
    }

    CHid hid(bus);
    // One state is shared by the selection and both protocols; the result is read from it after
    // the run.
    UpdateState state;
    ScriptedObserver observer(package);
    FirmwareSelection selection(observer, state);
    // Both protocols are built whichever device is plugged in, over the same channel and state.
    // The branches below drive one of them.
    AppModeUpdate app(hid, clock, observer, state, selection);
    BootModeUpdate boot(hid, clock, observer, state, selection);

    ASSERT_TRUE(hid.DetectDevice());
    ASSERT_TRUE(hid.OpenDevice());
    ASSERT_EQ(hid.BootMode(), c.boot ? 1 : 0);
    if (c.boot) {
      const ControllerInfo info = boot.BootProbe();
      EXPECT_TRUE(info.boot_loader);
      EXPECT_EQ(info.product_id, c.product_id);
      // The product id must still be available from the protocol after the probe has returned, not
      // just in the returned info.
      EXPECT_EQ(boot.DevicePid(), c.product_id);
    } else {
      app.ProbeDevice();
    }
    EXPECT_TRUE(observer.ExaminedVersion().has_value()) << "the probe reported the controller";
    EXPECT_EQ(observer.ExaminedBoot(), c.boot);

    // With no session here, the test marks the update as running and clears the mark afterwards.
    state.SetRunning(true);
    if (c.boot)
      boot.BootUpdate();
    else
      app.RunAppUpdate();
    state.SetRunning(false);

    const RecordSpec& record = c.package[c.record];
    // The stored failure text is added to the message, so a failed case says why the protocol gave
    // up.
    EXPECT_EQ(state.LastOutcome(), UpdateOutcome::kSucceeded) << platform::ToUtf8(state.LastFailure());
    EXPECT_EQ(state.LastVerify(), VerifyResult::kVerified);
    // Exactly one notice, one success and one return to idle: a repeated report fails as a missing
    // one does.
    EXPECT_EQ(observer.Told(UpdateObserver::Notice::kUpgraded), 1);
    EXPECT_EQ(observer.Succeeded(), 1);
    EXPECT_EQ(observer.Idle(), 1);
    EXPECT_EQ(observer.LastPercent(), 100);
    if (!c.boot) {
      EXPECT_EQ(Hex(updater->CommittedImage()), Hex(ImageBytes(record)));
      EXPECT_EQ(updater->FirmwareVersion(), record.version);
      // The checks below read the boot loader, which is null in this case.
      continue;
    }
    // The flash is compared with the image as it stands once the version word is in place, which
    // matters for 0x3009, where the word falls inside the image.
    const std::vector<std::uint8_t> expected =
        ImageWithVersionWord(record, c.image_base, c.version_address, record.version);
    EXPECT_EQ(Hex(loader->Flash(c.image_base, static_cast<std::uint32_t>(expected.size()))), Hex(expected));
    // Checked apart from the image because the 0x6007 word lies outside the range compared above.
    EXPECT_EQ(loader->VersionWord(), record.version);
    EXPECT_TRUE(loader->ProgramFaults().empty());
    EXPECT_TRUE(loader->StrayWrites().empty());
  }
}

// A session holds the protocol of the controller it examined last. The same
// controller coming back as its updater keeps the product id its boot loader
// reported (its record is found by it); once it is gone, that is forgotten.
TEST(ProtocolObjectsTest, SessionTakesThePersonalityOfTheControllerExamined) {
  sim::VirtualClock clock;
  platform::ClockParticipant participant(clock);
  sim::EmulatedBus bus(clock);
  TempDir dir;
  // The records differ in version, length and seed, so the result shows which of them was sent.
  const std::vector<RecordSpec> records = {{.pid = 0x6006, .version = 150, .length = 100, .seed = 4},
                                           {.pid = 0x6007, .version = 151, .length = 120, .seed = 5}};
  const std::wstring package = dir.Write("fw.dat", PackageBytes(records));
  ScriptedObserver observer(package);
  UpdateSession session(bus, clock, observer);
  EXPECT_FALSE(session.Personality().BootLoader()) << "before any controller, as the channel reports one";

  sim::BootLoaderConfig config;
  config.product_id = 0x6007;
  auto loader = std::make_shared<sim::BootLoader>(config);
  // The node is kept because unplugging needs it later.
  const auto loader_node = bus.Plug(loader, kMakerVendorId, kBootLoaderProductId);
  ASSERT_TRUE(session.Examine());
  EXPECT_TRUE(session.Personality().BootLoader());
  EXPECT_EQ(session.Controller().product_id, 0x6007u);
  // The image base follows from the product: 0x6007 has its image at 0x01018000.
  EXPECT_EQ(session.Controller().image_base, 0x01018000u);

  // The session is not told of this removal; it next learns about the bus from Examine(). That is
  // how the product id outlives the change from boot loader to updater.
  bus.Unplug(loader_node);
  auto updater = std::make_shared<sim::AppUpdater>(sim::AppUpdaterConfig{});
  bus.Plug(updater, kMakerVendorId, kUpdaterProductId);
  ASSERT_TRUE(session.Examine());
  EXPECT_FALSE(session.Personality().BootLoader());
  EXPECT_FALSE(session.Controller().boot_loader);
  EXPECT_EQ(session.Controller().product_id, 0x6007u) << "the boot loader's answer still names the product";

  const UpdateResult result = session.Run();
  EXPECT_EQ(result.outcome, UpdateOutcome::kSucceeded) << platform::ToUtf8(result.failure);
  EXPECT_EQ(Hex(updater->CommittedImage()), Hex(ImageBytes(records[1]))) << "the product's own record";
  // Version 151 and 120 bytes belong to the 0x6007 record; the first record would have given 150
  // and 100.
  EXPECT_EQ(result.package_version, 151u);
  EXPECT_EQ(result.sent_bytes, 120u);

  // The updater is still plugged in at this point. It is the false passed here that tells the
  // session the controller is gone, and that clears the product id.
  EXPECT_FALSE(session.ControllerChanged(false));
  EXPECT_EQ(session.Controller().product_id, 0u) << "a controller gone takes its product id with it";
}

}  // namespace
