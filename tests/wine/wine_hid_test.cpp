// The Windows programs under Wine against emulated controllers that Wine's
// own HID stack (winebus reading hidraw through libudev, hidclass, hid.dll,
// SetupAPI, device notifications) cannot tell from real ones.
//
// This process owns the emulated system (a umockdev testbed) and serves the
// controllers' hidraw nodes; the Wine server it starts inherits the
// emulated system, so every Windows program started here sees the nodes
// through Wine's drivers. Needs (set by scripts/ci/35-wine-hid.sh):
//   VARNIX_WIN_BUILD  the Windows build (cli/varnix-update.exe, bin/...)
//   WINEPREFIX        a prefix whose winebus reads hidraw ("Enable SDL"=0)
//   VARNIX_ARTIFACTS  where screenshots, traces and logs are kept
//   VARNIX_LOCPATH    generated en_US and zh_CN locales (the dialog runs)
//   DISPLAY           an X server (the dialog runs only)
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/texts.h"
#include "hid/hid.h"
#include "platform/language.h"
#include "platform/sim/app_updater.h"
#include "platform/sim/boot_loader.h"
#include "platform/utf.h"
#include "protocol/bytes.h"
#include "support/test_files.h"
#include "tests/linux/child_process.h"
#include "tests/linux/hidraw_testbed.h"

namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;
using testing_support::RecordSpec;
namespace fs = std::filesystem;

// Bounds of the real-time waits. A program start under a running Wine
// server takes 0.1 to 1 s; these are far above what any step needs.
constexpr milliseconds kProgramLimit(30000);
constexpr milliseconds kSeenLimit(15000);

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

struct WineSetup {
  fs::path win_build;
  fs::path prefix;
  fs::path artifacts;
  fs::path work;  // packages
};
WineSetup& Config() {
  static WineSetup setup;
  return setup;
}
umock::HidrawTestbed* g_bed = nullptr;

// A file of the Linux side as Wine's Z: drive shows it.
std::string WinPath(const fs::path& path) {
  std::string s = "Z:" + path.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

std::string StripCr(std::string s) {
  std::string out;
  for (char c : s)
    if (c != '\r') out.push_back(c);
  return out;
}

struct Result {
  int code = -1;
  std::string out;
  std::string err;
  milliseconds took{0};
};

Result RunProgram(const std::vector<std::string>& argv, milliseconds limit = kProgramLimit) {
  const auto start = SteadyClock::now();
  umock::ChildProcess child(argv);
  Result run;
  run.code = child.Wait(limit);
  run.took = std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start);
  run.out = StripCr(child.Out());
  run.err = StripCr(child.Err());
  return run;
}

std::vector<std::string> WineArgs(const fs::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/wine", exe.string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

fs::path Cli() { return Config().win_build / "cli" / "varnix-update.exe"; }
[[maybe_unused]] fs::path Gui() { return Config().win_build / "bin" / "varnix-update.exe"; }

Result RunCli(const std::vector<std::string>& args, milliseconds limit = kProgramLimit) {
  return RunProgram(WineArgs(Cli(), args), limit);
}

std::string Describe(const Result& run) {
  return "exit " + std::to_string(run.code) + " after " + std::to_string(run.took.count()) + " ms\n--- out\n" +
         run.out + "--- err\n" + run.err;
}

// Keeps a scenario's output among the artifacts, passed or not.
void KeepLog(const std::string& name, const std::string& text) {
  std::ofstream(Config().artifacts / (name + ".log"), std::ios::app) << text << "\n";
}

std::string Ids(std::uint16_t vid, std::uint16_t pid) {
  char text[16];
  std::snprintf(text, sizeof text, "%04x:%04x", vid, pid);
  return text;
}

// Polls `varnix-update.exe list` until its output does (or, with
// `present` false, no longer does) hold `needle`; the time it took, or -1.
long WaitListed(const std::string& needle, bool present, Result* last = nullptr) {
  const auto start = SteadyClock::now();
  while (SteadyClock::now() - start < kSeenLimit) {
    Result run = RunCli({"list"});
    const bool listed = run.out.find(needle) != std::string::npos;
    if (last) *last = run;
    if (listed == present)
      return static_cast<long>(std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start).count());
  }
  return -1;
}

// The Wine server for the whole run, started inside the emulated system.
class WineSession : public ::testing::Environment {
 public:
  void SetUp() override {
    WineSetup& c = Config();
    c.win_build = Env("VARNIX_WIN_BUILD");
    c.prefix = Env("WINEPREFIX");
    c.artifacts = Env("VARNIX_ARTIFACTS");
    ASSERT_FALSE(c.win_build.empty() || c.prefix.empty() || c.artifacts.empty())
        << "VARNIX_WIN_BUILD, WINEPREFIX and VARNIX_ARTIFACTS must be set";
    ASSERT_TRUE(fs::exists(Cli())) << Cli();
    fs::create_directories(c.artifacts);
    c.work = c.artifacts / "packages";
    fs::create_directories(c.work);
    // The testbed first: its directory (UMOCKDEV_DIR) is in the environment
    // every Wine process started from here inherits.
    g_bed = new umock::HidrawTestbed();
    const auto start = SteadyClock::now();
    // A server of this prefix left from before would not see the testbed.
    RunProgram({"/usr/bin/wineserver", "-k"}, milliseconds(10000));
    // Its system processes (winedevice.exe with winebus) start with the
    // first program and keep running while the server persists.
    ASSERT_EQ(RunProgram({"/usr/bin/wineserver", "-p"}, milliseconds(10000)).code, 0);
    Result boot = RunProgram({"/usr/bin/wine", "cmd", "/c", "exit"}, milliseconds(60000));
    ASSERT_EQ(boot.code, 0) << Describe(boot);
    std::printf("[ wine     ] server and HID stack started in %ld ms\n",
                static_cast<long>(std::chrono::duration_cast<milliseconds>(SteadyClock::now() - start).count()));
  }
  void TearDown() override {
    RunProgram({"/usr/bin/wineserver", "-k"}, milliseconds(10000));
    delete g_bed;
    g_bed = nullptr;
  }
};

// One plugged controller, unplugged at the end of the scenario.
struct Plugged {
  std::string node;
  std::string ids;
};

class WineHidTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A resume state of an earlier scenario must not steer this one.
    std::error_code ec;
    for (const auto& user : fs::directory_iterator(Config().prefix / "drive_c" / "users", ec))
      fs::remove_all(user.path() / "AppData" / "Local" / "varnix-update", ec);
  }
  void TearDown() override {
    for (const Plugged& p : plugged_)
      if (g_bed->IsPlugged(p.node)) g_bed->Unplug(p.node);
    // The next scenario starts with Wine's view empty again.
    for (const Plugged& p : plugged_)
      EXPECT_GE(WaitListed(p.ids, false), 0) << p.ids << " still listed after its unplug";
  }

  Plugged Plug(std::shared_ptr<sim::Device> device, std::uint16_t pid) {
    umock::NodeOptions options;
    options.vendor_id = kMakerVendorId;
    options.product_id = pid;
    Plugged p{g_bed->Plug(std::move(device), options), Ids(kMakerVendorId, pid)};
    EXPECT_FALSE(p.node.empty());
    plugged_.push_back(p);
    return p;
  }

  // Plugs and waits until Wine's SetupAPI lists it.
  Plugged PlugSeen(std::shared_ptr<sim::Device> device, std::uint16_t pid) {
    Plugged p = Plug(std::move(device), pid);
    Result last;
    const long ms = WaitListed(p.ids, true, &last);
    EXPECT_GE(ms, 0) << "Wine never listed " << p.ids << "\n" << Describe(last);
    return p;
  }

  fs::path WritePackage(const std::string& name, const std::vector<RecordSpec>& records) {
    const fs::path path = Config().work / name;
    const std::vector<std::uint8_t> bytes = testing_support::PackageBytes(records);
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }

  // Every report crossed the node as one 65-byte write with report id 0.
  void ExpectWholeReports(const std::string& node) {
    const auto writes = g_bed->Writes(node);
    EXPECT_FALSE(writes.empty());
    for (const auto& w : writes) {
      ASSERT_EQ(w.size(), platform::kReportSize);
      ASSERT_EQ(w[0], 0);
    }
  }

  std::vector<Plugged> plugged_;
};

std::shared_ptr<sim::AppUpdater> Updater(std::uint32_t version, sim::Faults faults = {}) {
  sim::AppUpdaterConfig config;
  config.boot_version = 0x104;  // no minimum-version rule
  config.firmware_version = version;
  config.faults = faults;
  return std::make_shared<sim::AppUpdater>(config);
}

std::shared_ptr<sim::BootLoader> Loader(std::uint32_t product, sim::Faults faults = {}) {
  sim::BootLoaderConfig config;
  config.product_id = product;
  config.erase_ms = 100;  // the run waits for it in real time
  config.faults = faults;
  return std::make_shared<sim::BootLoader>(config);
}

// What a boot loader's flash holds after a good update: the image, with the
// version word where the product keeps it if that lies inside the image.
std::vector<std::uint8_t> BootImage(const RecordSpec& record) {
  std::vector<std::uint8_t> bytes = testing_support::ImageBytes(record);
  const std::uint32_t at = sim::LayoutForProduct(record.pid).version_address;
  if (at >= record.address && at + 4 <= record.address + record.length)
    PutLe32(&bytes[at - record.address], record.version);
  return bytes;
}

// --- The terminal program ---

struct FlashCase {
  const char* name;
  bool boot;
  std::uint32_t product;  // boot loader's product id (memory layout)
};

class FlashUnderWine : public WineHidTest, public ::testing::WithParamInterface<FlashCase> {};

// Flashes through Wine's HID stack and checks the emulated memory, the
// verify-after-write step and the reports on the wire.
TEST_P(FlashUnderWine, WritesThePackageIntoTheControllersMemory) {
  const FlashCase c = GetParam();
  std::shared_ptr<sim::AppUpdater> updater;
  std::shared_ptr<sim::BootLoader> loader;
  RecordSpec record{.version = 140, .length = 46 * 24 + 17};
  Plugged p;
  if (c.boot) {
    loader = Loader(c.product);
    record.pid = c.product;
    record.address = sim::LayoutForProduct(c.product).image_base;
    p = PlugSeen(loader, kBootLoaderProductId);
  } else {
    updater = Updater(137);
    record.length = 32 * 40 + 5;
    p = PlugSeen(updater, kUpdaterProductId);
  }
  const fs::path package = WritePackage(std::string(c.name) + ".dat", {record});
  const Result run = RunCli({"flash", WinPath(package), "--yes"});
  KeepLog(std::string("flash-") + c.name, Describe(run));
  ASSERT_EQ(run.code, 0) << Describe(run);
  EXPECT_NE(run.out.find("New firmware 1.40 and current is 1.37"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Verified: the controller holds the firmware that was written."), std::string::npos)
      << run.out;
  if (c.boot) {
    EXPECT_EQ(loader->Flash(record.address, record.length), BootImage(record));
    EXPECT_EQ(loader->VersionWord(), 140u);
    EXPECT_TRUE(loader->Finished());
    EXPECT_TRUE(loader->StrayWrites().empty());
  } else {
    EXPECT_EQ(updater->CommittedImage(), testing_support::ImageBytes(record));
    EXPECT_EQ(updater->FirmwareVersion(), 140u);
  }
  ExpectWholeReports(p.node);
}

INSTANTIATE_TEST_SUITE_P(Personalities, FlashUnderWine,
                         ::testing::Values(FlashCase{"app", false, 0}, FlashCase{"boot_3009", true, 0x3009},
                                           FlashCase{"boot_6007", true, 0x6007}),
                         [](const auto& info) { return std::string(info.param.name); });

// What Wine's enumeration hands the program: the interface path, the ids
// and nothing of Wine's own HID devices.
TEST_F(WineHidTest, ListShowsTheControllerByItsInterfacePath) {
  PlugSeen(Updater(137), kUpdaterProductId);
  const Result run = RunCli({"list"});
  KeepLog("list", Describe(run));
  ASSERT_EQ(run.code, 0) << Describe(run);
  std::istringstream lines(run.out);
  std::string line;
  int count = 0;
  while (std::getline(lines, line)) {
    if (line.empty()) continue;
    ++count;
    char lower[32];
    std::snprintf(lower, sizeof lower, "vid_%04x&pid_%04x", kMakerVendorId, kUpdaterProductId);
    std::string path = line.substr(0, line.find(' '));
    for (char& ch : path) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(path.rfind("\\\\?\\hid#", 0), 0u) << line;
    EXPECT_NE(path.find(lower), std::string::npos) << line;
    EXPECT_NE(line.find("application-mode updater"), std::string::npos) << line;
  }
  EXPECT_EQ(count, 1) << run.out;
}

// Started with no command, the program waits; a controller plugged after
// that is announced by Wine's arrival broadcast.
TEST_F(WineHidTest, WaitingProgramNamesAControllerPluggedLater) {
  umock::ChildProcess waiting(WineArgs(Cli(), {}));
  ASSERT_TRUE(waiting.WaitForOutput("Waiting for a controller", kProgramLimit)) << waiting.Out() << waiting.Err();
  const auto plugged_at = SteadyClock::now();
  Plug(Updater(0x0002008C), kUpdaterProductId);
  ASSERT_TRUE(waiting.WaitForOutput("Controller: ", kSeenLimit)) << waiting.Out() << waiting.Err();
  const long ms = static_cast<long>(std::chrono::duration_cast<milliseconds>(SteadyClock::now() - plugged_at).count());
  EXPECT_EQ(waiting.Wait(kProgramLimit), 0) << waiting.Err();
  const std::string out = StripCr(waiting.Out());
  KeepLog("wait-for-arrival", out + StripCr(waiting.Err()));
  EXPECT_NE(out.find("Controller: application-mode updater at \\\\?\\"), std::string::npos) << out;
  EXPECT_NE(out.find("firmware 1.40 beta2"), std::string::npos) << out;
  RecordProperty("arrival_to_named_ms", static_cast<int>(ms));
  std::printf("[ wine     ] plug to \"Controller:\" %ld ms\n", ms);
}

// The controller drops off the bus part-way: the program ends promptly with
// the failure, and a boot-mode flash is taken up again where it stopped.
TEST_F(WineHidTest, UnplugMidUpdateFailsPromptlyAndTheSameCommandResumes) {
  sim::Faults faults;
  faults.unplug_after = 14;  // probe, erase and a few chunks
  auto loader = Loader(0x3009, faults);
  const RecordSpec record{.pid = 0x3009, .version = 140, .address = sim::LayoutForProduct(0x3009).image_base,
                          .length = 46 * 30};
  const Plugged p = PlugSeen(loader, kBootLoaderProductId);
  const fs::path package = WritePackage("resume.dat", {record});
  const Result failed = RunCli({"flash", WinPath(package), "--yes"});
  KeepLog("unplug-boot", Describe(failed));
  EXPECT_NE(failed.code, 0) << Describe(failed);
  EXPECT_LT(failed.took, milliseconds(15000)) << "a bounded end";
  EXPECT_NE(failed.err.find("update failed"), std::string::npos) << Describe(failed);
  const std::string continues = "The same command continues this flash from byte ";
  const std::size_t at = failed.out.find(continues);
  ASSERT_NE(at, std::string::npos) << Describe(failed);
  const long from = std::atol(failed.out.c_str() + at + continues.size());
  EXPECT_GT(from, 0);
  EXPECT_LT(from, static_cast<long>(record.length));
  EXPECT_FALSE(loader->Finished());
  ASSERT_GE(WaitListed(p.ids, false), 0) << "the unplugged loader is still listed";

  // Plugged again (the fault fired once and is spent): the flash resumes.
  PlugSeen(loader, kBootLoaderProductId);
  const Result resumed = RunCli({"flash", WinPath(package), "--yes"});
  KeepLog("unplug-boot", Describe(resumed));
  ASSERT_EQ(resumed.code, 0) << Describe(resumed);
  EXPECT_NE(resumed.out.find("Resuming: " + std::to_string(from) + " of " + std::to_string(record.length)),
            std::string::npos)
      << resumed.out;
  EXPECT_EQ(loader->Flash(record.address, record.length), BootImage(record));
  EXPECT_EQ(loader->VersionWord(), 140u);
  EXPECT_TRUE(loader->Finished());
}

TEST_F(WineHidTest, UnplugMidUpdateOfTheUpdaterFailsPromptly) {
  sim::Faults faults;
  faults.unplug_after = 20;
  auto updater = Updater(137, faults);
  PlugSeen(updater, kUpdaterProductId);
  const fs::path package = WritePackage("unplug-app.dat", {RecordSpec{.version = 140, .length = 32 * 60}});
  const Result run = RunCli({"flash", WinPath(package), "--yes"});
  KeepLog("unplug-app", Describe(run));
  EXPECT_NE(run.code, 0) << Describe(run);
  EXPECT_LT(run.took, milliseconds(15000)) << "a bounded end";
  EXPECT_NE(run.err.find("update failed"), std::string::npos) << Describe(run);
  EXPECT_EQ(updater->FirmwareVersion(), 137u);
  EXPECT_TRUE(updater->CommittedImage().empty());
}

struct SilentCase {
  const char* name;
  bool boot;
};
class SilentUnderWine : public WineHidTest, public ::testing::WithParamInterface<SilentCase> {};

// A controller that takes every report and never answers: a failure within
// the read time-outs, nothing written.
TEST_P(SilentUnderWine, EndsWithAFailureAndWritesNothing) {
  sim::Faults faults;
  faults.silent = true;
  std::shared_ptr<sim::AppUpdater> updater;
  std::shared_ptr<sim::BootLoader> loader;
  RecordSpec record{.version = 140, .length = 46 * 4};
  if (GetParam().boot) {
    loader = Loader(0x3009, faults);
    record.pid = 0x3009;
    record.address = sim::LayoutForProduct(0x3009).image_base;
    PlugSeen(loader, kBootLoaderProductId);
  } else {
    updater = Updater(137, faults);
    PlugSeen(updater, kUpdaterProductId);
  }
  const fs::path package = WritePackage(std::string("silent-") + GetParam().name + ".dat", {record});
  const Result run = RunCli({"flash", WinPath(package), "--yes"});
  KeepLog(std::string("silent-") + GetParam().name, Describe(run));
  EXPECT_NE(run.code, 0) << Describe(run);
  EXPECT_LT(run.took, milliseconds(25000)) << "a bounded end";
  if (loader) {
    EXPECT_TRUE(loader->Writes().empty());
    EXPECT_FALSE(loader->Finished());
  } else {
    EXPECT_TRUE(updater->CommittedImage().empty());
  }
}

INSTANTIATE_TEST_SUITE_P(Personalities, SilentUnderWine,
                         ::testing::Values(SilentCase{"app", false}, SilentCase{"boot", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

// Runs under umockdev's preload library, with the O_NOCTTY one before it
// (see noctty_preload.c); started without them, it starts itself again.
int main(int argc, char** argv) {
  const char* preload = std::getenv("LD_PRELOAD");
  if (!preload || !std::strstr(preload, "libumockdev-preload")) {
    const std::string value = std::string(VARNIX_NOCTTY_PRELOAD) + ":libumockdev-preload.so.0";
    setenv("LD_PRELOAD", value.c_str(), 1);
    execv("/proc/self/exe", argv);
    std::perror("re-running under the umockdev preload library");
    return 2;
  }
  ::testing::InitGoogleTest(&argc, argv);
  ::testing::AddGlobalTestEnvironment(new WineSession);
  return RUN_ALL_TESTS();
}
