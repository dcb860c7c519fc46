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

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/texts.h"
#include "hid/hid.h"
#include "platform/language.h"
#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "platform/utf.h"
#include "protocol/bytes.h"
#include "protocol/constants.h"
#include "support/restarting_devices.h"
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
fs::path Gui() { return Config().win_build / "bin" / "varnix-update.exe"; }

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
  return testing_support::ImageWithVersionWord(record, record.address,
                                               sim::LayoutForProduct(record.pid).version_address, record.version);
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

  // The capabilities Wine derives from the controller's report descriptor:
  // the 65-byte reports the backend reads and writes, id byte included.
  const Result caps = RunProgram(WineArgs(Config().win_build / "bin" / "varnix_hid_caps.exe", {}));
  KeepLog("list", Describe(caps));
  ASSERT_EQ(caps.code, 0) << Describe(caps);
  const std::string ids = Ids(kMakerVendorId, kUpdaterProductId);
  const std::size_t at = caps.out.find("\t" + ids + "\t");
  ASSERT_NE(at, std::string::npos) << caps.out;
  const std::string ours = caps.out.substr(at, caps.out.find('\n', at) - at);
  EXPECT_EQ(ours, "\t" + ids + "\tin=65\tout=65\tfeature=0\tpage=0xff00") << caps.out;
}

// What the backend's Describe tells of a controller through Wine's HID
// stack: the report sizes the channel is chosen by (the capabilities' 65
// bytes, less the report id), the interface number of the path (none: the
// emulated controller has one interface, and Wine then puts no `&mi_` in
// the path, as Windows does), and the USB serial (the testbed's). Wine 8
// cannot tell the port: CM_Get_Parent answers CR_NO_SUCH_DEVNODE for its
// HID devices, so the port stays empty and the write lock falls back to
// the path; the line is kept among the artifacts.
TEST_F(WineHidTest, DescribeTellsTheReportSizesAndThePort) {
  PlugSeen(Updater(137), kUpdaterProductId);
  const Result caps = RunProgram(WineArgs(Config().win_build / "bin" / "varnix_hid_caps.exe", {}));
  KeepLog("describe", Describe(caps));
  ASSERT_EQ(caps.code, 0) << Describe(caps);
  const std::string ids = Ids(kMakerVendorId, kUpdaterProductId);
  const std::size_t at = caps.out.find("\t" + ids + "\t");
  ASSERT_NE(at, std::string::npos) << caps.out;
  const std::size_t start = caps.out.rfind('\n', at) == std::string::npos ? 0 : caps.out.rfind('\n', at) + 1;
  const std::string path = caps.out.substr(start, at - start);
  const std::size_t d = caps.out.find(path + "\tdescribe\t");
  ASSERT_NE(d, std::string::npos) << caps.out;
  const std::string line = caps.out.substr(d + path.size(), caps.out.find('\n', d) - d - path.size());
  EXPECT_NE(line.find("\tinput=64\toutput=64"), std::string::npos) << line;
  const bool composite = path.find("&mi_") != std::string::npos;
  EXPECT_EQ(line.find("\tinterface=-1\t") == std::string::npos, composite) << line;
  EXPECT_EQ(line.find("\tserial=\t"), std::string::npos) << "the testbed's serial: " << line;
  std::printf("[ wine     ] Describe: %s%s\n", path.c_str(), line.c_str());
}

// Another program holds the controller open for reading and writing,
// shared both ways, as Windows itself and game launchers hold game
// controllers: the flash goes on beside it.
TEST_F(WineHidTest, AnotherProgramHoldingItSharedDoesNotStopTheFlash) {
  auto updater = Updater(137);
  PlugSeen(updater, kUpdaterProductId);
  umock::ChildProcess holder(WineArgs(Config().win_build / "bin" / "varnix_hid_caps.exe",
                                      {"--hold", Ids(kMakerVendorId, kUpdaterProductId), "60000"}));
  ASSERT_TRUE(holder.WaitForOutput("holding ", kProgramLimit)) << holder.Out() << holder.Err();
  const RecordSpec record{.version = 140, .length = 32 * 40 + 5};
  const fs::path package = WritePackage("shared-holder.dat", {record});
  const Result run = RunCli({"flash", WinPath(package), "--yes"});
  KeepLog("shared-holder", Describe(run));
  ASSERT_EQ(run.code, 0) << Describe(run);
  EXPECT_NE(run.out.find("Verified: the controller holds the firmware that was written."), std::string::npos)
      << run.out;
  EXPECT_EQ(updater->CommittedImage(), testing_support::ImageBytes(record));
}

// Two of our programs on one controller: the second finds the first's lock
// and gives up before it writes anything; the first's flash is whole.
TEST_F(WineHidTest, ASecondProgramOfOursGivesUpBeforeWriting) {
  auto updater = Updater(137);
  const Plugged p = PlugSeen(updater, kUpdaterProductId);
  const RecordSpec record{.version = 140, .length = 64 * 1024, .seed = 5};
  const fs::path package = WritePackage("two-programs.dat", {record});
  umock::ChildProcess first(WineArgs(Cli(), {"flash", WinPath(package), "--yes"}));
  ASSERT_TRUE(first.WaitForOutput("New firmware 1.40", kProgramLimit)) << first.Out() << first.Err();
  // Well into the transfer: the first program holds the controller.
  const std::size_t examined = g_bed->Writes(p.node).size();
  const auto until = SteadyClock::now() + kSeenLimit;
  while (g_bed->Writes(p.node).size() < examined + 100 && SteadyClock::now() < until)
    first.WaitForOutput("Verified", milliseconds(50));
  ASSERT_GE(g_bed->Writes(p.node).size(), examined + 100) << "the first flash is not writing";

  const fs::path trace = Config().artifacts / "second-program-trace.txt";
  const fs::path reports = Config().artifacts / "second-program-reports.txt";
  fs::remove(trace);
  fs::remove(reports);
  const Result second =
      RunCli({"--trace-file", WinPath(trace), "--record", WinPath(reports), "flash", WinPath(package), "--yes"});
  KeepLog("second-program", Describe(second));
  EXPECT_NE(second.code, 0) << Describe(second);
  EXPECT_NE((second.out + second.err).find("the controller is in use by another program"), std::string::npos)
      << Describe(second);
  std::ifstream in(reports);
  const std::string recorded((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(recorded.find(" OUT "), std::string::npos) << "the second program wrote:\n" << recorded;
  std::ifstream trace_in(trace);
  const std::string trace_text((std::istreambuf_iterator<char>(trace_in)), std::istreambuf_iterator<char>());
  EXPECT_NE(trace_text.find("held by another program of ours"), std::string::npos) << trace_text;

  const int code = first.Wait(milliseconds(300000));  // a loaded machine slows it many times
  const std::string out = StripCr(first.Out());
  KeepLog("second-program", "first program: exit " + std::to_string(code) + "\n" + out + StripCr(first.Err()));
  ASSERT_EQ(code, 0) << out << first.Err();
  EXPECT_NE(out.find("Verified: the controller holds the firmware that was written."), std::string::npos) << out;
  EXPECT_EQ(updater->CommittedImage(), testing_support::ImageBytes(record));
}

// --- The controller's restart at the end of an update ---

std::string ReadText(const fs::path& file) {
  std::ifstream in(file);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

using testing_support::QuietAfterRestart;

// The updater leaves the bus at SET_FIRMWARE_END and comes back 1.5 s later
// as a new hidraw node on the same port, reporting the new version: the
// program follows it (by its serial: Wine tells no port) and ends
// "Verified". Wine names the interface path after the USB port and ids, so
// the path it comes back on is the same one here (both are kept in the
// log); a path that changes is followed in ABootLoaderThatComesBack...
TEST_F(WineHidTest, AnUpdaterThatRestartsOntoANewNodeIsFollowedToVerified) {
  sim::AppUpdaterConfig config;
  config.boot_version = 0x104;
  config.firmware_version = 137;
  config.envelope.restart_after_end_ms = 1500;
  auto updater = std::make_shared<sim::AppUpdater>(config);
  const Plugged p = PlugSeen(updater, kUpdaterProductId);
  const int port = g_bed->PortOf(p.node);
  const RecordSpec record{.version = 140, .length = 32 * 40 + 5};
  const fs::path package = WritePackage("restart-app.dat", {record});
  const fs::path trace = Config().artifacts / "restart-app-trace.txt";
  fs::remove(trace);
  const Result run = RunCli({"--trace-file", WinPath(trace), "flash", WinPath(package), "--yes"});
  const std::string again = g_bed->NodeOnPort(port);
  if (!again.empty()) plugged_.push_back({again, p.ids});
  KeepLog("restart-app", Describe(run));
  ASSERT_EQ(run.code, 0) << Describe(run) << ReadText(trace);
  EXPECT_NE(run.out.find("Verified: the controller holds the firmware that was written."), std::string::npos)
      << run.out;
  EXPECT_EQ(updater->FirmwareVersion(), 140u);
  EXPECT_EQ(updater->CommittedImage(), testing_support::ImageBytes(record));
  EXPECT_NE(again, p.node) << "it came back as another node";
  const std::string text = ReadText(trace);
  EXPECT_NE(text.find("verify: cur_devVersion 0x8c, desVersion 0x8c"), std::string::npos) << text;
  // The paths the program served, as Wine named them before and after.
  std::string paths;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("m_DevicePath:", 0) == 0 && paths.find(line) == std::string::npos) paths += line + "\n";
  KeepLog("restart-app", "nodes " + p.node + " then " + again + "\n" + paths);
  std::printf("[ wine     ] restart: node %s then %s; %s", p.node.c_str(), again.c_str(), paths.c_str());
}

// A boot loader that leaves at its closing command and comes back on the
// same port as the updater, with the updater's ids: the program follows it
// and shows the version the updater now reports.
using testing_support::LeavesAtFinish;

TEST_F(WineHidTest, ABootLoaderThatComesBackAsTheUpdaterShowsItsNewVersion) {
  auto loader = Loader(0x3009);
  const RecordSpec record{.pid = 0x3009, .version = 140, .address = sim::LayoutForProduct(0x3009).image_base,
                          .length = 46 * 10};
  const Plugged p = PlugSeen(std::make_shared<LeavesAtFinish>(loader), kBootLoaderProductId);
  const int port = g_bed->PortOf(p.node);
  const fs::path package = WritePackage("restart-boot.dat", {record});
  const fs::path trace = Config().artifacts / "restart-boot-trace.txt";
  fs::remove(trace);
  umock::ChildProcess run(WineArgs(Cli(), {"--trace-file", WinPath(trace), "flash", WinPath(package), "--yes"}));
  // The firmware starts: the updater, on the same port, a new node.
  ASSERT_TRUE(g_bed->WaitRemoved(p.node, static_cast<int>(kProgramLimit.count()))) << run.Out() << run.Err();
  // A USB device takes a while to come back: not before Wine has let the
  // loader go (plugged at once on the same port, Wine sometimes never
  // showed the updater).
  ASSERT_GE(WaitListed(p.ids, false), 0) << "the loader is still listed";
  umock::NodeOptions options;
  options.vendor_id = kMakerVendorId;
  options.product_id = kUpdaterProductId;
  options.port = port;
  const std::string back = g_bed->Plug(Updater(loader->VersionWord()), options);
  plugged_.push_back({back, Ids(kMakerVendorId, kUpdaterProductId)});
  const int code = run.Wait(kProgramLimit);
  const std::string out = StripCr(run.Out());
  KeepLog("restart-boot", "exit " + std::to_string(code) + "\n" + out + StripCr(run.Err()));
  ASSERT_EQ(code, 0) << out << run.Err() << ReadText(trace);
  EXPECT_EQ(loader->Flash(record.address, record.length), BootImage(record));
  const std::string text = ReadText(trace);
  // Another interface path (the updater's ids), told by its serial alone.
  char updater_path[64];
  std::snprintf(updater_path, sizeof updater_path, "the controller is back on \\\\?\\hid#vid_%04x&pid_%04x",
                kMakerVendorId, kUpdaterProductId);
  EXPECT_NE(text.find(updater_path), std::string::npos) << text;
  EXPECT_NE(text.find("BootUpdate: back as the updater, version 0x8c"), std::string::npos) << text;
}

// Two of our programs on one controller, the second started while the
// first's controller has left the bus at SET_FIRMWARE_END and is not yet
// back: the first holds the controller by its serial across the restart,
// so the second, tried until it finds the controller back on the bus, is
// refused there. No attempt writes while the first holds it: one whose
// probe was refused may still find the controller free when it starts the
// update, if the first ended in between, and flash it again then, after
// the first.
TEST_F(WineHidTest, ASecondProgramStartedDuringTheRestartGivesUpBeforeWriting) {
  sim::AppUpdaterConfig config;
  config.boot_version = 0x104;
  config.firmware_version = 137;
  // Back 1 s after the end, answering 4 s later: the first program has
  // 5 s of its 10 s left to see its answer, on a loaded machine too, and a
  // second program, which takes 1 to 4 s to start under Wine here, finds
  // the controller back while the first still holds it.
  config.envelope.restart_after_end_ms = 1000;
  auto updater = std::make_shared<sim::AppUpdater>(config);
  const Plugged p = PlugSeen(std::make_shared<QuietAfterRestart>(updater, platform::MsToUs(4000)),
                             kUpdaterProductId);
  const int port = g_bed->PortOf(p.node);
  const RecordSpec record{.version = 140, .length = 32 * 40 + 5};
  const fs::path package = WritePackage("restart-two-programs.dat", {record});
  const auto t0 = SteadyClock::now();
  auto since = [t0] { return std::chrono::duration_cast<milliseconds>(SteadyClock::now() - t0).count(); };
  const fs::path first_trace = Config().artifacts / "restart-first-trace.txt";
  fs::remove(first_trace);
  umock::ChildProcess first(
      WineArgs(Cli(), {"--trace-file", WinPath(first_trace), "flash", WinPath(package), "--yes"}));
  ASSERT_TRUE(g_bed->WaitRemoved(p.node, static_cast<int>(kProgramLimit.count()))) << first.Out() << first.Err();
  std::atomic<long long> first_ended{-1};
  int code = -1;
  std::thread waiter([&] {
    code = first.Wait(kProgramLimit);
    first_ended = since();
  });

  std::string attempts;
  bool refused = false;
  for (int attempt = 0; !refused && first_ended < 0 && since() < kSeenLimit.count(); ++attempt) {
    const bool back_before = !g_bed->NodeOnPort(port).empty();
    const fs::path trace = Config().artifacts / ("restart-second-trace-" + std::to_string(attempt) + ".txt");
    const fs::path reports = Config().artifacts / ("restart-second-reports-" + std::to_string(attempt) + ".txt");
    fs::remove(trace);
    fs::remove(reports);
    const long long started = since();
    const Result second =
        RunCli({"--trace-file", WinPath(trace), "--record", WinPath(reports), "flash", WinPath(package), "--yes"});
    attempts += "attempt " + std::to_string(attempt) + (back_before ? " (back)" : " (away)") + " at " +
                std::to_string(started) + " ms: " + Describe(second) + "\n";
    refused = ReadText(trace).find("held by another program of ours") != std::string::npos;
    // The record's times count from the program's own start, which comes
    // after `started`: started + that time is at or before the write.
    const std::string recorded = ReadText(reports);
    const std::size_t out = recorded.find(" OUT ");
    if (out == std::string::npos) continue;
    const std::size_t line = recorded.rfind('\n', out);
    const double at_ms = std::atof(recorded.c_str() + (line == std::string::npos ? 0 : line + 1));
    const long long ended = first_ended;
    EXPECT_TRUE(ended >= 0 && started + static_cast<long long>(at_ms) >= ended)
        << "the second program wrote at " << started + static_cast<long long>(at_ms)
        << " ms, the first ended at " << ended << " ms\n" << recorded.substr(line == std::string::npos ? 0 : line, 200);
  }
  waiter.join();
  KeepLog("restart-second-program", attempts);
  EXPECT_TRUE(refused) << "no attempt found the controller held\n" << attempts;
  const std::string again = g_bed->NodeOnPort(port);
  if (!again.empty()) plugged_.push_back({again, p.ids});

  const std::string out = StripCr(first.Out());
  KeepLog("restart-second-program", "first program: exit " + std::to_string(code) + " at " +
                                        std::to_string(first_ended) + " ms\n" + out + StripCr(first.Err()));
  // The first ends as the floor allows: verified, or sent but not
  // confirmed (measured: while a second program examines the controller,
  // the first's follow asked only twice in its 10 s; see its trace).
  ASSERT_EQ(code, 0) << out << first.Err();
  const bool verified =
      out.find("Verified: the controller holds the firmware that was written.") != std::string::npos;
  const bool unconfirmed =
      out.find("The firmware was sent, but the controller did not confirm it.") != std::string::npos;
  EXPECT_TRUE(verified || unconfirmed) << out;
  RecordProperty("first_verified", verified ? 1 : 0);
  std::printf("[ wine     ] second program refused during the restart; the first ended %s\n",
              verified ? "verified" : "sent but not confirmed");
  EXPECT_EQ(updater->CommittedImage(), testing_support::ImageBytes(record));
}

// A device with the controller's ids whose descriptor declares 32-byte
// reports: Windows refuses the 65-byte ones, and the trace says why.
TEST_F(WineHidTest, OtherReportLengthIsNamedInTheTrace) {
  auto updater = Updater(137);
  umock::NodeOptions options;
  options.vendor_id = kMakerVendorId;
  options.product_id = kUpdaterProductId;
  options.report_bytes = 32;
  const Plugged p{g_bed->Plug(updater, options), Ids(kMakerVendorId, kUpdaterProductId)};
  plugged_.push_back(p);
  ASSERT_GE(WaitListed(p.ids, true), 0);
  const fs::path package = WritePackage("short-reports.dat", {RecordSpec{.version = 140, .length = 64}});
  const fs::path trace = Config().artifacts / "short-reports-trace.txt";
  fs::remove(trace);
  const Result run = RunCli({"--trace-file", WinPath(trace), "flash", WinPath(package), "--yes"});
  KeepLog("short-reports", Describe(run));
  EXPECT_NE(run.code, 0) << Describe(run);
  std::ifstream in(trace);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("output report length 33, not 65: \\\\?\\hid#"), std::string::npos) << text;
  EXPECT_NE(text.find("input report length 33, not 65: "), std::string::npos) << text;
  // What reached the node: Wine passes the writes on cut to the declared
  // length (the emulated device then takes none of them as a report).
  std::string sizes;
  for (const auto& w : g_bed->Writes(p.node)) sizes += std::to_string(w.size()) + " ";
  KeepLog("short-reports", "write sizes at the node: " + sizes);
  EXPECT_TRUE(updater->CommittedImage().empty());
}

// How long Wine takes to show a plug and an unplug in SetupAPI.
TEST_F(WineHidTest, PlugAndUnplugReachSetupApiPromptly) {
  const Plugged p = Plug(Updater(137), kUpdaterProductId);
  const long plug_ms = WaitListed(p.ids, true);
  ASSERT_GE(plug_ms, 0) << "never listed";
  ASSERT_TRUE(g_bed->Unplug(p.node));
  const long unplug_ms = WaitListed(p.ids, false);
  ASSERT_GE(unplug_ms, 0) << "still listed";
  RecordProperty("plug_to_listed_ms", static_cast<int>(plug_ms));
  RecordProperty("unplug_to_unlisted_ms", static_cast<int>(unplug_ms));
  std::printf("[ wine     ] plug to listed %ld ms, unplug to unlisted %ld ms (each poll starts a program)\n", plug_ms,
              unplug_ms);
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
  const fs::path trace = Config().artifacts / "unplug-boot-trace.txt";
  const fs::path record_file = Config().artifacts / "unplug-boot-reports.txt";
  fs::remove(trace);
  fs::remove(record_file);
  const Result failed =
      RunCli({"--trace-file", WinPath(trace), "--record", WinPath(record_file), "flash", WinPath(package), "--yes"});
  KeepLog("unplug-boot", Describe(failed));
  EXPECT_NE(failed.code, 0) << Describe(failed);
  EXPECT_LT(failed.took, milliseconds(15000)) << "a bounded end";
  EXPECT_NE(failed.err.find("update failed"), std::string::npos) << Describe(failed);
  const std::string continues = "Resume point saved: the same command continues from byte ";
  const std::size_t at = failed.out.find(continues);
  ASSERT_NE(at, std::string::npos) << Describe(failed);
  const long from = std::atol(failed.out.c_str() + at + continues.size());
  EXPECT_GT(from, 0);
  EXPECT_LT(from, static_cast<long>(record.length));
  EXPECT_FALSE(loader->Finished());
  ASSERT_GE(WaitListed(p.ids, false), 0) << "the unplugged loader is still listed";

  // Plugged again (the fault fired once and is spent): the flash resumes.
  PlugSeen(loader, kBootLoaderProductId);
  const Result resumed =
      RunCli({"--trace-file", WinPath(trace), "--record", WinPath(record_file), "flash", WinPath(package), "--yes"});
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

// --- The dialog, end to end on an X display ---

// What varnix_dlg_state.exe reads off the screen.
struct Box {
  std::string title;
  std::string text;
  int x = -1, y = -1;  // its default button
};
struct Screen {
  bool main = false;
  std::string title;
  bool button = false;
  int progress = -1;
  bool success = false;
  int x = -1, y = -1;  // the update button
  std::vector<Box> boxes;
  std::string raw;
  bool HasBox(const std::string& text) const {
    for (const Box& b : boxes)
      if (b.text.find(text) != std::string::npos) return true;
    return false;
  }
  const Box* FindBox(const std::string& text) const {
    for (const Box& b : boxes)
      if (b.text.find(text) != std::string::npos) return &b;
    return nullptr;
  }
};

void ParseClick(const std::string& field, int* x, int* y) {
  if (field.rfind("click=", 0) == 0) std::sscanf(field.c_str() + 6, "%d,%d", x, y);
}

Screen ReadScreen() {
  Screen screen;
  const Result r = RunProgram(WineArgs(Config().win_build / "bin" / "varnix_dlg_state.exe", {}));
  screen.raw = r.out;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '\t');) f.push_back(x);
    if (f.size() == 6 && f[0] == "main") {
      screen.main = true;
      screen.title = f[1];
      screen.button = f[2] == "button=1";
      screen.progress = std::atoi(f[3].c_str() + std::strlen("progress="));
      screen.success = f[4] == "success=1";
      ParseClick(f[5], &screen.x, &screen.y);
    } else if (f.size() == 4 && f[0] == "box") {
      Box b{f[1], f[2]};
      ParseClick(f[3], &b.x, &b.y);
      screen.boxes.push_back(b);
    }
  }
  return screen;
}

// Polls the screen until `done` holds; every screen read goes to `each`.
bool WaitScreen(const std::function<bool(const Screen&)>& done, milliseconds limit, Screen* last,
                const std::function<void(const Screen&)>& each = nullptr) {
  const auto until = SteadyClock::now() + limit;
  do {
    *last = ReadScreen();
    if (each) each(*last);
    if (done(*last)) return true;
  } while (SteadyClock::now() < until);
  return false;
}

void X(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  const Result r = RunProgram(argv, milliseconds(10000));
  EXPECT_EQ(r.code, 0) << Describe(r);
}
void Click(int x, int y) { X({"mousemove", std::to_string(x), std::to_string(y), "click", "1"}); }

struct DialogCase {
  const char* lang;
  const char* locale;
  std::uint16_t langid;
};

class DialogUnderWine : public WineHidTest, public ::testing::WithParamInterface<DialogCase> {
 protected:
  void SetUp() override {
    WineHidTest::SetUp();
    if (Env("DISPLAY").empty()) GTEST_SKIP() << "no display";
    const DialogCase c = GetParam();
    platform::SetUiLanguageOverride([lang = c.langid] { return lang; });
    // The dialog takes its language from the locale Wine starts it in.
    saved_ = {{"LANG", Env("LANG")}, {"LC_ALL", Env("LC_ALL")}, {"LOCPATH", Env("LOCPATH")},
              {"VARNIX_TRACE_FILE", Env("VARNIX_TRACE_FILE")}};
    setenv("LANG", c.locale, 1);
    setenv("LC_ALL", c.locale, 1);
    setenv("LOCPATH", Env("VARNIX_LOCPATH").c_str(), 1);
    const fs::path trace = Config().artifacts / (std::string("dialog-") + c.lang + "-trace.txt");
    fs::remove(trace);
    setenv("VARNIX_TRACE_FILE", WinPath(trace).c_str(), 1);
    // The file dialog opens in the program's working directory: the packages.
    saved_cwd_ = fs::current_path();
    fs::current_path(Config().work);
  }
  void TearDown() override {
    // The program is still on screen: the picture shows where it stopped.
    if (HasFailure()) Shot("at-failure");
    if (program_) {
      KeepLog(std::string("dialog-") + GetParam().lang, StripCr(program_->Out()) + StripCr(program_->Err()));
      program_.reset();
    }
    fs::current_path(saved_cwd_);
    for (const auto& [name, value] : saved_) {
      if (value.empty())
        unsetenv(name.c_str());
      else
        setenv(name.c_str(), value.c_str(), 1);
    }
    platform::SetUiLanguageOverride(nullptr);
    WineHidTest::TearDown();
  }

  static std::string Text(int index) { return platform::ToUtf8(LookupText(index)); }

  void Shot(const std::string& step) {
    char number[16];
    std::snprintf(number, sizeof number, "%02d", ++shots_);
    const fs::path file = Config().artifacts / (std::string("dialog-") + GetParam().lang + "-" + number + "-" + step + ".png");
    const Result r = RunProgram({"/usr/bin/import", "-display", Env("DISPLAY"), "-window", "root", "-crop",
                                 "640x480+0+0", file.string()},
                                milliseconds(20000));
    EXPECT_EQ(r.code, 0) << Describe(r);
  }

  // Clicks the update button, picks `package` in the file dialog, and OKs
  // the confirmation, whose text is checked. Screenshots on the way when
  // `shots`.
  void StartUpdate(const Screen& now, const fs::path& package, const std::string& confirm, bool shots) {
    // A click that lands while Wine is still re-activating the dialog (just
    // after a message box closed) can be lost; a user clicks again.
    Screen s;
    bool opened = false;
    for (int attempt = 0; attempt < 3 && !opened; ++attempt) {
      Click(now.x, now.y);
      opened = WaitScreen([](const Screen& x) { return !x.boxes.empty(); }, milliseconds(5000), &s);
    }
    ASSERT_TRUE(opened) << "no file dialog\n" << s.raw;
    // Wine draws the dialog a moment after it exists.
    if (shots) {
      ReadScreen();
      Shot("file-dialog");
    }
    // The file name box has the focus.
    X({"type", "--delay", "10", WinPath(package)});
    X({"key", "Return"});
    ASSERT_TRUE(WaitScreen([&](const Screen& x) { return x.HasBox(confirm); }, kSeenLimit, &s))
        << "no confirmation \"" << confirm << "\"\n" << s.raw;
    if (shots) {
      ReadScreen();
      Shot("confirm");
    }
    const Box* ok = s.FindBox(confirm);
    Click(ok->x, ok->y);
  }

  std::vector<std::pair<std::string, std::string>> saved_;
  std::unique_ptr<umock::ChildProcess> program_;
  fs::path saved_cwd_;
  int shots_ = 0;
};

// The whole flow a user goes through, in each language: no controller, a
// controller plugged in, an update, then an unplug in the middle of the
// next one and the controller back.
TEST_P(DialogUnderWine, FollowsTheControllerAndFlashesIt) {
  const fs::path package = WritePackage(std::string("dialog-") + GetParam().lang + ".dat",
                                        {RecordSpec{.version = 140, .length = 32 * 1024}});
  const fs::path next = WritePackage(std::string("dialog-next-") + GetParam().lang + ".dat",
                                     {RecordSpec{.version = 141, .length = 96 * 1024, .seed = 9}});
  program_ = std::make_unique<umock::ChildProcess>(WineArgs(Gui(), {}));
  Screen s;
  ASSERT_TRUE(WaitScreen([](const Screen& x) { return x.main; }, milliseconds(60000), &s))
      << "the dialog never came up";
  EXPECT_EQ(s.title, Text(kTextTitle));
  EXPECT_FALSE(s.button) << "no controller: the button is disabled";
  Shot("no-controller");

  auto updater = Updater(137);
  auto plugged_at = SteadyClock::now();
  Plugged p = Plug(updater, kUpdaterProductId);
  ASSERT_TRUE(WaitScreen([](const Screen& x) { return x.button; }, kSeenLimit, &s)) << s.raw;
  const long arrival_ms =
      static_cast<long>(std::chrono::duration_cast<milliseconds>(SteadyClock::now() - plugged_at).count());
  // The title follows once the controller has been asked its version.
  const std::string with_version = Text(kTextTitle) + "(DaraZov V1.37)";
  EXPECT_TRUE(WaitScreen([&](const Screen& x) { return x.title == with_version; }, kSeenLimit, &s)) << s.raw;
  Shot("controller-plugged");

  ASSERT_NO_FATAL_FAILURE(StartUpdate(s, package, "1.40", true));
  std::vector<int> seen;
  bool progress_shot = false;
  const std::string upgraded = Text(kTextUpgraded);
  ASSERT_TRUE(WaitScreen([&](const Screen& x) { return x.HasBox(upgraded); }, milliseconds(60000), &s,
                         [&](const Screen& x) {
                           if (!x.main) return;
                           if (seen.empty() || seen.back() != x.progress) seen.push_back(x.progress);
                           if (!progress_shot && x.progress > 0 && x.progress < 100) {
                             progress_shot = true;
                             Shot("progress");
                           }
                         }))
      << s.raw;
  EXPECT_EQ(s.progress, 100);
  Shot("success-box");
  std::string positions;
  for (int v : seen) positions += std::to_string(v) + " ";
  EXPECT_GE(seen.size(), 2u) << "the bar moved: " << positions;
  EXPECT_EQ(updater->CommittedImage(), testing_support::ImageBytes(RecordSpec{.version = 140, .length = 32 * 1024}));
  EXPECT_EQ(updater->FirmwareVersion(), 140u);
  Click(s.FindBox(upgraded)->x, s.FindBox(upgraded)->y);
  // Once the box is closed: the success label, the bar back at 0.
  ASSERT_TRUE(WaitScreen([](const Screen& x) { return x.boxes.empty() && x.button; }, kSeenLimit, &s)) << s.raw;
  EXPECT_TRUE(s.success) << "the success label\n" << s.raw;
  EXPECT_EQ(s.progress, 0);
  Shot("success-label");

  // The next update loses its controller part-way.
  ASSERT_NO_FATAL_FAILURE(StartUpdate(s, next, "1.41", false));
  ASSERT_TRUE(WaitScreen([](const Screen& x) { return x.progress >= 10; }, milliseconds(60000), &s)) << s.raw;
  const auto unplugged_at = SteadyClock::now();
  ASSERT_TRUE(g_bed->Unplug(p.node));
  const std::string failure = Text(kTextUpdateFailure);
  ASSERT_TRUE(WaitScreen([&](const Screen& x) { return x.HasBox(failure); }, milliseconds(20000), &s)) << s.raw;
  const long failure_ms =
      static_cast<long>(std::chrono::duration_cast<milliseconds>(SteadyClock::now() - unplugged_at).count());
  Shot("unplugged-failure");
  EXPECT_EQ(updater->FirmwareVersion(), 140u) << "the broken transfer was not committed";
  Click(s.FindBox(failure)->x, s.FindBox(failure)->y);
  ASSERT_TRUE(WaitScreen([](const Screen& x) { return x.boxes.empty() && x.main && !x.button; }, kSeenLimit, &s))
      << "the button follows presence\n" << s.raw;
  Shot("unplugged");

  plugged_at = SteadyClock::now();
  Plug(updater, kUpdaterProductId);
  ASSERT_TRUE(WaitScreen([](const Screen& x) { return x.button; }, kSeenLimit, &s)) << s.raw;
  const long replug_ms =
      static_cast<long>(std::chrono::duration_cast<milliseconds>(SteadyClock::now() - plugged_at).count());
  const std::string after = Text(kTextTitle) + "(DaraZov V1.40)";
  EXPECT_TRUE(WaitScreen([&](const Screen& x) { return x.title == after; }, kSeenLimit, &s)) << s.raw;
  Shot("plugged-again");

  X({"key", "alt+F4"});
  EXPECT_EQ(program_->Wait(kProgramLimit), 0) << "closed with its close command";
  std::printf("[ wine     ] %s: plug to button enabled %ld ms, unplug to failure box %ld ms, replug %ld ms; "
              "bar positions seen: %s\n",
              GetParam().lang, arrival_ms, failure_ms, replug_ms, positions.c_str());
}

// The updater restarts after SET_FIRMWARE_END and comes back as a new
// node on the same port (a new interface path under Wine): the dialog
// follows it, ends with the success message, and shows the new version.
TEST_P(DialogUnderWine, AnUpdaterThatRestartsEndsWithTheSuccessMessage) {
  const RecordSpec record{.version = 140, .length = 32 * 256, .seed = 3};
  const fs::path package = WritePackage(std::string("dialog-restart-") + GetParam().lang + ".dat", {record});
  program_ = std::make_unique<umock::ChildProcess>(WineArgs(Gui(), {}));
  Screen s;
  ASSERT_TRUE(WaitScreen([](const Screen& x) { return x.main; }, milliseconds(60000), &s))
      << "the dialog never came up";
  sim::AppUpdaterConfig config;
  config.boot_version = 0x104;
  config.firmware_version = 137;
  config.envelope.restart_after_end_ms = 1500;
  auto updater = std::make_shared<sim::AppUpdater>(config);
  const Plugged p = Plug(updater, kUpdaterProductId);
  const int port = g_bed->PortOf(p.node);
  const std::string with_version = Text(kTextTitle) + "(DaraZov V1.37)";
  ASSERT_TRUE(WaitScreen([&](const Screen& x) { return x.button && x.title == with_version; }, kSeenLimit, &s))
      << s.raw;
  Shot("restart-plugged");

  ASSERT_NO_FATAL_FAILURE(StartUpdate(s, package, "1.40", false));
  const std::string upgraded = Text(kTextUpgraded);
  const bool success = WaitScreen([&](const Screen& x) { return x.HasBox(upgraded) || x.boxes.size() == 1; },
                                  milliseconds(60000), &s);
  const std::string again = g_bed->NodeOnPort(port);
  if (!again.empty() && again != p.node) plugged_.push_back({again, p.ids});
  Shot("restart-end-box");
  ASSERT_TRUE(success) << s.raw;
  ASSERT_TRUE(s.HasBox(upgraded)) << "another box than the success message\n" << s.raw;
  EXPECT_EQ(updater->FirmwareVersion(), 140u);
  EXPECT_EQ(updater->CommittedImage(), testing_support::ImageBytes(record));
  EXPECT_NE(again, p.node) << "it came back as another node";
  Click(s.FindBox(upgraded)->x, s.FindBox(upgraded)->y);
  const std::string after = Text(kTextTitle) + "(DaraZov V1.40)";
  EXPECT_TRUE(WaitScreen([&](const Screen& x) { return x.boxes.empty() && x.button && x.title == after; },
                         kSeenLimit, &s))
      << s.raw;
  Shot("restart-new-version");
  X({"key", "alt+F4"});
  EXPECT_EQ(program_->Wait(kProgramLimit), 0) << "closed with its close command";
}

// Boot loaders that use freedoms the plain sequence leaves them: one that
// refuses in a wrong-header form of its own (cmd 1, cmd_params the
// command's code) every read outside the version word, and one that answers
// such reads with 0xFF filler, as if erased. The dialog flashes each and
// ends as a plain host would let it: never with the failure message; the
// box it shows is kept as a screenshot in each language.
TEST_P(DialogUnderWine, BootLoadersThatRefuseOrFillTheirReadsEndWithoutAFailure) {
  struct LoaderCase {
    const char* name;
    sim::Envelope::RefusalForm refusal;
    sim::Envelope::GuardedReads guarded;
  };
  const LoaderCase cases[] = {
      {"refusal-cmd1", sim::Envelope::RefusalForm::kCmdOne, sim::Envelope::GuardedReads::kRefuse},
      {"guarded-ff", sim::Envelope::RefusalForm::kParamsFF, sim::Envelope::GuardedReads::kOnes},
  };
  program_ = std::make_unique<umock::ChildProcess>(WineArgs(Gui(), {}));
  Screen s;
  ASSERT_TRUE(WaitScreen([](const Screen& x) { return x.main; }, milliseconds(60000), &s))
      << "the dialog never came up";
  const std::string failure = Text(kTextUpdateFailure);
  std::string seen;
  for (const LoaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootLoaderConfig config;
    config.product_id = 0x3009;
    config.erase_ms = 100;
    config.envelope.refuse_reads = sim::Envelope::RefuseReads::kOutsideVersionWord;
    config.envelope.refusal_form = c.refusal;
    config.envelope.guarded_reads = c.guarded;
    auto loader = std::make_shared<sim::BootLoader>(config);
    const RecordSpec record{.pid = 0x3009, .version = 140, .address = sim::LayoutForProduct(0x3009).image_base,
                            .length = 46 * 40 + 9, .seed = 11};
    const fs::path package =
        WritePackage(std::string("dialog-") + c.name + "-" + GetParam().lang + ".dat", {record});
    const Plugged p = Plug(loader, kBootLoaderProductId);
    ASSERT_TRUE(WaitScreen([](const Screen& x) { return x.button && x.boxes.empty(); }, kSeenLimit, &s)) << s.raw;
    ASSERT_NO_FATAL_FAILURE(StartUpdate(s, package, "1.40", false));
    // The first box after the confirmation (which names the loader's 1.37)
    // is the update's end.
    ASSERT_TRUE(WaitScreen([](const Screen& x) { return x.boxes.size() == 1 && x.FindBox("1.37") == nullptr; },
                           milliseconds(90000), &s))
        << s.raw;
    Shot(std::string(c.name) + "-end-box");
    const Box& box = s.boxes.front();
    seen += std::string(c.name) + ": \"" + box.text + "\"; ";
    EXPECT_EQ(box.text.find(failure), std::string::npos) << "a plain host's floor: never failed\n" << s.raw;
    EXPECT_EQ(loader->Flash(record.address, record.length), BootImage(record));
    EXPECT_EQ(loader->VersionWord(), 140u);
    EXPECT_TRUE(loader->Finished());
    Click(box.x, box.y);
    ASSERT_TRUE(WaitScreen([](const Screen& x) { return x.boxes.empty() && x.main; }, kSeenLimit, &s)) << s.raw;
    ASSERT_TRUE(g_bed->Unplug(p.node));
    ASSERT_TRUE(WaitScreen([](const Screen& x) { return !x.button; }, kSeenLimit, &s)) << s.raw;
  }
  KeepLog(std::string("dialog-boot-envelope-") + GetParam().lang, seen);
  std::printf("[ wine     ] %s: boxes at the end: %s\n", GetParam().lang, seen.c_str());
  X({"key", "alt+F4"});
  EXPECT_EQ(program_->Wait(kProgramLimit), 0) << "closed with its close command";
}

INSTANTIATE_TEST_SUITE_P(Languages, DialogUnderWine,
                         ::testing::Values(DialogCase{"en", "en_US.UTF-8", platform::kLangEnUS},
                                           DialogCase{"zh", "zh_CN.UTF-8", platform::kLangZhCN}),
                         [](const auto& info) { return std::string(info.param.lang); });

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
