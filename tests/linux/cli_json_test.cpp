// varnix-update --json: every line of standard output is one JSON object of
// schema 1, parsed here by a strict reader, and the events of a flash come
// in their order with the outcome last.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include "support/test_files.h"
#include "tests/linux/child_process.h"

namespace {

using std::chrono::milliseconds;
constexpr milliseconds kRunLimit(20000);

// A JSON value: null, bool, number, string, array or object.
struct Value;
using Object = std::map<std::string, Value>;
using Array = std::vector<Value>;
// Arrays and objects sit behind shared_ptr because both are containers of Value itself, which is
// incomplete at this point; copying a Value therefore shares its container. A fresh Value is null,
// the variant's first alternative. The accessors throw std::bad_variant_access on another type,
// which GoogleTest reports as a failure of the test.
struct Value {
  std::variant<std::nullptr_t, bool, double, std::string, std::shared_ptr<Array>, std::shared_ptr<Object>> v;
  const Object& obj() const { return *std::get<std::shared_ptr<Object>>(v); }
  const Array& arr() const { return *std::get<std::shared_ptr<Array>>(v); }
  const std::string& str() const { return std::get<std::string>(v); }
  double num() const { return std::get<double>(v); }
};

// Strict: no trailing commas, no bare words, control characters escaped.
class Reader {
 public:
  explicit Reader(const std::string& text) : s_(text) {}
  bool ReadAll(Value* out) {
    if (!ReadValue(out)) return false;
    Skip();
    return i_ == s_.size();
  }

 private:
  // Newlines need no case, since std::getline has already cut the text at them.
  void Skip() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }
  bool Eat(char c) {
    Skip();
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  // compare cuts the range at the end of the text, so a short rest such as "tr" simply differs
  // from "true". On a mismatch the position stays put and the next word can be tried.
  bool Word(const char* w) {
    const std::string word(w);
    if (s_.compare(i_, word.size(), word) != 0) return false;
    i_ += word.size();
    return true;
  }
  // Appends to *out, so callers pass an empty string. Blanks before the opening quote are skipped
  // through Eat; a text that ends before the closing quote, or right after a backslash, is
  // refused.
  bool ReadString(std::string* out) {
    if (!Eat('"')) return false;
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '"') return true;
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (i_ >= s_.size()) return false;
      const char e = s_[i_++];
      if (e == 'u') {
        if (i_ + 4 > s_.size()) return false;
        out->push_back(static_cast<char>(std::stoi(s_.substr(i_, 4), nullptr, 16)));
        i_ += 4;
      } else if (std::string("\"\\/bfnrt").find(e) != std::string::npos) {
        out->push_back(e == 'n' ? '\n' : e == 't' ? '\t' : e == 'r' ? '\r' : e);
      } else {
        return false;
      }
    }
    return false;
  }
  // Picks the kind of value from its first character and recurses for members and elements. *out
  // is set only once the value is complete, so after a failure inside a container it still holds
  // what it had before.
  bool ReadValue(Value* out) {
    Skip();
    if (i_ >= s_.size()) return false;
    const char c = s_[i_];
    if (c == '{') {
      ++i_;
      auto o = std::make_shared<Object>();
      // Trying the closing brace first admits {}. After a comma the loop insists on another key,
      // so {"a":1,} fails in ReadString.
      if (!Eat('}')) {
        do {
          std::string key;
          Value v;
          if (!ReadString(&key) || !Eat(':') || !ReadValue(&v)) return false;
          if (!o->emplace(key, v).second) return false;  // duplicate key
        } while (Eat(','));
        if (!Eat('}')) return false;
      }
      out->v = o;
      return true;
    }
    if (c == '[') {
      ++i_;
      auto a = std::make_shared<Array>();
      // Same scheme for arrays: in [1,] the bracket after the comma reaches std::stod, which
      // throws.
      if (!Eat(']')) {
        do {
          Value v;
          if (!ReadValue(&v)) return false;
          a->push_back(v);
        } while (Eat(','));
        if (!Eat(']')) return false;
      }
      out->v = a;
      return true;
    }
    if (c == '"') {
      std::string str;
      if (!ReadString(&str)) return false;
      out->v = str;
      return true;
    }
    if (Word("true")) return out->v = true, true;
    if (Word("false")) return out->v = false, true;
    if (Word("null")) return out->v = nullptr, true;
    std::size_t used = 0;
    try {
      // Whatever is left must be a number. From 1.5,"x" std::stod takes the longest numeric
      // prefix, 1.5, and sets used to 3, leaving the comma to the caller. With no number at the
      // start it throws, and so a word such as yes is refused.
      out->v = std::stod(s_.substr(i_), &used);
    } catch (...) {
      return false;
    }
    i_ += used;
    return used > 0;
  }
  const std::string& s_;
  std::size_t i_ = 0;
};

// Every line of `out` as an object with schema 1 and an event.
std::vector<Object> Lines(const std::string& out) {
  // Failures here are recorded without stopping, since a function that returns a value cannot use
  // the ASSERT macros; a bad line is reported and the rest still get read.
  std::vector<Object> lines;
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    Value v;
    EXPECT_TRUE(Reader(line).ReadAll(&v)) << "not JSON: " << line;
    if (!std::holds_alternative<std::shared_ptr<Object>>(v.v)) {
      ADD_FAILURE() << "not an object: " << line;
      continue;
    }
    const Object& o = v.obj();
    EXPECT_TRUE(o.count("schema") && o.at("schema").num() == 1) << line;
    EXPECT_TRUE(o.count("event")) << line;
    lines.push_back(o);
  }
  return lines;
}

// Entry i belongs to lines[i], which lets the tests check a position by name and read the fields
// there. at() throws when a line lacks its event.
std::vector<std::string> Events(const std::vector<Object>& lines) {
  std::vector<std::string> events;
  for (const Object& o : lines) events.push_back(o.at("event").str());
  return events;
}

class CliJsonTest : public ::testing::Test {
 protected:
  // A record for the 0x3009 loader, at its image base unless told otherwise.
  std::string Package(std::uint32_t version, std::uint32_t address = 0x08003400) {
    const testing_support::RecordSpec record{.pid = 0x3009, .version = version, .address = address, .length = 500};
    // The two addresses get two file names because RefusalsAndOtherCommandsAreObjectsToo builds
    // both packages before it runs anything.
    const std::wstring path =
        dir_.Write(address == 0x08003400 ? "fw.dat" : "elsewhere.dat", testing_support::PackageBytes({record}));
    return std::string(path.begin(), path.end());
  }
  testing_support::TempDir dir_;
};

// Version 140 is printed as 1.40, so against a device at 1.37 the relation is an upgrade, and
// --yes is what answers the confirmation.
TEST_F(CliJsonTest, FlashReportsEachStepAndEndsWithTheOutcome) {
  umock::ChildProcess run({VARNIX_UPDATE_PROGRAM, "--json", "--virtual-time", "--simulate",
                           "boot:pid=0x3009,version=1.37", "flash", Package(140), "--yes"});
  ASSERT_EQ(run.Wait(kRunLimit), 0) << run.Err();
  const std::vector<Object> lines = Lines(run.Out());
  const std::vector<std::string> events = Events(lines);
  // The fixed indexes below rely on this; with fewer lines they could read out of bounds.
  ASSERT_GE(events.size(), 6u) << run.Out();
  EXPECT_EQ(events.front(), "device");
  EXPECT_EQ(events[1], "confirm");
  EXPECT_EQ(events[2], "answer");
  EXPECT_EQ(events.back(), "outcome");
  const Object& confirm = lines[1];
  EXPECT_EQ(confirm.at("new_version").str(), "1.40");
  EXPECT_EQ(confirm.at("current_version").str(), "1.37");
  EXPECT_EQ(confirm.at("relation").str(), "upgrade");
  EXPECT_EQ(lines[2].at("by").str(), "yes-option");
  // Phases in order, progress up to 100, the verify result, the exit code.
  std::vector<std::string> phases;
  // Starts below 0 so that a first report of 0 percent passes. Equal values may repeat, but the
  // percentage may not fall, not even when the phase changes.
  double last_percent = -1;
  for (const Object& o : lines) {
    if (o.at("event").str() == "phase") phases.push_back(o.at("phase").str());
    if (o.at("event").str() == "progress") {
      EXPECT_GE(o.at("percent").num(), last_percent);
      last_percent = o.at("percent").num();
    }
  }
  EXPECT_EQ(phases, (std::vector<std::string>{"erasing", "writing", "verifying"}));
  EXPECT_NE(std::find(events.begin(), events.end(), "verify"), events.end());
  EXPECT_EQ(lines.back().at("result").str(), "done");
  EXPECT_EQ(lines.back().at("exit_code").num(), 0);
  // Every event about the controller names it, with one controller as with
  // several; the outcome is the command's.
  const std::string path = lines.front().at("path").str();
  EXPECT_NE(path.find("sim1"), std::string::npos) << path;
  for (const Object& o : lines) {
    if (o.at("event").str() == "outcome") continue;
    EXPECT_TRUE(o.count("path") && o.at("path").str() == path) << o.at("event").str() << " without the path";
  }
  // The human text went to standard error.
  EXPECT_NE(run.Err().find("Firmware upgraded!"), std::string::npos) << run.Err();
}

// An application-mode update that went out whole but was not confirmed is
// neither done nor failed: exit 0 with its own sentence, or 1 when the
// caller requires the confirmation; a confirmation that comes late, or an
// erase that takes seconds, is an ordinary success.
TEST_F(CliJsonTest, ApplicationModeOutcomes) {
  // args[0] describes the simulated device and the rest are extra options for the command line.
  // code is checked twice, as the process's exit status and as exit_code in the outcome.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int code;
    const char* result;
    const char* verify;
    const char* said;  // on standard error
  };
  // The table keeps raw pointers into this string, so it must live as long as cases.
  const std::string sent_not_confirmed = "The firmware was sent, but the controller did not confirm it.";
  // The first two rows differ only in --require-verified: the result stays unconfirmed while the
  // exit code goes from 0 to 1. The downgrade row puts the device at 1.50 against package 1.40,
  // passes --force, and expects "updated" where the other verified rows say "upgraded".
  const std::vector<Case> cases = {
      {"old version until re-plugged", {"app:old_version_after_end"}, 0, "unconfirmed", "unconfirmed",
       sent_not_confirmed.c_str()},
      {"old version until re-plugged, confirmation required",
       {"app:old_version_after_end", "--require-verified"}, 1, "unconfirmed", "unconfirmed",
       "did not confirm the new firmware (--require-verified)"},
      {"no version answer after the end", {"app:no_version_after_end"}, 0, "unconfirmed", "unconfirmed",
       sent_not_confirmed.c_str()},
      {"old version for 1.5 s", {"app:old_version_after_end=1500", "--require-verified"}, 0, "done", "verified",
       "Firmware upgraded!"},
      {"8 s erase before the first request", {"app:erase_ms=8000"}, 0, "done", "verified", "Firmware upgraded!"},
      {"confirmed downgrade", {"app:version=1.50", "--force"}, 0, "done", "verified", "Firmware updated!"},
      {"unconfirmed, in Chinese", {"app:old_version_after_end", "--lang", "zh"}, 0, "unconfirmed", "unconfirmed",
       "固件已发送，但手柄没有确认收到。"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {VARNIX_UPDATE_PROGRAM, "--json", "--virtual-time", "--simulate", c.args[0],
                                     "flash", Package(140), "--yes"};
    // With a single argument, begin() + 1 equals end() and nothing is added.
    argv.insert(argv.end(), c.args.begin() + 1, c.args.end());
    umock::ChildProcess run(argv);
    EXPECT_EQ(run.Wait(kRunLimit), c.code) << run.Err();
    const std::vector<Object> lines = Lines(run.Out());
    ASSERT_FALSE(lines.empty());
    const Object& outcome = lines.back();
    EXPECT_EQ(outcome.at("event").str(), "outcome");
    EXPECT_EQ(outcome.at("result").str(), c.result) << run.Out();
    ASSERT_TRUE(outcome.count("verify")) << run.Out();
    EXPECT_EQ(outcome.at("verify").str(), c.verify);
    EXPECT_EQ(outcome.at("exit_code").num(), c.code);
    // A verify event, where there is one, must agree with the outcome; its absence passes.
    for (const Object& o : lines) {
      if (o.at("event").str() == "verify") {
        EXPECT_EQ(o.at("result").str(), c.verify);
      }
    }
    EXPECT_NE(run.Err().find(c.said), std::string::npos) << run.Err();
    if (std::string(c.verify) != "verified") {
      EXPECT_EQ(run.Err().find("Firmware upgraded!"), std::string::npos);
    }
    std::vector<std::string> phases;
    for (const Object& o : lines)
      if (o.at("event").str() == "phase") phases.push_back(o.at("phase").str());
    // Unconfirmed runs, too, go through all three phases.
    EXPECT_EQ(phases, (std::vector<std::string>{"erasing", "writing", "verifying"}));
  }
}

TEST_F(CliJsonTest, RefusalsAndOtherCommandsAreObjectsToo) {
  struct Case {
    std::vector<std::string> args;
    int code;
    const char* first_event;
    const char* result;
  };
  const std::string pkg = Package(140);
  // The refusals end with 4: package 1.40 against a device at 1.50, and a package whose address
  // 0x08014000 is not the loader's 0x08003400. A permitted upgrade with --dry-run ends with 0.
  const std::vector<Case> cases = {
      {{"--virtual-time", "--simulate", "boot:pid=0x3009,version=1.50", "flash", pkg, "--yes"}, 4, "device", "refused"},
      {{"--virtual-time", "--simulate", "boot:pid=0x3009,version=1.37", "flash", pkg, "--dry-run"}, 0, "device", "dry-run"},
      {{"--virtual-time", "--simulate", "boot:pid=0x3009,version=1.37", "flash", Package(140, 0x08014000), "--yes"},
       4, "device", "refused"},
      {{"--virtual-time", "--simulate", "boot:pid=0x6007,version=1.37", "list"}, 0, "controller", "done"},
      {{"info", pkg}, 0, "package", "done"},
      {{"info", dir_.path().string() + "/none.dat"}, 1, "outcome", "failed"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {VARNIX_UPDATE_PROGRAM, "--json"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    umock::ChildProcess run(argv);
    EXPECT_EQ(run.Wait(kRunLimit), c.code) << c.args.back() << run.Err();
    const std::vector<Object> lines = Lines(run.Out());
    ASSERT_FALSE(lines.empty()) << c.args.back();
    // For the package file that does not exist, the outcome is expected as the first event too, so
    // this check and the next may meet the same line.
    EXPECT_EQ(lines.front().at("event").str(), c.first_event) << run.Out();
    EXPECT_EQ(lines.back().at("event").str(), "outcome") << run.Out();
    EXPECT_EQ(lines.back().at("result").str(), c.result) << run.Out();
    EXPECT_EQ(lines.back().at("exit_code").num(), c.code) << run.Out();
  }
}

}  // namespace
