// What happens around a flash must not spoil it: a package replaced, cut
// short or removed while the question is up or while another controller of
// `flash --all` is still being probed, and a state folder the program
// cannot trust. Every run is the whole program in-process, on emulated
// controllers and the virtual clock; each row checks what the controllers
// hold at its end.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/backend.h"
#include "cli/program.h"
#include "cli/stop_signal.h"
#include "cli/stop_target.h"
#include "tests/cli/cli_test_support.h"
#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testing_support::RecordSpec;
using Bytes = std::vector<std::uint8_t>;

// An output file that runs a hook, on the writing thread, when the first
// line holding every one of `needles` is written: the moment a JSON event
// goes out, to act on the emulated system exactly then.
class HookedOutput {
 public:
  HookedOutput() {
    cookie_io_functions_t io{};
    io.write = &HookedOutput::Write;
    file_ = fopencookie(this, "w", io);
  }
  ~HookedOutput() {
    if (file_) std::fclose(file_);
  }
  void On(std::vector<std::string> needles, std::function<void()> hook) {
    needles_ = std::move(needles);
    hook_ = std::move(hook);
  }
  std::FILE* File() const { return file_; }
  std::string Text() {
    std::fflush(file_);
    std::lock_guard<std::mutex> lock(mutex_);
    return text_;
  }

 private:
  static ssize_t Write(void* cookie, const char* bytes, std::size_t n) {
    auto* self = static_cast<HookedOutput*>(cookie);
    std::function<void()> fire;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->text_.append(bytes, n);
      std::size_t end;
      while (self->hook_ && (end = self->text_.find('\n', self->scanned_)) != std::string::npos) {
        const std::string line = self->text_.substr(self->scanned_, end - self->scanned_);
        self->scanned_ = end + 1;
        bool all = true;
        for (const std::string& needle : self->needles_) all = all && line.find(needle) != std::string::npos;
        if (all) fire = std::exchange(self->hook_, nullptr);
      }
    }
    if (fire) fire();
    return static_cast<ssize_t>(n);
  }

  std::FILE* file_ = nullptr;
  std::mutex mutex_;
  std::string text_;
  std::size_t scanned_ = 0;
  std::vector<std::string> needles_;
  std::function<void()> hook_;
};

using testing_support::TimedStop;

// What one emulated controller held when the run ended.
struct Held {
  bool boot = false;
  std::uint32_t version = 0;
  Bytes image;                   // updater: the committed image; loader: its flash from the image base
  std::size_t erases = 0;        // loader
  std::size_t writes = 0;        // loader: write commands taken; updater: start commands
  sim::FlashLayout layout;       // loader
};

struct RunOutcome {
  int code = -1;
  std::string json;
  std::string text;
  std::vector<Held> held;  // in the order of --simulate
};

void WriteBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::string ReadText(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}


class SurroundingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("varnix-surroundings-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("XDG_STATE_HOME");
    fs::remove_all(dir_);
  }

  // One run; `hook` (with the needles of the line it waits for) acts during
  // it; `stop_at_ms` >= 0 sends a stop then.
  RunOutcome RunProgram(std::vector<std::string> args, const std::vector<std::string>& needles,
                 std::function<void()> hook, int stop_at_ms = -1) {
    HookedOutput out;
    if (hook) out.On(needles, std::move(hook));
    TimedStop stop;
    cli::ProgramIo io;
    io.out = out.File();
    io.err = std::tmpfile();
    io.stop = &stop;
    RunOutcome run;
    io.on_backend = [&](cli::Backend& b) {
      if (stop_at_ms >= 0) stop.Arm(b, stop_at_ms);
    };
    io.before_backend_ends = [&](cli::Backend& b) {
      stop.Disarm();
      for (const std::shared_ptr<sim::Device>& d : b.devices) {
        Held h;
        if (auto loader = std::dynamic_pointer_cast<sim::BootLoader>(d)) {
          const sim::FlashLayout layout = loader->Layout();
          h.boot = true;
          h.layout = layout;
          h.version = loader->VersionWord();
          h.image = loader->Flash(layout.image_base, image_length_);
          h.erases = loader->Erases().size();
          h.writes = loader->Writes().size();
        } else if (auto updater = std::dynamic_pointer_cast<sim::AppUpdater>(d)) {
          h.version = updater->FirmwareVersion();
          h.image = updater->CommittedImage();
          h.writes = updater->Counts().set_firmware_header;
        }
        run.held.push_back(h);
      }
    };
    args.insert(args.begin(), {"varnix-update", "--lang", "en", "--json", "--virtual-time"});
    run.code = cli::RunProgram(args, io);
    run.json = out.Text();
    run.text = testing_support::ReadAll(io.err);
    return run;
  }

  // The image a loader holds after a whole flash of `record`.
  static Bytes Flashed(const RecordSpec& record, const sim::FlashLayout& layout) {
    return testing_support::ImageWithVersionWord(record, layout.image_base, layout.version_address, record.version);
  }

  fs::path dir_;
  std::uint32_t image_length_ = 0;
};

// The record the question names: 1.40 for a 0x6007 loader, and the one an
// updater takes (the first). The package that replaces it is another
// product's of the very same size: 0x3009, 1.10, other image bytes. Three
// pages long, so that cutting it short takes pages from under a mapping.
const RecordSpec kConfirmed{.pid = 0x6007, .version = 140, .address = 0x01018000, .length = 46 * 200 + 5, .seed = 3};
const RecordSpec kOther{.pid = 0x3009, .version = 110, .address = 0x01018000, .length = 46 * 200 + 5, .seed = 9};

struct PackageChange {
  const char* name;
  std::function<void(const fs::path&)> apply;
};

std::vector<PackageChange> PackageChanges() {
  return {
      {"replaced by another product's package of the same size",
       [](const fs::path& p) { WriteBytes(p, testing_support::PackageBytes({kOther})); }},
      {"cut short", [](const fs::path& p) { fs::resize_file(p, 28 + 1000); }},
      {"removed", [](const fs::path& p) { fs::remove(p); }},
  };
}

// During the question (here the moment its text goes out, before --yes
// answers it): the record confirmed is the one written, or nothing is.
TEST_F(SurroundingsTest, APackageChangedDuringTheQuestionIsRefusedWithNothingWritten) {
  image_length_ = kConfirmed.length;
  for (const char* device : {"boot:pid=0x6007,version=1.37", "app:version=1.37"}) {
    for (const PackageChange& change : PackageChanges()) {
      SCOPED_TRACE(std::string(device) + ", " + change.name);
      const fs::path package = dir_ / "fw.dat";
      WriteBytes(package, testing_support::PackageBytes({kConfirmed}));
      const RunOutcome run = RunProgram({"--simulate", device, "flash", package.string(), "--yes"},
                                 {"\"event\":\"confirm\""}, [&] { change.apply(package); });
      EXPECT_EQ(run.code, 4) << run.text;
      EXPECT_NE(run.json.find("\"new_version\":\"1.40\""), std::string::npos) << "the question named 1.40";
      EXPECT_NE(run.json.find("\"result\":\"refused\""), std::string::npos) << run.json;
      EXPECT_NE(run.text.find("the package changed after it was confirmed"), std::string::npos) << run.text;
      ASSERT_EQ(run.held.size(), 1u);
      const Held& h = run.held[0];
      EXPECT_EQ(h.version, 137u) << "the controller's firmware changed";
      EXPECT_EQ(h.writes, 0u);
      EXPECT_EQ(h.erases, 0u);
      if (h.boot) {
        EXPECT_EQ(h.image, Bytes(kConfirmed.length, 0xFF)) << "the loader's flash was touched";
      } else {
        EXPECT_TRUE(h.image.empty());
      }
    }
  }
}

// Under --all, while one controller erases and the other is still being
// probed (a slow loader): the package's trouble refuses the loader's flash
// and nothing else; the updater ends with the firmware it was confirmed.
TEST_F(SurroundingsTest, APackageChangedWhileAnotherControllerIsProbedEndsOnlyThatFlash) {
  image_length_ = kConfirmed.length;
  for (const PackageChange& change : PackageChanges()) {
    SCOPED_TRACE(change.name);
    const fs::path package = dir_ / "fw.dat";
    WriteBytes(package, testing_support::PackageBytes({kConfirmed}));
    const RunOutcome run = RunProgram({"--simulate", "app:version=1.37", "--simulate",
                                "boot:pid=0x6007,version=1.37,slow=150", "flash", package.string(), "--yes", "--all"},
                               {"\"event\":\"phase\"", "hidraw1", "\"phase\":\"erasing\""},
                               [&] { change.apply(package); });
    ASSERT_EQ(run.held.size(), 2u);
    // The updater: confirmed, erased, written whole.
    EXPECT_EQ(run.held[0].image, testing_support::ImageBytes(kConfirmed));
    EXPECT_EQ(run.held[0].version, 140u);
    EXPECT_NE(run.json.find("\"event\":\"result\",\"path\":\"/dev/sim/hidraw1\",\"personality\":\"app-updater\","
                            "\"result\":\"done\""),
              std::string::npos)
        << run.json;
    // The loader: refused before anything was erased.
    EXPECT_EQ(run.held[1].erases, 0u);
    EXPECT_EQ(run.held[1].writes, 0u);
    EXPECT_EQ(run.held[1].version, 137u);
    EXPECT_NE(run.json.find("\"path\":\"/dev/sim/hidraw2\",\"personality\":\"boot-loader\",\"result\":\"refused\""),
              std::string::npos)
        << run.json;
    EXPECT_EQ(run.code, 1) << "two controllers, two ends";
  }
}

// A state folder that is not this user's alone, or holds what is no state
// file: the flash goes on (here it is stopped mid-image, where a resume
// point is due), nothing outside the folder is touched, and the message
// names the real reason.
TEST_F(SurroundingsTest, AStateFolderThatCannotBeTrustedNeverHoldsTheFlashUp) {
  const RecordSpec record{.pid = 0x3009, .version = 140, .address = 0x08003400, .length = 20000, .seed = 5};
  image_length_ = record.length;
  const fs::path state = dir_ / "state" / "varnix-update";
  const fs::path victim = dir_ / "victim.txt";
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* message;  // in the human text; null: the point is saved
    std::function<bool()> check;  // what the folder and the files around it must show afterwards
  };
  // The file name the store uses for a 0x3009 loader: found by one run.
  std::string state_name;
  {
    fs::create_directories(dir_ / "probe");
    ::setenv("XDG_STATE_HOME", (dir_ / "probe").c_str(), 1);
    const fs::path package = dir_ / "fw.dat";
    WriteBytes(package, testing_support::PackageBytes({record}));
    RunProgram({"--simulate", "boot:pid=0x3009,version=1.37,slow=2", "flash", package.string(), "--yes"}, {},
               nullptr, 1400);
    for (const auto& e : fs::directory_iterator(dir_ / "probe" / "varnix-update"))
      if (e.path().filename().string().rfind("resume-", 0) == 0) state_name = e.path().filename().string();
    ASSERT_FALSE(state_name.empty());
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
  }
  const std::string victim_text = "not the program's to write\n";
  const Case cases[] = {
      {"a FIFO at the state file's path",
       [&] {
         fs::create_directories(state);
         fs::permissions(state, fs::perms::owner_all);
         ASSERT_EQ(::mkfifo((state / state_name).c_str(), 0600), 0);
       },
       nullptr,
       [&] { return fs::is_regular_file(state / state_name); }},
      {"the state and lock files are symbolic links to another file",
       [&] {
         fs::create_directories(state);
         fs::permissions(state, fs::perms::owner_all);
         fs::create_symlink(victim, state / state_name);
         fs::create_symlink(victim, state / ("." + state_name + ".lock"));
       },
       "is not a regular file", [&] { return ReadText(victim) == victim_text; }},
      {"the state folder is a symbolic link",
       [&] {
         fs::create_directories(dir_ / "elsewhere");
         fs::create_directories(state.parent_path());
         fs::create_symlink(dir_ / "elsewhere", state);
       },
       "is a symbolic link", [&] { return fs::is_empty(dir_ / "elsewhere"); }},
      {"a relative XDG_STATE_HOME",
       [&] {
         ::setenv("XDG_STATE_HOME", "relative-state", 1);
         ::setenv("HOME", (dir_ / "home").c_str(), 1);
       },
       nullptr,
       [&] {
         return !fs::exists("relative-state") &&
                fs::is_regular_file(dir_ / "home" / ".local" / "state" / "varnix-update" / state_name);
       }},
      {"a state folder of another user",
       [&] {
         fs::create_directories(state);
         fs::permissions(state, fs::perms::owner_all);
         ASSERT_EQ(::chown(state.c_str(), 4242, 4242), 0);
       },
       "belongs to another user", [&] { return fs::is_empty(state); }},
      {"a state folder other users may write",
       [&] {
         fs::create_directories(state);
         fs::permissions(state, fs::perms::all);
       },
       "can be written by other users", [&] { return fs::is_empty(state); }},
  };
  const char* home = std::getenv("HOME");
  const std::string saved_home = home ? home : "";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir_ / "state");
    fs::remove_all(dir_ / "elsewhere");
    fs::remove_all(dir_ / "home");
    WriteBytes(victim, Bytes(victim_text.begin(), victim_text.end()));
    c.arrange();
    const fs::path package = dir_ / "fw.dat";
    const RunOutcome run = RunProgram({"--simulate", "boot:pid=0x3009,version=1.37,slow=2", "flash", package.string(), "--yes"},
                               {}, nullptr, 1400);
    ::setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    ::setenv("HOME", saved_home.c_str(), 1);
    EXPECT_EQ(run.code, 130) << run.text;
    // What the stop left on the controller: the bytes it confirmed, the
    // rest of the image erased.
    const std::string written = "\"state\":\"written\",\"bytes\":";
    const std::size_t at = run.json.find(written);
    ASSERT_NE(at, std::string::npos) << run.json;
    const std::uint32_t held = static_cast<std::uint32_t>(std::stoul(run.json.substr(at + written.size())));
    ASSERT_GT(held, 0u);
    ASSERT_EQ(run.held.size(), 1u);
    // The chunks leave the version word's bytes erased where it lies in the image.
    const Bytes image = testing_support::ImageWithVersionWord(record, run.held[0].layout.image_base,
                                                              run.held[0].layout.version_address, 0xFFFFFFFF);
    EXPECT_EQ(Bytes(run.held[0].image.begin(), run.held[0].image.begin() + held),
              Bytes(image.begin(), image.begin() + held));
    EXPECT_EQ(Bytes(run.held[0].image.begin() + held, run.held[0].image.end()), Bytes(record.length - held, 0xFF));
    if (c.message) {
      EXPECT_NE(run.text.find(c.message), std::string::npos) << run.text;
      EXPECT_EQ(run.json.find("\"resume_from\""), std::string::npos) << "a resume point promised";
    } else {
      EXPECT_NE(run.json.find("\"resume_from\":" + std::to_string(held)), std::string::npos) << run.text;
    }
    EXPECT_TRUE(c.check()) << "the files around the state folder";
    EXPECT_EQ(ReadText(victim), victim_text);
  }
}

}  // namespace
