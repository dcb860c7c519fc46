// Flashing one controller and flashing it with --all go one path: for each
// scenario the two runs must tell the same texts (once the path in front of
// each --all line and the --all table are set aside), end with the same
// exit code and JSON events, and leave the same resume point. Every run is
// the whole program in-process, on an emulated controller and the virtual
// clock.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/backend.h"
#include "cli/program.h"
#include "cli/stop_signal.h"
#include "cli/stop_target.h"
#include "tests/cli/cli_test_support.h"

namespace {

namespace fs = std::filesystem;

struct Record {
  std::uint32_t pid;
  std::uint32_t version;  // version word
  std::uint32_t address;
  std::uint32_t size;
};

void WritePackage(const fs::path& path, const std::vector<Record>& records) {
  std::ofstream f(path, std::ios::binary);
  auto le32 = [&](std::uint32_t v) {
    const char b[4] = {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16),
                       static_cast<char>(v >> 24)};
    f.write(b, 4);
  };
  std::uint32_t seed = 7;
  for (const Record& r : records) {
    le32(r.version);
    le32(r.address);
    le32(r.size);
    le32(r.pid);
    f.write(std::string(12, '\0').data(), 12);
    for (std::uint32_t i = 0; i < r.size; ++i) {
      seed = seed * 1103515245u + 12345u;
      f.put(static_cast<char>(seed >> 16));
    }
  }
}

using testing_support::TimedStop;

struct RunResult {
  int code = -1;
  std::string text;  // the human text (standard error under --json)
  std::string json;  // the JSON lines
  std::map<std::string, std::string> state;  // resume files by name
};

using testing_support::ReadAll;

class OnePathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("varnix-one-path-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    WritePackage(dir_ / "fw.dat", {{0x3009, 140, 0x08003400, 20000}, {0x6007, 140 | (2u << 16), 0x01018000, 3000}});
    WritePackage(dir_ / "away.dat", {{0x3009, 140, 0x08014000, 1000}});
    WritePackage(dir_ / "only3009.dat", {{0x3009, 140, 0x08003400, 1000}});
  }
  void TearDown() override { fs::remove_all(dir_); }

  // One run of the program; `state` names the resume folder it uses.
  RunResult RunProgram(std::vector<std::string> args, const std::string& state, int stop_at_ms) {
    const fs::path state_dir = dir_ / state;
    fs::remove_all(state_dir);
    fs::create_directories(state_dir);
    ::setenv("XDG_STATE_HOME", state_dir.c_str(), 1);
    TimedStop stop;
    cli::ProgramIo io;
    io.out = std::tmpfile();
    io.err = std::tmpfile();
    io.stop = &stop;
    if (stop_at_ms >= 0) io.on_backend = [&](cli::Backend& b) { stop.Arm(b, stop_at_ms); };
    io.before_backend_ends = [&](cli::Backend&) { stop.Disarm(); };
    args.insert(args.begin(), "varnix-update");
    RunResult run;
    run.code = cli::RunProgram(args, io);
    run.json = ReadAll(io.out);
    run.text = ReadAll(io.err);
    const fs::path resume = state_dir / "varnix-update";
    if (fs::exists(resume))
      for (const auto& e : fs::directory_iterator(resume)) {
        if (e.path().filename().string().rfind("resume-", 0) != 0) continue;  // its lock file
        std::ifstream f(e.path());
        std::stringstream s;
        s << f.rdbuf();
        run.state[e.path().filename().string()] = s.str();
      }
    return run;
  }

  fs::path dir_;
};

// The --all text as it reads for one controller alone: the path in front of
// each line taken away and the table of results (from the blank line that
// opens it) left out.
std::string AsAlone(const std::string& text, const std::string& path) {
  std::istringstream in(text);
  std::string line, out;
  const std::string prefix = path + ": ";
  const std::string error = "varnix-update: ";
  while (std::getline(in, line)) {
    if (line.empty()) break;
    if (line.rfind(prefix, 0) == 0)
      line.erase(0, prefix.size());
    else if (line.rfind(error + prefix, 0) == 0)
      line.erase(error.size(), prefix.size());
    out += line + "\n";
  }
  return out;
}

// The JSON lines without the --all "result" rows.
std::string WithoutResults(const std::string& json) {
  std::istringstream in(json);
  std::string line, out;
  while (std::getline(in, line))
    if (line.find("\"event\":\"result\"") == std::string::npos) out += line + "\n";
  return out;
}

struct Scenario {
  const char* name;
  std::vector<std::string> devices;  // --simulate values
  const char* package;
  std::vector<std::string> options;
  int stop_at_ms;  // -1: no stop
  int code;
  const char* text;     // in the human text
  const char* outcome;  // the JSON outcome's result
  bool resume_point;    // a resume point is left
};

TEST_F(OnePathTest, EachScenarioEndsAlikeAloneAndUnderAll) {
  const Scenario scenarios[] = {
      {"boot loader updated", {"boot:pid=0x3009,version=1.37"}, "fw.dat", {"--yes"}, -1, 0,
       "Verified: the controller holds the firmware that was written.", "done", false},
      {"updater updated", {"app:version=1.37"}, "fw.dat", {"--yes"}, -1, 0, "Firmware upgraded", "done", false},
      {"alternate-layout loader updated", {"boot:pid=0x6007,version=1.37"}, "fw.dat", {"--yes"}, -1, 0,
       "Verified:", "done", false},
      {"unconfirmed", {"app:version=1.37,old_version_after_end"}, "fw.dat", {"--yes"}, -1, 0,
       "did not confirm", "unconfirmed", false},
      {"downgrade without --force", {"boot:pid=0x3009,version=1.50"}, "fw.dat", {"--yes"}, -1, 4,
       "this is a downgrade; with --yes it needs --force as well", "refused", false},
      {"silent loader", {"boot:pid=0x6007,version=1.37,silent"}, "fw.dat", {"--yes"}, -1, 1,
       "the controller does not answer", "failed", false},
      {"record away from the image base", {"boot:pid=0x3009,version=1.37"}, "away.dat", {"--yes"}, -1, 4,
       "keeps its image at 0x08003400", "refused", false},
      {"no record for the controller", {"boot:pid=0x6007,version=1.37"}, "only3009.dat", {"--yes"}, -1, 4,
       "holds no record for product 0x6007", "refused", false},
      {"dry run", {"boot:pid=0x3009,version=1.37"}, "fw.dat", {"--yes", "--dry-run"}, -1, 0, "Dry run", "dry-run",
       false},
      {"stopped mid-flash", {"boot:pid=0x3009,version=1.37,slow=2"}, "fw.dat", {"--yes"}, 1400, 130,
       "Resume point saved", "stopped", true},
      {"unplugged mid-flash", {"boot:pid=0x3009,version=1.37,unplug=20"}, "fw.dat", {"--yes"}, -1, 1,
       "the controller was disconnected", "failed", true},
  };
  for (const Scenario& s : scenarios) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> args = {"--lang", "en", "--json", "--virtual-time"};
    for (const std::string& d : s.devices) args.insert(args.end(), {"--simulate", d});
    args.insert(args.end(), {"flash", (dir_ / s.package).string()});
    args.insert(args.end(), s.options.begin(), s.options.end());
    const RunResult alone = RunProgram(args, "alone", s.stop_at_ms);
    args.push_back("--all");
    const RunResult all = RunProgram(args, "all", s.stop_at_ms);

    EXPECT_EQ(alone.code, s.code) << alone.text;
    EXPECT_NE(alone.text.find(s.text), std::string::npos) << alone.text;
    EXPECT_NE(alone.json.find(std::string("\"event\":\"outcome\",\"result\":\"") + s.outcome + "\""),
              std::string::npos)
        << alone.json;
    EXPECT_EQ(alone.state.size(), s.resume_point ? 1u : 0u);

    EXPECT_EQ(all.code, alone.code);
    EXPECT_EQ(AsAlone(all.text, "/dev/sim/hidraw1"), alone.text);
    EXPECT_EQ(WithoutResults(all.json), alone.json);
    EXPECT_EQ(all.state, alone.state);
    // The table is an addition of --all: one row, then the tally.
    EXPECT_NE(all.json.find("\"event\":\"result\",\"path\":\"/dev/sim/hidraw1\""), std::string::npos);
  }
}

// A stop mid-flash saves the point the controller had confirmed, and the
// same command then continues from it, alone as under --all.
TEST_F(OnePathTest, AStoppedFlashResumesOnEitherPath) {
  for (const bool under_all : {false, true}) {
    SCOPED_TRACE(under_all ? "--all" : "alone");
    std::vector<std::string> args = {"--lang", "en", "--virtual-time", "--simulate",
                                     "boot:pid=0x3009,version=1.37,slow=2", "flash", (dir_ / "fw.dat").string(),
                                     "--yes"};
    if (under_all) args.push_back("--all");
    const RunResult stopped = RunProgram(args, "resume", 1400);
    ASSERT_EQ(stopped.code, 130) << stopped.text;
    ASSERT_EQ(stopped.state.size(), 1u);
    const std::string file = stopped.state.begin()->second;
    const std::size_t at = file.find("\nconfirmed ");
    ASSERT_NE(at, std::string::npos) << file;
    const std::string held = file.substr(at + 11, file.find('\n', at + 1) - at - 11);
    // Without --json the human text is on standard output.
    EXPECT_NE(stopped.json.find("Stopped: the controller holds " + held + " of 20000 bytes"), std::string::npos)
        << stopped.json;

    // The next run keeps the folder: write the point back first.
    const fs::path resume = dir_ / "resume2" / "varnix-update";
    fs::create_directories(resume);
    std::ofstream(resume / stopped.state.begin()->first) << file;
    ::setenv("XDG_STATE_HOME", (dir_ / "resume2").c_str(), 1);
    TimedStop none;
    cli::ProgramIo io;
    io.out = std::tmpfile();
    io.err = std::tmpfile();
    io.stop = &none;
    args.insert(args.begin(), "varnix-update");
    const int code = cli::RunProgram(args, io);
    ReadAll(io.err);
    const std::string text = ReadAll(io.out);
    EXPECT_EQ(code, 0) << text;
    EXPECT_NE(text.find("Resuming: " + held + " of 20000 bytes"), std::string::npos) << text;
    EXPECT_FALSE(fs::exists(resume / stopped.state.begin()->first)) << "the point outlived the success";
    fs::remove_all(dir_ / "resume2");
  }
}

}  // namespace
