// The emulated controllers' envelope settings and single-report faults,
// on the wire: what each one changes in the answers, and what it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emulator/app_updater.h"
#include "emulator/boot_loader.h"
#include "protocol/bytes.h"
#include "support/fake_device_io.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using Shot = sim::Faults::Shot;

using testing_support::FakeIo;

// --- Boot loader ---

sim::Report& BootCommand(sim::Report& r, std::uint16_t cmd, std::uint16_t data_len, std::uint32_t total,
                         std::uint32_t address, const Bytes& data = {}) {
  std::memset(r, 0, sizeof r);
  std::uint8_t* p = r + 1;
  p[0] = 5;
  // An answer carries the same fields one byte further on, because it starts with a 0 ahead of the
  // 5: the address is at payload byte 13 here and at 14 in an answer, the data at 17 here and at
  // 18 there.
  PutLe16(p + 1, cmd);
  PutLe16(p + 5, data_len);
  PutLe32(p + 9, total);
  PutLe32(p + 13, address);
  // The copy goes by data.size() and not by data_len, so a read can ask for 4 bytes and carry
  // none. Callers must keep data within what the report has left after its id byte and 17 header
  // bytes.
  if (!data.empty()) std::memcpy(p + 17, data.data(), data.size());
  return r;
}
// cmd_params of an answer (payload bytes 4-5).
std::uint16_t AnsweredCode(const FakeIo::Queued& q) { return GetLe16(q.report.data() + 1 + 4); }

constexpr std::uint32_t kImageBase3009 = 0x08003400;
// The version word lies 0x34 bytes into the image, so its address is inside the image area too.
// BootRefusedReads depends on the two being told apart.
constexpr std::uint32_t kVersion3009 = 0x08003434;

TEST(SimEnvelope, BootAnswerHeaderFill) {
  // A read of the version word: the marker, cmd, cmd_params and data stay;
  // bytes 6 to 17 follow the setting.
  using Fill = sim::Envelope::HeaderFill;
  struct Case {
    Fill fill;
    std::uint32_t flash_addr;  // what the answer carries, when it is defined
    bool defined;
  };
  // The next address is the address read plus the 4 bytes read: 0x08003434 becomes 0x08003438.
  // Noise has no fixed value to compare with, so its row is marked undefined and takes the other
  // branch below.
  const Case cases[] = {{Fill::kEcho, kVersion3009, true},
                        {Fill::kZero, 0, true},
                        {Fill::kNextAddress, kVersion3009 + 4, true},
                        {Fill::kNoise, 0, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.fill));
    sim::BootLoaderConfig config;
    config.envelope.header_fill = c.fill;
    sim::BootLoader dev(config);
    FakeIo io;
    sim::Report r;
    ASSERT_TRUE(dev.OnOutputReport(BootCommand(r, 5, 4, 4, kVersion3009), io));
    ASSERT_EQ(io.queued.size(), 1u);
    const std::uint8_t* a = io.queued[0].report.data() + 1;
    EXPECT_EQ(a[0], 0);
    EXPECT_EQ(a[1], 5);
    EXPECT_EQ(GetLe16(a + 2), 0);
    EXPECT_EQ(GetLe16(a + 4), 5);
    EXPECT_EQ(GetLe32(a + 18), 137u) << "the data is the version word whatever the header";
    if (c.defined) {
      EXPECT_EQ(GetLe32(a + 14), c.flash_addr);
      EXPECT_EQ(GetLe16(a + 6), c.fill == Fill::kZero ? 0 : 4) << "data_len";
    } else {
      // One of the two fields may match the echo by chance; the check fails when both do.
      EXPECT_FALSE(GetLe32(a + 14) == kVersion3009 && GetLe16(a + 6) == 4) << "noise is not the echo";
    }
  }
}

TEST(SimEnvelope, BootRefusedReads) {
  using Refuse = sim::Envelope::RefuseReads;
  struct Case {
    const char* name;
    Refuse refuse;
    bool image_knob;
    bool version_ok, image_ok, below_ok;  // reads of the version word, the image, the flash base
  };
  // Refusals come from two places. The image knob is a fault and spares both the version word,
  // though its address lies in the image, and the flash below the image. The other two rows use
  // the envelope setting.
  const Case cases[] = {
      {"none", Refuse::kNone, false, true, true, true},
      {"image area", Refuse::kNone, true, true, false, true},
      {"all but the version word", Refuse::kOutsideVersionWord, false, true, false, false},
      {"all", Refuse::kAll, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootLoaderConfig config;
    config.envelope.refuse_reads = c.refuse;
    config.faults.refuse_image_reads = c.image_knob;
    sim::BootLoader dev(config);
    FakeIo io;
    sim::Report r;
    const std::pair<std::uint32_t, bool> reads[] = {
        {kVersion3009, c.version_ok}, {kImageBase3009, c.image_ok}, {0x08000000, c.below_ok}};
    for (const auto& [address, ok] : reads) {
      // Clearing the queue ties the one expected answer to this read. A refused read is still
      // answered, with 0xFF in cmd_params where a served one repeats the command, 5.
      io.queued.clear();
      dev.OnOutputReport(BootCommand(r, 5, 4, 4, address), io);
      ASSERT_EQ(io.queued.size(), 1u);
      EXPECT_EQ(AnsweredCode(io.queued[0]), ok ? 5 : 0xFF) << std::hex << address;
    }
  }
}

// One image write with a single shot on it (the second report, after an
// erase): what the host gets back and what the flash holds.
TEST(SimEnvelope, BootShotsOnOneWrite) {
  struct Case {
    Shot shot;
    bool write_taken;     // the host's write succeeds
    std::size_t answers;  // answers queued to the write
    std::uint16_t code;   // cmd_params of the first one
    bool programmed;
    bool late;
    int unplugs;
  };
  // A lost report and a dropped answer look the same to the host, a write that succeeds and then
  // silence, but only the second leaves the data in flash. An error answer programs nothing, while
  // a wrong header or another command's code comes after the data was programmed.
  const Case cases[] = {
      {Shot::kLoseReport, true, 0, 0, false, false, 0},
      {Shot::kRefuseReport, false, 0, 0, false, false, 0},
      {Shot::kDropAnswer, true, 0, 0, true, false, 0},
      {Shot::kLateAnswer, true, 1, 3, true, true, 0},
      {Shot::kDuplicateAnswer, true, 2, 3, true, false, 0},
      {Shot::kForeignAnswer, true, 1, 3, true, false, 0},
      {Shot::kWrongHeader, true, 1, 5, true, false, 0},
      {Shot::kOtherCommand, true, 1, 4, true, false, 0},
      {Shot::kErrorAnswer, true, 1, 0xFF, false, false, 0},
      {Shot::kUnplug, true, 1, 3, true, false, 1},
  };
  const Bytes data = {0x11, 0x22, 0x33, 0x44};
  for (const Case& c : cases) {
    SCOPED_TRACE(sim::ShotName(c.shot));
    sim::BootLoaderConfig config;
    // Shots are keyed by the number of the output report, counted from 1: the erase below is
    // report 1 and the write is report 2.
    config.faults.shots = {{2, c.shot}};
    sim::BootLoader dev(config);
    FakeIo io;
    sim::Report r;
    ASSERT_TRUE(dev.OnOutputReport(BootCommand(r, 4, 0, 1024, kImageBase3009), io));
    io.queued.clear();
    EXPECT_EQ(dev.OnOutputReport(BootCommand(r, 3, 4, 4, kImageBase3009, data), io), c.write_taken);
    ASSERT_EQ(io.queued.size(), c.answers);
    if (c.answers != 0) {
      EXPECT_EQ(AnsweredCode(io.queued[0]), c.code);
      EXPECT_EQ(io.queued[0].delay >= platform::MsToUs(250), c.late);
      if (c.shot == Shot::kForeignAnswer) {
        EXPECT_EQ(io.queued[0].report[1], 5) << "marker where the 0 belongs";
      }
    }
    // The flash is read straight from the emulator and not through a read command, so the check
    // also holds where the answer was lost or altered.
    EXPECT_EQ(dev.Flash(kImageBase3009, 4) == data, c.programmed);
    EXPECT_EQ(io.unplugs, c.unplugs);
    // A shot fires once: the same write again is handled plainly.
    io.queued.clear();
    // These are reports 3 and 4, past the shot, and both must be answered, the write with its own
    // code 3. In the unplug row they still reach the loader because the test calls it directly.
    dev.OnOutputReport(BootCommand(r, 4, 0, 1024, kImageBase3009), io);
    dev.OnOutputReport(BootCommand(r, 3, 4, 4, kImageBase3009, data), io);
    ASSERT_EQ(io.queued.size(), 2u);
    EXPECT_EQ(AnsweredCode(io.queued[1]), 3);
  }
}

TEST(SimEnvelope, BootLosesEveryNthReport) {
  sim::BootLoaderConfig config;
  config.envelope.lose_report_every = 2;
  sim::BootLoader dev(config);
  FakeIo io;
  sim::Report r;
  // Sending a lost report still succeeds from the host's side. Two of the four get through, which
  // gives two answers and two counted requests.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(dev.OnOutputReport(BootCommand(r, 8, 4, 4, 0), io));
  EXPECT_EQ(io.queued.size(), 2u) << "the 2nd and 4th never reached the loader";
  EXPECT_EQ(dev.Counts().get_pid, 2u);
  EXPECT_EQ(dev.GetEnvelopeCounts().lost_reports, 2u);
}

TEST(SimEnvelope, BootFinishRestarts) {
  for (const bool unanswered : {false, true}) {
    SCOPED_TRACE(unanswered);
    sim::BootLoaderConfig config;
    config.envelope.finish_restart_ms = 700;
    config.envelope.finish_unanswered = unanswered;
    sim::BootLoader dev(config);
    FakeIo io;
    sim::Report r;
    // Command 7 ends the update. The restart is booked for 700 ms later in both runs and the
    // loader counts as finished; the setting takes away just the answer.
    dev.OnOutputReport(BootCommand(r, 7, 0, 0, 0), io);
    EXPECT_EQ(io.queued.size(), unanswered ? 0u : 1u);
    EXPECT_EQ(io.restarts, std::vector<platform::Micros>{platform::MsToUs(700)});
    EXPECT_TRUE(dev.Finished());
  }
}

// --- Application-mode updater ---

// One host message in one report: length byte, then the message.
sim::Report& AppMessage(sim::Report& r, const Bytes& message) {
  std::memset(r, 0, sizeof r);
  r[1] = static_cast<std::uint8_t>(message.size());
  std::memcpy(r + 2, message.data(), message.size());
  return r;
}
Bytes FirmwarePacket(std::uint8_t command, const Bytes& data = {}) {
  if (data.empty()) return {0x00, 0x16, 0x01, 0x00, command};
  Bytes m(7 + data.size(), 0);
  m[1] = 0x16;
  // The outer length covers the command byte, the two bytes of inner length and the data. The
  // 28-byte header record gives 28 + 3 = 31 here, 28 in the inner length, and a message of 7 + 28
  // = 35 bytes.
  PutLe16(m.data() + 2, static_cast<std::uint16_t>(data.size() + 3));
  m[4] = command;
  PutLe16(m.data() + 5, static_cast<std::uint16_t>(data.size()));
  std::copy(data.begin(), data.end(), m.begin() + 7);
  return m;
}
Bytes Header(std::uint32_t version, std::uint32_t length) {
  Bytes record(28, 0xCC);
  PutLe32(record.data(), version);
  PutLe32(record.data() + 4, 0x4000);
  PutLe32(record.data() + 8, length);
  return FirmwarePacket(1, record);
}
const Bytes kResend = {0x00, 0x1D, 0x01, 0x00, 0x00};
const Bytes kGetVersion = FirmwarePacket(4);
const Bytes kEnd = FirmwarePacket(2);

// Sub-code of a device FIRMWARE_PACKET (report byte 6), and its version.
std::uint8_t SubCode(const FakeIo::Queued& q) { return q.report[6]; }
// The message starts at report byte 2. Four frame bytes, the sub-code and two bytes of inner
// length come before the word, which puts it at report byte 9.
std::uint32_t VersionOf(const FakeIo::Queued& q) { return GetLe32(q.report.data() + 2 + 4 + 3); }

// A transfer of 4 bytes up to its commit, at time `io.now`.
void Transfer(sim::AppUpdater& dev, FakeIo& io, std::uint32_t version) {
  sim::Report r;
  dev.OnOutputReport(AppMessage(r, Header(version, 4)), io);
  // The jump of 30 seconds leaves time for an erase begun by the header, since messages that
  // arrive during one get no answer. On return io.now is the time of the commit, which the
  // old-version test takes as its starting point.
  io.now += platform::MsToUs(30000);
  dev.OnOutputReport(AppMessage(r, FirmwarePacket(0, {1, 2, 3, 4})), io);
  dev.OnOutputReport(AppMessage(r, kEnd), io);
}

TEST(SimEnvelope, AppErasesBeforeItsFirstRequest) {
  sim::AppUpdaterConfig config;
  config.envelope.erase_ms = 8000;
  sim::AppUpdater dev(config);
  FakeIo io;
  sim::Report r;
  dev.OnOutputReport(AppMessage(r, Header(140, 64)), io);
  ASSERT_EQ(io.queued.size(), 1u);
  EXPECT_EQ(SubCode(io.queued[0]), 0x14);
  EXPECT_EQ(io.queued[0].delay, platform::MsToUs(8000)) << "the first request comes once erased";
  io.now = platform::MsToUs(7990);
  dev.OnOutputReport(AppMessage(r, kResend), io);
  // Messages sent during the erase are dropped, not kept for later: at 8000 ms the queue grows by
  // one, for the new resend request alone.
  dev.OnOutputReport(AppMessage(r, kGetVersion), io);
  EXPECT_EQ(io.queued.size(), 1u) << "nothing is answered while erasing";
  io.now = platform::MsToUs(8000);
  dev.OnOutputReport(AppMessage(r, kResend), io);
  ASSERT_EQ(io.queued.size(), 2u);
  EXPECT_EQ(io.queued[1].delay, 0);
  EXPECT_EQ(SubCode(io.queued[1]), 0x14);
}

TEST(SimEnvelope, AppReportsTheOldVersionAfterTheEnd) {
  for (const bool until_replug : {false, true}) {
    SCOPED_TRACE(until_replug);
    sim::AppUpdaterConfig config;
    config.envelope.old_version_ms = 1500;
    config.envelope.old_version_until_replug = until_replug;
    sim::AppUpdater dev(config);
    FakeIo io;
    Transfer(dev, io, 140);
    ASSERT_EQ(dev.Counts().commits, 1u);
    EXPECT_EQ(dev.FirmwareVersion(), 140u) << "it holds the new firmware";
    const platform::Micros end = io.now;
    sim::Report r;
    // ask moves the clock to an absolute time and returns the version from the one answer. With no
    // answer, or more than one, it returns 0, which matches no expected value and so fails the
    // check.
    auto ask = [&](platform::Micros at) {
      io.now = at;
      io.queued.clear();
      dev.OnOutputReport(AppMessage(r, kGetVersion), io);
      return io.queued.size() == 1 ? VersionOf(io.queued[0]) : 0u;
    };
    EXPECT_EQ(ask(end + platform::MsToUs(1499)), 137u);
    // The old version holds below end + 1500 ms and the new one starts at 1500 itself. With
    // until_replug the 1500 is set as well but has no effect, and plugging in again brings the
    // change.
    EXPECT_EQ(ask(end + platform::MsToUs(1500)), until_replug ? 137u : 140u);
    EXPECT_EQ(ask(end + platform::MsToUs(60000)), until_replug ? 137u : 140u);
    dev.OnPlugged(io);
    EXPECT_EQ(ask(end + platform::MsToUs(60001)), 140u) << "plugged in again, it runs the new firmware";
  }
}

TEST(SimEnvelope, AppRestartsAfterTheEnd) {
  sim::AppUpdaterConfig config;
  config.envelope.restart_after_end_ms = 900;
  sim::AppUpdater dev(config);
  FakeIo io;
  Transfer(dev, io, 140);
  EXPECT_EQ(io.restarts, std::vector<platform::Micros>{platform::MsToUs(900)});
  EXPECT_EQ(dev.CommittedImage(), (Bytes{1, 2, 3, 4}));
}

TEST(SimEnvelope, AppLooseFieldsLeaveWhatTheHostReads) {
  // The same exchange with and without loose fields: the bytes the host
  // reads agree, and some of the others do not.
  std::vector<FakeIo::Queued> answers[2];
  for (int loose = 0; loose < 2; ++loose) {
    sim::AppUpdaterConfig config;
    config.envelope.loose_fields = loose == 1;
    sim::AppUpdater dev(config);
    FakeIo io;
    sim::Report r;
    dev.OnOutputReport(AppMessage(r, {0x00, 0x1A, 0x01, 0x00, 0x00}), io);
    dev.OnOutputReport(AppMessage(r, kGetVersion), io);
    dev.OnOutputReport(AppMessage(r, Header(140, 64)), io);
    answers[loose] = io.queued;
  }
  ASSERT_EQ(answers[0].size(), 3u);
  ASSERT_EQ(answers[1].size(), 3u);
  // Report byte 0 is the id, byte 1 the length byte, the message from byte 2.
  auto same = [&](std::size_t k, std::size_t from, std::size_t to) {
    return std::equal(answers[0][k].report.begin() + from, answers[0][k].report.begin() + to,
                      answers[1][k].report.begin() + from);
  };
  EXPECT_TRUE(same(0, 2, 2 + 4 + 24)) << "DEVICE_INFO: frame and ids";
  EXPECT_TRUE(same(0, 2 + 4 + 36, 2 + 4 + 40)) << "DEVICE_INFO: types and boot version";
  // Body offsets count from report byte 6, after the id, the length byte and 4 frame bytes. One
  // differing byte in the range is enough here, so this does not show that all 12 vary.
  EXPECT_FALSE(same(0, 2 + 4 + 24, 2 + 4 + 36)) << "DEVICE_INFO bytes 24 to 35 are noise";
  EXPECT_TRUE(same(1, 2, 2 + 3)) << "version report: lead, type";
  // Report byte 5 falls between the two ranges and is not compared. The 7 bytes from 6 are the
  // sub-code, the inner length and the version word.
  EXPECT_TRUE(same(1, 6, 6 + 7)) << "version report: sub-code and word";
  EXPECT_EQ(SubCode(answers[1][2]), 0x14);
  EXPECT_FALSE(same(2, 1, platform::kReportSize)) << "data request: length byte, body bytes 1-2 and the rest";
}

}  // namespace
