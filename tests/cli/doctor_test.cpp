// doctor's verdicts from what the bus tells: a composite controller's other
// interfaces are named and never written to; a held one is left alone.
#include <gtest/gtest.h>

#include <map>

#include "cli/doctor.h"
#include "emulator/app_updater.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"

namespace {

// The emulated bus, with what the system would say of each interface.
class DescribedBus final : public platform::HidBus {
 public:
  // `inner` is kept by reference, so it has to be declared before this wrapper and outlive it.
  explicit DescribedBus(sim::EmulatedBus& inner) : inner_(inner) {}
  // Keyed by interface path. A test fills it after plugging, since Plug is what hands out the
  // paths.
  std::map<std::wstring, platform::HidInterfaceDetails> details;
  void EnumerateInterfaces(const std::function<bool(const std::wstring&)>& visit) override {
    inner_.EnumerateInterfaces(visit);
  }
  std::unique_ptr<platform::HidHandle> Open(const std::wstring& p, platform::OpenMode m) override {
    return inner_.Open(p, m);
  }
  std::unique_ptr<platform::HidHandle> TryOpen(const std::wstring& p, platform::OpenMode m,
                                               platform::OpenStatus* s) override {
    return inner_.TryOpen(p, m, s);
  }
  bool Describe(const std::wstring& p, platform::HidInterfaceDetails* out) override {
    auto it = details.find(p);
    // A path with no entry stands for an interface the system can't describe: false comes back and
    // `*out` stays as it was. The held controller below takes this way.
    if (it == details.end()) return false;
    *out = it->second;
    return true;
  }
  std::unique_ptr<platform::NotificationRegistration> RegisterNotifications(platform::NotifyTarget* t) override {
    return inner_.RegisterNotifications(t);
  }

 private:
  sim::EmulatedBus& inner_;
};

TEST(Doctor, TellsACompositeControllersChannelFromItsOtherInterfaces) {
  sim::VirtualClock clock;
  platform::ClockParticipant participant(clock);
  sim::EmulatedBus emulated(clock);
  sim::AppUpdaterConfig config;
  config.firmware_version = 137;
  auto keyboard = std::make_shared<sim::AppUpdater>(config);
  auto channel = std::make_shared<sim::AppUpdater>(config);
  // The verdicts below are read by index, so the order of these three Plug calls matters:
  // keyboard, channel, held.
  const std::wstring k = emulated.Plug(keyboard, kMakerVendorId, kUpdaterProductId);
  const std::wstring c = emulated.Plug(channel, kMakerVendorId, kUpdaterProductId);
  const std::wstring held = emulated.Plug(std::make_shared<sim::AppUpdater>(config), kMakerVendorId, kUpdaterProductId);
  emulated.SetHeldElsewhere(held);
  DescribedBus bus(emulated);
  // Both devices are the same updater model, so only these details can set them apart. They share
  // the parent usb1/1-2, and the values 0, 8 and 1 return in the expected text as "interface 0"
  // and "8/1 bytes".
  bus.details[k] = {L"usb1/1-2", L"", 0, 8, 1};
  bus.details[c] = {L"usb1/1-2", L"", 1, 64, 64};

  const cli::Diagnosis d = cli::Diagnose(bus, clock, /*system_bus=*/false);
  ASSERT_EQ(d.interfaces.size(), 3u);
  EXPECT_EQ(d.interfaces[0].verdict, cli::Verdict::kNotChannel);
  EXPECT_EQ(d.interfaces[1].verdict, cli::Verdict::kController);
  EXPECT_EQ(d.interfaces[2].verdict, cli::Verdict::kHeld);
  // One usable controller is enough, though the other two interfaces can't be flashed.
  EXPECT_TRUE(d.CanFlash());
  // The counts come from the emulated bus, which sees each open because the wrapper forwards both
  // Open and TryOpen to it.
  EXPECT_EQ(emulated.OpenCount(k, platform::OpenMode::kWrite), 0) << "a keyboard interface was opened to write";
  EXPECT_EQ(emulated.OpenCount(held, platform::OpenMode::kRead), 0) << "a held controller was probed";
  const std::string text = cli::DoctorText(d);
  EXPECT_NE(text.find("interface 0 of a composite controller (reports of 8/1 bytes): not its update channel"),
            std::string::npos)
      << text;
}

}  // namespace
