// The computer is kept awake for exactly an update: every report of the
// flash is written while the system's hold is taken, none of the
// examination before it, and the hold is let go before the update counts as
// ended. A system that cannot be asked changes nothing of the flash.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "platform/awake.h"
#include "protocol/update_session.h"
#include "support/scripted_observer.h"
#include "support/test_files.h"

namespace {

using testing_support::RecordSpec;

// The system's side: whether a hold is taken now, and how often one was.
class FakeAwake final : public platform::Awake {
 public:
  explicit FakeAwake(bool refuse = false) : refuse_(refuse) {}
  std::unique_ptr<platform::AwakeHold> Hold(const std::wstring& why) override {
    ++asked;
    why_asked = why;
    if (refuse_) return nullptr;
    return std::make_unique<Taken>(*this);
  }
  std::atomic<bool> held{false};
  std::atomic<bool> running_at_release{false};
  int asked = 0;
  std::wstring why_asked;
  UpdateSession* session = nullptr;

 private:
  class Taken final : public platform::AwakeHold {
   public:
    explicit Taken(FakeAwake& owner) : owner_(owner) {
      EXPECT_FALSE(owner_.held.exchange(true)) << "one hold at a time";
    }
    ~Taken() override {
      if (owner_.session) owner_.running_at_release = owner_.session->UpdateRunning();
      owner_.held = false;
    }

   private:
    FakeAwake& owner_;
  };
  const bool refuse_;
};

// Counts the reports the loader is sent with and without the hold.
class Watched final : public sim::Device {
 public:
  Watched(std::shared_ptr<sim::Device> inner, const FakeAwake& awake) : inner_(std::move(inner)), awake_(awake) {}
  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    ++(awake_.held ? held_ : unheld_);
    return inner_->OnOutputReport(report, io);
  }
  void OnPlugged(sim::DeviceIo& io) override { inner_->OnPlugged(io); }
  int held_ = 0;
  int unheld_ = 0;

 private:
  std::shared_ptr<sim::Device> inner_;
  const FakeAwake& awake_;
};

struct AwakeCase {
  const char* name;
  bool refuse;
};

class AwakeDuringUpdate : public ::testing::TestWithParam<AwakeCase> {};

TEST_P(AwakeDuringUpdate, HeldForEveryReportOfTheFlashAndOnlyThen) {
  sim::VirtualClock clock;
  platform::ClockParticipant participant(clock);
  sim::EmulatedBus bus(clock);
  testing_support::ScriptedObserver observer;
  testing_support::TempDir dir;
  FakeAwake awake(GetParam().refuse);

  sim::BootLoaderConfig config;
  config.product_id = 0x3009;
  config.erase_ms = 100;
  auto loader = std::make_shared<sim::BootLoader>(config);
  auto watched = std::make_shared<Watched>(loader, awake);
  bus.Plug(watched, kMakerVendorId, kBootLoaderProductId);
  const RecordSpec record{.pid = 0x3009, .version = 140, .address = loader->Layout().image_base, .length = 46 * 8};
  observer.QueuePackage(dir.Write("fw.dat", testing_support::PackageBytes({record})));

  UpdateSession session(bus, clock, observer);
  session.SetAwake(&awake);
  awake.session = &session;
  session.ResetAndExamine(nullptr, nullptr);
  const int examined = watched->unheld_;
  EXPECT_GT(examined, 0) << "the loader was examined";
  EXPECT_EQ(awake.asked, 0) << "examining is not flashing";

  const UpdateResult result = session.Run();
  EXPECT_EQ(result.outcome, UpdateOutcome::kSucceeded);
  EXPECT_TRUE(loader->Finished());
  EXPECT_EQ(awake.asked, 1);
  EXPECT_FALSE(awake.why_asked.empty()) << "the system is told why";
  EXPECT_FALSE(awake.held) << "let go once the update ended";
  if (!GetParam().refuse) {
    EXPECT_EQ(watched->unheld_, examined) << "every report of the update was written while held";
    EXPECT_GT(watched->held_, 8);
    EXPECT_TRUE(awake.running_at_release) << "let go before the update counts as ended";
  }

  // A second update asks again; a session without one asks nothing.
  observer.QueuePackage(dir.Write("fw2.dat", testing_support::PackageBytes({record})));
  session.Run();
  EXPECT_EQ(awake.asked, 2);
  session.SetAwake(nullptr);
  observer.QueuePackage(dir.Write("fw3.dat", testing_support::PackageBytes({record})));
  session.Run();
  EXPECT_EQ(awake.asked, 2);
}

INSTANTIATE_TEST_SUITE_P(System, AwakeDuringUpdate,
                         ::testing::Values(AwakeCase{"Holds", false}, AwakeCase{"CannotBeAsked", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
