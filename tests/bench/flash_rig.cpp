#include "flash_rig.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include <time.h>

#include "app/updatedlg.h"
#include "platform/language.h"
#include "platform/one_path_bus.h"
#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "support/scripted_dialog_host.h"
#include "emulator/virtual_clock.h"
#include "platform/trace.h"
#include "protocol/bootmode/boot_packet.h"
#include "support/test_files.h"

namespace bench {

const FlashTarget kAppUpdater = {"app", false, 0};
const FlashTarget kBoot3009 = {"boot_3009", true, 0x3009};
const FlashTarget kBootAlt6007 = {"boot_6007_crc", true, 0x6007};

namespace {

// Room for a 256 KiB image above every product's image base.
constexpr std::uint32_t kBenchFlashSize = 1024 * 1024;
// 1.40, newer than what the emulated controllers start with.
constexpr std::uint32_t kPackageVersion = 140;
// Far above any update here; reaching it means the update hung.
constexpr std::uint32_t kUpdateLimitMs = 10 * 60 * 1000;

// Payload offsets of an application-mode data message as the host sends it:
// length byte, lead, type, body length (2), command, data length (2), data.
constexpr std::size_t kAppLengthByte = 0;
constexpr std::size_t kAppType = 2;
constexpr std::size_t kAppCommand = 5;
constexpr std::size_t kAppDataLength = 6;
// A data message without data is 5 message bytes.
constexpr std::uint8_t kAppBareMessage = 5;

struct Classified {
  bool data = false;
  std::uint32_t bytes = 0;
};

// Is this output report (payload, report id removed) an image data message?
Classified ClassifyOut(const FlashTarget& target, const std::uint8_t* payload) {
  Classified c;
  if (target.boot) {
    if (payload[bootmode::kCmdMarker] == bootmode::kMarker &&
        GetLe16(payload + bootmode::kCmdCode) == BOOT_CMD_WRITE_IMAGE) {
      c.data = true;
      c.bytes = GetLe16(payload + bootmode::kCmdDataLen);
    }
    return c;
  }
  if (payload[kAppLengthByte] > kAppBareMessage && payload[kAppType] == FIRMWARE_PACKET &&
      payload[kAppCommand] == SET_FIRMWARE_DATA) {
    c.data = true;
    c.bytes = GetLe16(payload + kAppDataLength);
  }
  return c;
}

std::string Narrow(const std::wstring& w) { return std::string(w.begin(), w.end()); }

double ProcessCpuSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

}  // namespace

BenchPackage MakeBenchPackage(const FlashTarget& target, std::uint32_t image_bytes, const std::string& dir) {
  testing_support::RecordSpec record;
  record.pid = target.pid;
  record.version = kPackageVersion;
  record.length = image_bytes;
  record.address = target.boot ? sim::LayoutForProduct(target.pid).image_base : 0x08004000;
  record.seed = 0x5B;
  BenchPackage p;
  p.image = testing_support::ImageBytes(record);
  p.version = record.version;
  p.address = record.address;
  const std::vector<std::uint8_t> bytes = testing_support::PackageBytes({record});
  const std::string path = dir + "/" + target.name + "_" + std::to_string(image_bytes) + ".dat";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  p.path = std::wstring(path.begin(), path.end());
  return p;
}

// The rig waits for the end of the update on its own: a wait through the
// clock would be woken and re-checked at every report, a cost that is the
// rig's, not the program's.
class EndSignal {
 public:
  void Set(UpdateOutcome outcome) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outcome_ = outcome;
      ended_ = true;
    }
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds limit, UpdateOutcome* outcome) {
    std::unique_lock<std::mutex> lock(mutex_);
    const bool ended = cv_.wait_for(lock, limit, [&] { return ended_; });
    *outcome = outcome_;
    return ended;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool ended_ = false;
  UpdateOutcome outcome_ = UpdateOutcome::kNone;
};

FlashMeasure FlashOnce(ClockKind clock_kind, const FlashTarget& target, const BenchPackage& package,
                       bool frame_timed) {
  FlashMeasure m;
  std::unique_ptr<platform::Clock> owned_clock;
  if (clock_kind == ClockKind::kVirtual) {
    auto virtual_clock = std::make_unique<sim::VirtualClock>();
    // While the rig waits outside the clock, the dialog's thread may be the
    // only one left waiting, with no deadline: that is no deadlock here.
    virtual_clock->SetDeadlockHandler([](std::size_t) {});
    owned_clock = std::move(virtual_clock);
  } else {
    owned_clock = std::make_unique<platform::RealClock>();
  }
  platform::Clock& clock = *owned_clock;
  platform::ClockParticipant participant(clock);
  platform::SetTraceSink(nullptr);
  platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });

  sim::EmulatedBus bus(clock);
  sim::ScriptedDialogHost host(clock);
  // As on the real hosts, the worker's control changes do not wait for the
  // dialog's thread.
  host.SetPostsWaitForIdleDialog(false);

  std::shared_ptr<sim::AppUpdater> updater;
  std::shared_ptr<sim::BootLoader> loader;
  std::shared_ptr<sim::Device> device;
  std::uint16_t product_id;
  if (target.boot) {
    sim::BootLoaderConfig config;
    config.product_id = target.pid;
    config.flash_size = kBenchFlashSize;
    loader = std::make_shared<sim::BootLoader>(config);
    device = loader;
    product_id = kBootLoaderProductId;
  } else {
    updater = std::make_shared<sim::AppUpdater>();
    device = updater;
    product_id = kUpdaterProductId;
  }
  std::shared_ptr<UsbFrameModel> frames;
  if (frame_timed) {
    frames = std::make_shared<UsbFrameModel>(device);
    device = frames;
  }
  bus.Plug(device, kMakerVendorId, product_id);

  auto dlg = std::make_unique<CUpdateDlg>(platform::Services{&bus, &host, &clock});
  EndSignal end;
  dlg->m_onUpdateEnded = [&](const UpdateResult& result) { end.Set(result.outcome); };
  // The figures are those of the flashing itself, comparable over time;
  // the read-back after it is another phase.
  dlg->m_request.policy.verify_after_write = false;
  std::thread ui = clock.Spawn([&] { dlg->DoModal(); });

  // Initialisation (presence check and probe) runs before the first item.
  std::atomic<bool> settled{false};
  host.Post([&] {
    settled.store(true);
    clock.NotifyAll();
  });
  host.WaitFor([&](const sim::Screen&) { return settled.load(); }, kUpdateLimitMs);

  host.QueueFileAnswer(package.path);
  host.QueueMessageBoxAnswer(platform::MsgBoxResult::kOk);  // the version change
  bus.ClearWireLog();
  // Two records per chunk of 32 bytes or more, and room for repeats: the
  // host's time is measured, not the log's growth.
  bus.ReserveWireLog(package.image.size() / 8 + 4096);

  const platform::Micros clock_start = clock.Now();
  const auto wall_start = std::chrono::steady_clock::now();
  const double cpu_start = ProcessCpuSeconds();
  host.PostCommand(platform::kIdUpdateButton);
  UpdateOutcome outcome = UpdateOutcome::kNone;
  clock.DetachCurrentThread();
  const bool done = end.Wait(std::chrono::milliseconds(kUpdateLimitMs), &outcome);
  clock.AttachCurrentThread();
  const double cpu_end = ProcessCpuSeconds();
  const auto wall_end = std::chrono::steady_clock::now();
  m.cpu_seconds = cpu_end - cpu_start;
  m.clock_us = clock.Now() - clock_start;
  m.wall_seconds = std::chrono::duration<double>(wall_end - wall_start).count();

  std::optional<platform::Micros> last_in;
  for (const sim::WireRecord& r : bus.WireLog()) {
    if (r.direction == platform::WireDirection::kIn) {
      ++m.in_reports;
      last_in = r.time;
      continue;
    }
    ++m.out_reports;
    const Classified c = ClassifyOut(target, r.bytes.data() + 1);
    if (!c.data) continue;
    if (m.data_chunks == 0) {
      m.first_data_out = r.time;
    } else {
      // Counted in frames: a write is taken at the boundary after it.
      constexpr platform::Micros kFrame = UsbFrameModel::kFullSpeedFrameUs;
      if (r.time / kFrame - m.last_data_out / kFrame > 2) ++m.slow_cycles;
      if (last_in) {
        m.turnaround_us.push_back(r.time - *last_in);
        m.wake_delay_us.push_back(*last_in % UsbFrameModel::kFullSpeedFrameUs);
      }
    }
    m.last_data_out = r.time;
    ++m.data_chunks;
    m.data_bytes += c.bytes;
  }
  if (frames) m.frames = frames->GetStats();

  if (!done) {
    m.error = "the update did not end";
  } else if (outcome != UpdateOutcome::kSucceeded) {
    m.error = "the update failed: " + Narrow(dlg->Session().State().LastFailure());
  } else if (m.data_bytes != package.image.size()) {
    m.error = "sent " + std::to_string(m.data_bytes) + " image bytes of " + std::to_string(package.image.size());
  } else if (target.boot) {
    std::vector<std::uint8_t> expected = package.image;
    const sim::FlashLayout layout = loader->Layout();
    // Where the version word lies inside the image, it overwrites it.
    if (layout.version_address >= layout.image_base &&
        layout.version_address + 4 <= layout.image_base + expected.size())
      PutLe32(&expected[layout.version_address - layout.image_base], package.version);
    if (loader->Flash(layout.image_base, static_cast<std::uint32_t>(expected.size())) != expected)
      m.error = "the boot loader's flash does not hold the image";
    else if (loader->VersionWord() != package.version)
      m.error = "the boot loader's version word was not written";
  } else if (updater->CommittedImage() != package.image) {
    m.error = "the updater did not commit the image";
  }
  m.ok = m.error.empty();

  host.PostCommand(platform::kIdCancel);
  clock.Join(ui);
  dlg.reset();
  platform::SetUiLanguageOverride(nullptr);
  return m;
}

namespace {

// Answers as a user who picked the package and said yes, and keeps nothing:
// the tests' ScriptedObserver locks and records every progress report, a
// cost the frame-timed runs of many controllers at once should not carry.
class YesObserver final : public UpdateObserver {
 public:
  explicit YesObserver(std::wstring package) : package_(std::move(package)) {}
  void OnDeviceExamined(std::uint32_t, bool, std::uint32_t) override {}
  std::optional<std::wstring> AskPackage() override { return package_; }
  bool AskConfirmation(std::uint32_t, std::uint32_t) override { return true; }
  void Tell(Notice) override {}
  void OnProgress(Phase, int) override {}
  void OnImageSent() override {}
  void OnSucceeded() override {}
  void OnFailed(bool) override {}
  void OnIdle() override {}

 private:
  const std::wstring package_;
};

}  // namespace

std::vector<ManyMeasure> FlashManyFramed(const std::vector<const FlashTarget*>& targets,
                                         const std::vector<BenchPackage>& packages) {
  platform::RealClock clock;
  platform::ClockParticipant participant(clock);
  platform::SetTraceSink(nullptr);
  sim::EmulatedBus bus(clock);
  struct One {
    const FlashTarget* target;
    const BenchPackage* package;
    std::shared_ptr<sim::AppUpdater> updater;
    std::shared_ptr<sim::BootLoader> loader;
    std::wstring path;
    std::unique_ptr<platform::HidBus> view;
    std::unique_ptr<YesObserver> observer;
    std::unique_ptr<UpdateSession> session;
    std::thread thread;
    UpdateOutcome outcome = UpdateOutcome::kNone;
    std::wstring failure;
  };
  std::vector<One> all(targets.size());
  std::size_t wire_records = 0;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    One& one = all[i];
    one.target = targets[i];
    one.package = &packages[i];
    std::shared_ptr<sim::Device> device;
    std::uint16_t product_id;
    if (one.target->boot) {
      sim::BootLoaderConfig config;
      config.product_id = one.target->pid;
      config.flash_size = kBenchFlashSize;
      one.loader = std::make_shared<sim::BootLoader>(config);
      device = one.loader;
      product_id = kBootLoaderProductId;
    } else {
      one.updater = std::make_shared<sim::AppUpdater>();
      device = one.updater;
      product_id = kUpdaterProductId;
    }
    one.path = bus.Plug(std::make_shared<UsbFrameModel>(device), kMakerVendorId, product_id);
    one.view = platform::MakeOnePathBus(bus, one.path);
    one.observer = std::make_unique<YesObserver>(one.package->path);
    one.session = std::make_unique<UpdateSession>(*one.view, clock, *one.observer);
    wire_records += one.package->image.size() / 8 + 4096;  // as in FlashOnce
  }
  // Room for every controller's records at once: growing the shared log
  // mid-run copies it under the bus's lock and stalls every controller.
  bus.ReserveWireLog(wire_records);
  for (One& one : all)
    one.thread = clock.Spawn([&one] {
      if (!one.session->Examine()) return;
      UpdateRequest request;
      request.policy.verify_after_write = false;  // the flashing itself, as FlashOnce measures it
      const UpdateResult result = one.session->Run(request);
      one.outcome = result.outcome;
      one.failure = result.failure;
    });
  for (One& one : all) clock.Join(one.thread);

  std::vector<ManyMeasure> out;
  const std::vector<sim::WireRecord> log = bus.WireLog();
  for (const One& one : all) {
    ManyMeasure m;
    m.name = one.target->name;
    platform::Micros first = 0, last = 0;
    std::uint64_t bytes = 0;
    for (const sim::WireRecord& r : log) {
      if (r.path != one.path || r.direction != platform::WireDirection::kOut) continue;
      const Classified c = ClassifyOut(*one.target, r.bytes.data() + 1);
      if (!c.data) continue;
      if (m.data_chunks == 0) {
        first = r.time;
      } else {
        constexpr platform::Micros kFrame = UsbFrameModel::kFullSpeedFrameUs;
        if (r.time / kFrame - last / kFrame > 2) ++m.slow_cycles;
      }
      last = r.time;
      ++m.data_chunks;
      bytes += c.bytes;
    }
    const double chunk = one.target->boot ? 46 : 32;
    const double span = static_cast<double>(last - first) * 1e-6;
    if (m.data_chunks > 1 && span > 0)
      m.pct_of_limit = 100.0 * (static_cast<double>(m.data_chunks - 1) * chunk / span) / (chunk / 0.002);
    if (one.outcome != UpdateOutcome::kSucceeded)
      m.error = "the update failed: " + Narrow(one.failure);
    else if (bytes != one.package->image.size())
      m.error = "sent " + std::to_string(bytes) + " image bytes of " + std::to_string(one.package->image.size());
    else if (one.updater && one.updater->CommittedImage() != one.package->image)
      m.error = "the updater did not commit the image";
    else if (one.loader && one.loader->VersionWord() != one.package->version)
      m.error = "the boot loader's version word was not written";
    m.ok = m.error.empty();
    out.push_back(m);
  }
  return out;
}

}  // namespace bench
