// A composite controller (--simulate ...,composite: a gamepad interface
// beside the controller's channel on one USB device), as the terminal
// program meets it: listed once, flashed once, alone or under --all beside
// another controller, and nothing ever written to its gamepad interface,
// also when it restarts after the end of an update. Every run is the whole
// program in-process, on the virtual clock.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/backend.h"
#include "cli/program.h"
#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "emulator/emulated_bus.h"
#include "platform/native_path.h"
#include "support/test_files.h"
#include "tests/cli/cli_test_support.h"

namespace {

using testing_support::PackageBytes;
using testing_support::ReadAll;
using testing_support::RecordSpec;

struct ProgramRun {
  int code = -1;
  std::string out;
  std::string err;
  int gamepads_seen = 0;        // gamepad interfaces on the bus, at the start and at the end
  int gamepad_writes = 0;       // output reports written to any of them
  std::vector<std::uint32_t> headers;  // per emulated controller: start commands taken
};

class CompositeTest : public ::testing::Test {
 protected:
  CompositeTest() {
    package_ = platform::NarrowPath(dir_.Write(
        "fw.dat", PackageBytes({RecordSpec{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 600}})));
  }

  ProgramRun RunProgram(std::vector<std::string> args) {
    args.insert(args.begin(), {"varnix-update", "--lang", "en", "--virtual-time"});
    ProgramRun run;
    std::set<std::wstring> gamepads;
    auto note_gamepads = [&](cli::Backend& b) {
      b.sim_bus->EnumerateInterfaces([&](const std::wstring& path) {
        platform::HidInterfaceDetails d;
        if (b.sim_bus->Describe(path, &d) && d.output_report_bytes == 0) gamepads.insert(path);
        return true;
      });
    };
    cli::ProgramIo io;
    io.out = std::tmpfile();
    io.err = std::tmpfile();
    io.on_backend = note_gamepads;
    io.before_backend_ends = [&](cli::Backend& b) {
      note_gamepads(b);
      for (const sim::WireRecord& r : b.sim_bus->WireLog())
        run.gamepad_writes += r.direction == platform::WireDirection::kOut && gamepads.count(r.path) != 0;
      for (const auto& d : b.devices) {
        if (auto app = std::dynamic_pointer_cast<sim::AppUpdater>(d)) run.headers.push_back(app->Counts().set_firmware_header);
        if (auto boot = std::dynamic_pointer_cast<sim::BootLoader>(d)) run.headers.push_back(boot->VersionWord());
      }
    };
    run.code = cli::RunProgram(args, io);
    run.out = ReadAll(io.out);
    run.err = ReadAll(io.err);
    run.gamepads_seen = static_cast<int>(gamepads.size());
    return run;
  }

  testing_support::TempDir dir_;
  std::string package_;
};

int Lines(const std::string& text, const std::string& with) {
  int n = 0;
  std::size_t from = 0;
  while ((from = text.find(with, from)) != std::string::npos) {
    ++n;
    from += with.size();
  }
  return n;
}

TEST_F(CompositeTest, ListedOnceByItsChannel) {
  const ProgramRun run = RunProgram({"--simulate", "app:version=1.37,composite", "list"});
  ASSERT_EQ(run.code, 0) << run.out << run.err;
  EXPECT_EQ(run.gamepads_seen, 1);
  EXPECT_EQ(Lines(run.out, "/dev/sim/hidraw"), 1) << run.out;
  EXPECT_NE(run.out.find("/dev/sim/hidraw2  application-mode updater"), std::string::npos) << "the channel, interface 1: " << run.out;
  EXPECT_EQ(run.gamepad_writes, 0);
}

// Flashed once, through its channel, alone and under --all beside another
// controller; also when the controller restarts after the end and its
// interfaces come back on new nodes.
TEST_F(CompositeTest, FlashedOnceAndItsGamepadInterfaceNeverWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    const char* text;
    std::vector<std::uint32_t> headers;
  };
  const Case cases[] = {
      {"alone", {"--simulate", "app:version=1.37,composite", "flash", package_, "--yes"}, "Firmware upgraded", {1}},
      {"under --all beside a boot loader",
       {"--simulate", "app:version=1.37,composite", "--simulate", "boot:pid=0x3009,version=1.37", "flash", package_,
        "--all", "--yes"},
       "2 of 2 controllers updated",
       {1, 140}},
      {"restarting after the end, under --all beside another composite controller",
       {"--simulate", "app:version=1.37,composite,end_restart=800", "--simulate", "app:version=1.37,composite",
        "flash", package_, "--all", "--yes", "--require-verified"},
       "2 of 2 controllers updated",
       {1, 1}},
      {"a composite boot loader under --all beside an updater",
       {"--simulate", "boot:pid=0x3009,version=1.37,composite", "--simulate", "app:version=1.37", "flash", package_,
        "--all", "--yes"},
       "2 of 2 controllers updated",
       {140, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProgramRun run = RunProgram(c.args);
    EXPECT_EQ(run.code, 0) << run.out << run.err;
    EXPECT_NE((run.out + run.err).find(c.text), std::string::npos) << run.out << run.err;
    EXPECT_EQ(run.headers, c.headers) << "each controller flashed once";
    EXPECT_GE(run.gamepads_seen, 1);
    EXPECT_EQ(run.gamepad_writes, 0);
  }
}

}  // namespace
