// A flash outlives its readers: standard output or error closed under it
// (`| head -1`), or the terminal gone (SIGHUP). The terminal program runs as
// a child process on emulated hidraw nodes, and each row checks what the
// controllers hold at its end: the whole image and the new version, never
// an erased or half-written controller.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "hid/hid.h"
#include "support/test_files.h"
#include "tests/linux/child_process.h"
#include "tests/linux/hidraw_testbed.h"

namespace {

using std::chrono::milliseconds;
using testing_support::RecordSpec;

constexpr milliseconds kRunLimit(30000);

enum class Loss { kStdoutClosed, kStderrClosed, kHangUp };
enum class Mode { kUpdater, kBootLoader, kAll };

const char* Name(Loss l) {
  switch (l) {
    case Loss::kStdoutClosed: return "standard output closed after its first line";
    case Loss::kStderrClosed: return "standard error closed";
    case Loss::kHangUp: return "SIGHUP mid-flash, then both closed";
  }
  return "";
}
const char* Name(Mode m) {
  switch (m) {
    case Mode::kUpdater: return "application mode";
    case Mode::kBootLoader: return "boot mode";
    case Mode::kAll: return "--all";
  }
  return "";
}

std::string FileText(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(LostReaderTest, TheFlashRunsToItsEndWhicheverReaderIsLost) {
  // One record for the updater (it takes the first) and the 0x3009 loader.
  const RecordSpec record{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 46 * 150 + 10, .seed = 4};
  for (const Loss loss : {Loss::kStdoutClosed, Loss::kStderrClosed, Loss::kHangUp}) {
    for (const Mode mode : {Mode::kUpdater, Mode::kBootLoader, Mode::kAll}) {
      SCOPED_TRACE(std::string(Name(loss)) + ", " + Name(mode));
      umock::HidrawTestbed bed;
      testing_support::TempDir dir;
      const std::wstring wide = dir.Write("fw.dat", testing_support::PackageBytes({record}));
      const std::string package(wide.begin(), wide.end());
      const std::wstring wide_trace = dir.Write("trace.log", {});
      const std::string trace(wide_trace.begin(), wide_trace.end());
      ::setenv("XDG_STATE_HOME", (package + ".state").c_str(), 1);

      // Each answer a little late, so that the flash lasts long enough for
      // the loss to meet it mid-image.
      std::shared_ptr<sim::AppUpdater> updater;
      std::shared_ptr<sim::BootLoader> loader;
      if (mode != Mode::kBootLoader) {
        sim::AppUpdaterConfig config;
        config.boot_version = 0x104;
        config.firmware_version = 137;
        config.faults.slow_ms = 2;
        updater = std::make_shared<sim::AppUpdater>(config);
        bed.Plug(updater, {.vendor_id = kMakerVendorId, .product_id = kUpdaterProductId});
      }
      if (mode != Mode::kUpdater) {
        sim::BootLoaderConfig config;
        config.product_id = 0x3009;
        config.version_word = 137;
        config.erase_ms = 20;
        config.faults.slow_ms = 2;
        loader = std::make_shared<sim::BootLoader>(config);
        bed.Plug(loader, {.vendor_id = kMakerVendorId, .product_id = kBootLoaderProductId});
      }

      std::vector<std::string> argv = {VARNIX_UPDATE_PROGRAM, "--lang", "en", "--trace-file", trace};
      if (loss != Loss::kHangUp) argv.push_back("--json");
      argv.insert(argv.end(), {"flash", package, "--yes"});
      if (mode == Mode::kAll) argv.push_back("--all");
      umock::ChildProcess run(argv);
      ASSERT_TRUE(run.Started());
      switch (loss) {
        case Loss::kStdoutClosed:
          // `| head -1`: the reader goes once it has its line.
          ASSERT_TRUE(run.WaitForOutput("\n", kRunLimit)) << run.Err();
          run.CloseOut();
          break;
        case Loss::kStderrClosed:
          run.CloseErr();
          break;
        case Loss::kHangUp:
          ASSERT_TRUE(run.WaitForOutput("30%", kRunLimit)) << run.Out() << run.Err();
          run.Signal(SIGHUP);
          run.CloseOut();
          run.CloseErr();
          break;
      }
      EXPECT_EQ(run.Wait(kRunLimit), 0) << run.Out() << run.Err();

      const std::vector<std::uint8_t> image = testing_support::ImageBytes(record);
      if (updater) {
        EXPECT_EQ(updater->CommittedImage(), image);
        EXPECT_EQ(updater->FirmwareVersion(), 140u);
      }
      if (loader) {
        const sim::FlashLayout layout = loader->Layout();
        EXPECT_EQ(loader->Flash(layout.image_base, static_cast<std::uint32_t>(image.size())),
                  testing_support::ImageWithVersionWord(record, layout.image_base, layout.version_address, 140));
        EXPECT_EQ(loader->VersionWord(), 140u);
        EXPECT_TRUE(loader->Finished());
      }
      // The outcome is kept where it can still be read.
      const std::string traced = FileText(trace);
      EXPECT_NE(traced.find("outcome done exit_code 0"), std::string::npos) << traced.substr(0, 2000);
      if (loss == Loss::kHangUp) {
        EXPECT_NE(traced.find("SIGHUP: the terminal is gone; the flash goes on to its end"), std::string::npos);
      }
    }
  }
  ::unsetenv("XDG_STATE_HOME");
}

}  // namespace
