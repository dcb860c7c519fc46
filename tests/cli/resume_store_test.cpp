// The resume store: what it saves it loads, for the right record only; a
// damaged or foreign file is ignored; points of several controllers, and of
// several writers at once, are all kept.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/resume_store.h"

namespace {

namespace fs = std::filesystem;

// Serves both as a point to save and as a lookup key. Only the device and the confirmed count
// vary, so two calls name the same record. Keys mostly pass 0 as confirmed, a value that Load
// refuses in a file but doesn't mind in a key.
cli::ResumePoint Point(const std::string& device, std::uint32_t confirmed) {
  cli::ResumePoint p;
  p.backend = "emulated";
  p.device = device;
  p.pid = 0x3009;
  p.package = "/tmp/fw.dat";
  p.offset = 0;
  p.length = 20000;
  p.hash = 0x1234567890abcdefull;
  p.confirmed = confirmed;
  return p;
}

class ResumeStoreTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side out of each other's folder. The
  // folder is removed and not recreated, so the first Save has to make it.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("varnix-resume-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // Gives an empty string when the file can't be opened, so a missing file shows up as a failed
  // search in the caller.
  std::string FileText(const cli::ResumePoint& key) const {
    std::ifstream f(store_.FileFor(key));
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }
  // Puts raw text where the store looks, going round Save, so a test can plant content that Save
  // wouldn't write. Opening the stream truncates, so each call replaces the whole file.
  void WriteFile(const cli::ResumePoint& key, const std::string& text) const {
    fs::create_directories(dir_);
    // The store trusts a folder no other user may write, whatever the umask.
    fs::permissions(dir_, fs::perms::owner_all);
    std::ofstream(store_.FileFor(key), std::ios::binary) << text;
  }

  fs::path dir_;
  // Built before SetUp runs, when dir_ is still empty, so the path is spelled out again here. The
  // two expressions must stay the same, or the tests would clean and inspect another folder than
  // the store uses.
  cli::ResumeStore store_{fs::temp_directory_path() / ("varnix-resume-" + std::to_string(::getpid()))};
};

TEST_F(ResumeStoreTest, SavesLoadsAndClears) {
  const cli::ResumePoint a = Point("/dev/hidraw1", 4416);
  std::string why;
  ASSERT_TRUE(store_.Save(a, &why)) << why;
  std::optional<cli::ResumePoint> got = store_.Load(Point("/dev/hidraw1", 0));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->confirmed, 4416u);
  // Replugged on another path: the same record still resumes.
  got = store_.Load(Point("/dev/hidraw7", 0));
  ASSERT_TRUE(got);
  EXPECT_EQ(got->confirmed, 4416u);
  // Clearing through the other path must drop the point saved under hidraw1. With no point left,
  // the file itself goes too.
  store_.Clear(Point("/dev/hidraw7", 0));
  EXPECT_FALSE(store_.Load(a));
  EXPECT_FALSE(fs::exists(store_.FileFor(a)));
}

TEST_F(ResumeStoreTest, AnotherRecordIsNotResumed) {
  std::string why;
  ASSERT_TRUE(store_.Save(Point("/dev/hidraw1", 4416), &why)) << why;
  struct Change {
    const char* what;
    void (*apply)(cli::ResumePoint&);
  };
  // Each row changes a single field of the key, so a refusal can be blamed on that field. The
  // offset 20028 is where a next record would start: a 28-byte header plus 20000 image bytes.
  const Change changes[] = {
      {"image changed", [](cli::ResumePoint& p) { p.hash ^= 1; }},
      {"another package", [](cli::ResumePoint& p) { p.package = "/tmp/other.dat"; }},
      {"another record", [](cli::ResumePoint& p) { p.offset = 20028; }},
      {"another length", [](cli::ResumePoint& p) { p.length = 19999; }},
      {"a real controller", [](cli::ResumePoint& p) { p.backend = "usb"; }},
  };
  for (const Change& c : changes) {
    SCOPED_TRACE(c.what);
    cli::ResumePoint key = Point("/dev/hidraw1", 0);
    c.apply(key);
    EXPECT_FALSE(store_.Load(key));
  }
}

TEST_F(ResumeStoreTest, DamagedOrForeignFilesAreIgnored) {
  const cli::ResumePoint key = Point("/dev/hidraw1", 0);
  // Written out by hand to pin the format: pid in hex, the hash in decimal, a blank line closing
  // the point. It must load first, or the damaged variants below would prove nothing.
  const std::string good =
      "varnix-update resume 3\nbackend emulated\ndevice /dev/hidraw1\npid 0x3009\npackage /tmp/fw.dat\n"
      "offset 0\nlength 20000\nhash " + std::to_string(key.hash) + "\nconfirmed 4416\n\n";
  WriteFile(key, good);
  ASSERT_TRUE(store_.Load(key));
  struct Case {
    const char* what;
    std::string text;
  };
  // Each row spoils the good text in one way. Cutting 12 characters from "confirmed 4416" and its
  // two newlines leaves a last line of "conf". The rows with 20000 and 0 fix the range: confirmed
  // must be above 0 and below the length. The binary row passes its size of 4, as the leading zero
  // byte would otherwise end the string at once.
  const Case cases[] = {
      {"cut short", good.substr(0, good.size() - 12)},
      {"no magic line", good.substr(good.find('\n') + 1)},
      {"a number that is not one", std::string(good).replace(good.find("4416"), 4, "44x6")},
      {"an unknown field", std::string(good).replace(good.find("offset"), 6, "offsex")},
      {"confirmed past the end", std::string(good).replace(good.find("4416"), 4, "20000")},
      {"nothing confirmed", std::string(good).replace(good.find("4416"), 4, "0")},
      {"another product's (a clash of names)", std::string(good).replace(good.find("0x3009"), 6, "0x6007")},
      {"empty", ""},
      {"binary", std::string("\0\xff\n\n", 4)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    WriteFile(key, c.text);
    EXPECT_FALSE(store_.Load(key));
    // A save over a damaged file replaces it with a sound one.
    std::string why;
    ASSERT_TRUE(store_.Save(Point("/dev/hidraw1", 100), &why)) << why;
    ASSERT_TRUE(store_.Load(key));
    // 100, not the 4416 some damaged texts still carry, shows the new point is the one read.
    EXPECT_EQ(store_.Load(key)->confirmed, 100u);
  }
  // The single-point file written before is still read.
  WriteFile(key, "varnix-update resume 2\nbackend emulated\ndevice /dev/hidraw1\npid 0x3009\npackage /tmp/fw.dat\n"
                 "offset 0\nlength 20000\nhash " + std::to_string(key.hash) + "\nconfirmed 512\n");
  // This older text ends right after its confirmed line, without the closing blank line of format
  // 3.
  ASSERT_TRUE(store_.Load(key));
  EXPECT_EQ(store_.Load(key)->confirmed, 512u);
}

TEST_F(ResumeStoreTest, EachControllerKeepsItsOwnPoint) {
  std::string why;
  ASSERT_TRUE(store_.Save(Point("/dev/hidraw1", 1000), &why)) << why;
  ASSERT_TRUE(store_.Save(Point("/dev/hidraw2", 2000), &why)) << why;
  ASSERT_TRUE(store_.Save(Point("/dev/hidraw1", 1500), &why)) << why;  // replaces its own
  // With several points for one record, the one saved under the asking path wins: 1500, neither
  // the replaced 1000 nor the neighbour's 2000.
  EXPECT_EQ(store_.Load(Point("/dev/hidraw1", 0))->confirmed, 1500u);
  EXPECT_EQ(store_.Load(Point("/dev/hidraw2", 0))->confirmed, 2000u);
  // One controller's success forgets its point and the record's others: the
  // record was written whole.
  store_.Clear(Point("/dev/hidraw1", 0));
  EXPECT_FALSE(store_.Load(Point("/dev/hidraw2", 0)));
}

TEST_F(ResumeStoreTest, ConcurrentWritersLoseNoPoint) {
  // Threads of one process and two processes, each saving its own paths.
  constexpr int kPaths = 8;
  // Stops at the first failed save. Counts start at 100 because a point with 0 confirmed would not
  // load.
  auto save_all = [&](const std::string& who) {
    for (int i = 0; i < kPaths; ++i) {
      std::string why;
      if (!store_.Save(Point(who + std::to_string(i), 100 + i), &why)) return false;
    }
    return true;
  };
  // Forked before the threads start: a child copied while another thread held a lock would find it
  // locked for good.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // _exit ends the child here, so it never runs the rest of the test or the TearDown that deletes
  // the shared folder.
  if (child == 0) ::_exit(save_all("/dev/child") ? 0 : 1);
  std::vector<std::thread> threads;
  bool ok[3] = {};
  // `t` is captured by value because the loop changes it while threads run. Each thread writes
  // only its own element of `ok`, read after the joins.
  for (int t = 0; t < 3; ++t) threads.emplace_back([&, t] { ok[t] = save_all("/dev/t" + std::to_string(t) + "-"); });
  for (std::thread& t : threads) t.join();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (bool b : ok) EXPECT_TRUE(b);
  // The file is read directly because Load gives back a single point. An empty device will do,
  // since the file name doesn't depend on the path.
  const std::string text = FileText(Point("", 0));
  int points = 0;
  for (std::size_t at = 0; (at = text.find("\nconfirmed ", at)) != std::string::npos; ++at) ++points;
  // Four writers of 8 paths: all 32 points are there (as many as a file keeps).
  EXPECT_EQ(points, 32) << text;
  // The total alone could hide a lost point behind a doubled one, so each path is looked up by
  // name.
  for (int i = 0; i < kPaths; ++i)
    for (const std::string who : {"/dev/child", "/dev/t0-", "/dev/t1-", "/dev/t2-"}) {
      const std::string dev = who + std::to_string(i);
      EXPECT_NE(text.find("device " + dev + "\n"), std::string::npos) << dev;
    }
  // Iterating a missing folder would throw, hence the check. More than 2 entries would mean a
  // writer left a temporary file behind.
  EXPECT_EQ(fs::exists(dir_) ? std::distance(fs::directory_iterator(dir_), fs::directory_iterator()) : 0, 2)
      << "only the state file and its lock are left";
}

}  // namespace
