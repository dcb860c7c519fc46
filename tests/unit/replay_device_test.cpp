// A recording replayed as the controller: answers as recorded and at the
// recorded distance, the freedoms it grants (a report sent again, a recorded
// repeat not sent), and the departure named when the program sends
// something else.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "emulator/emulated_bus.h"
#include "emulator/recording_file.h"
#include "emulator/replay_device.h"
#include "emulator/virtual_clock.h"

namespace {

using platform::kReadFailed;
using platform::kReadOk;
using platform::kReadTimeout;
using platform::kReportSize;
using platform::OpenMode;

using Bytes = std::uint8_t[kReportSize];

// "00 PP PP ..." : report id 0, then 64 times the byte `payload`.
std::string Line(const char* time, const char* kind, int payload) {
  // Room for a space, two hex digits and the terminating zero, so `payload` has to stay within 0
  // to 255.
  char b[4];
  std::snprintf(b, sizeof b, " %02x", payload);
  std::string s = std::string(time) + " ms  " + kind + " #1  00";
  for (std::size_t i = 1; i < kReportSize; ++i) s += b;
  return s + "\n";
}

// Builds in binary the same report that Line writes as text, so Send(n) matches a recorded
// Line(time, "OUT", n).
void Fill(Bytes& r, int payload) {
  r[0] = 0;
  std::memset(r + 1, payload, kReportSize - 1);
}

class ReplayTest : public ::testing::Test {
 protected:
  void Load(const std::string& events) {
    const std::string text =
        "varnix-update recording 1\nprogram varnix-update 2.30\nmaker-vendor-id 0xf055\n"
        "interface #1 f055:3208 path /dev/hidraw3\n" + events;
    sim::Recording r;
    std::string error;
    ASSERT_TRUE(sim::ParseRecording(text, &r, &error)) << error;
    device_ = std::make_shared<sim::ReplayDevice>(r.interfaces[0]);
    path_ = bus_.Plug(device_, 0xF055, 0x3208);
    write_ = bus_.Open(path_, OpenMode::kWrite);
    read_ = bus_.Open(path_, OpenMode::kRead);
  }
  bool Send(int payload) {
    Bytes r;
    Fill(r, payload);
    return write_->Write(r);
  }
  // The payload byte of the next report, -1 on a time-out, -2 when gone.
  int Receive(std::uint32_t timeout_ms) {
    // The two negative results cannot be mistaken for a payload, because r[1] is an unsigned byte
    // and gives 0 to 255.
    Bytes r;
    const std::uint32_t got = read_->Read(r, timeout_ms);
    if (got == kReadTimeout) return -1;
    if (got == kReadFailed) return -2;
    EXPECT_EQ(got, kReadOk);
    return r[1];
  }

  // The order of the members matters: participant_ and bus_ are built from clock_, so it has to
  // come first, and destruction in reverse order drops the handles before the bus and the clock.
  sim::VirtualClock clock_;
  platform::ClockParticipant participant_{clock_};
  sim::EmulatedBus bus_{clock_};
  std::shared_ptr<sim::ReplayDevice> device_;
  std::wstring path_;
  std::unique_ptr<platform::HidHandle> write_, read_;
};

TEST_F(ReplayTest, AnswersAsRecordedAtTheRecordedDistance) {
  Load(Line("10.000", "OUT", 1) + Line("40.000", "IN ", 0x81) + Line("50.000", "OUT", 2) +
       Line("50.500", "IN ", 0x82) + Line("60.000", "REFUSED", 3));
  ASSERT_TRUE(Send(1));
  // Recorded at 10 and 40 ms, the pair lies 30 ms apart. Waiting 29 ms uses up all but the last
  // millisecond, which the following Receive(1) supplies.
  EXPECT_EQ(Receive(29), -1);  // the answer came 30 ms after the command
  EXPECT_EQ(Receive(1), 0x81);
  ASSERT_TRUE(Send(2));
  EXPECT_EQ(Receive(10), 0x82);
  EXPECT_FALSE(Send(3));  // refused then, refused now
  const sim::ReplayProgress p = device_->Progress();
  // Counts the two accepted reports and the refused one; the two answers are not included.
  EXPECT_EQ(p.matched, 3);
  EXPECT_EQ(p.recorded, 3);
  EXPECT_FALSE(p.departure);
}

TEST_F(ReplayTest, TakesAReportSentAgainAndARecordedRepeatNotSent) {
  // The recording holds four output reports, 1, 2, 2, 3, while the test sends 1, 1, 2, 3. Both
  // differences are allowed, and matched still has to reach recorded at the end.
  Load(Line("0.000", "OUT", 1) + Line("1.000", "IN ", 0x81) + Line("300.000", "OUT", 2) +
       Line("500.000", "OUT", 2) + Line("501.000", "IN ", 0x82) + Line("600.000", "OUT", 3) +
       Line("601.000", "IN ", 0x83));
  ASSERT_TRUE(Send(1));
  EXPECT_EQ(Receive(5), 0x81);
  ASSERT_TRUE(Send(1));  // sent again: answered again
  EXPECT_EQ(Receive(5), 0x81);
  ASSERT_TRUE(Send(2));  // the recording's resend of 2 is not sent now
  ASSERT_TRUE(Send(3));
  // The answer 0x82 was recorded after the second 2, which was skipped, so 0x83 must be the next
  // report to arrive.
  EXPECT_EQ(Receive(5), 0x83);
  const sim::ReplayProgress p = device_->Progress();
  EXPECT_FALSE(p.departure);
  EXPECT_EQ(p.matched, p.recorded);
}

TEST_F(ReplayTest, AnotherReportEndsTheReplayAsAnUnplugAndIsNamed) {
  Load(Line("0.000", "OUT", 1) + Line("1.000", "IN ", 0x81) + Line("2.000", "OUT", 2));
  ASSERT_TRUE(Send(1));
  EXPECT_EQ(Receive(5), 0x81);
  EXPECT_FALSE(Send(7));
  EXPECT_EQ(Receive(1000), -2);  // gone, not silent: no wait runs to its end
  EXPECT_FALSE(bus_.IsPresent(path_));
  const sim::ReplayProgress p = device_->Progress();
  ASSERT_TRUE(p.departure);
  // Output reports are counted from one and the answer in between is left out, so the third event
  // is report 2. The difference is at byte 1 because byte 0 is the report id, 0 on both sides.
  EXPECT_EQ(p.departure->report, 2);
  EXPECT_EQ(p.departure->first_difference, 1);
  const std::string said = sim::DescribeDeparture(*p.departure);
  EXPECT_NE(said.find("output report 2 (line 7, first difference at byte 1): expected 00 02 02"), std::string::npos)
      << said;
  EXPECT_NE(said.find("actual 00 07 07"), std::string::npos) << said;
}

TEST_F(ReplayTest, AReportPastTheRecordingsEndIsADeparture) {
  Load(Line("0.000", "OUT", 1));
  ASSERT_TRUE(Send(1));
  // The payload has to differ from the 1 just sent, since a repeat of that could be taken as the
  // same report sent again, which the replay permits.
  EXPECT_FALSE(Send(1 + 1));
  const sim::ReplayProgress p = device_->Progress();
  ASSERT_TRUE(p.departure);
  EXPECT_TRUE(p.departure->past_end);
}

TEST_F(ReplayTest, GoneAndBackComeBackAtTheRecordedDistance) {
  Load(Line("0.000", "OUT", 1) + "      5.000 ms  GONE #1\n     305.000 ms  BACK #1\n" + Line("310.000", "IN ", 0x90) +
       Line("400.000", "OUT", 2));
  ASSERT_TRUE(Send(1));
  EXPECT_EQ(Receive(5), -2);
  EXPECT_FALSE(bus_.IsPresent(path_));
  // Closed at once, as the channel closes a gone controller: the node's
  // number is free again when it comes back.
  write_.reset();
  read_.reset();
  // The failed read came at 5 ms and BACK is due 300 ms after GONE, so 301 ms leads to about 306
  // ms, just past the return and before the report due at 310 ms.
  clock_.SleepMs(301);
  ASSERT_TRUE(bus_.IsPresent(path_));
  // The old handles are closed, so new ones are opened; the unchanged path_ works because the node
  // gets its former number back.
  write_ = bus_.Open(path_, OpenMode::kWrite);
  read_ = bus_.Open(path_, OpenMode::kRead);
  EXPECT_EQ(Receive(20), 0x90);  // sent unasked after the restart
  ASSERT_TRUE(Send(2));
  EXPECT_FALSE(device_->Progress().departure);
}

TEST(RecordingFile, RefusesWhatItCannotReplayAndSaysWhy) {
  struct Case {
    const char* text;
    const char* said;
  };
  const Case cases[] = {
      {"      0.000 ms  OUT  00 01\n", "no head: it was made by an older varnix-update"},
      {"varnix-update recording 2\n", "recording format 2 is newer than this program reads (1)"},
      {"hello\n", "line 1: not a varnix-update recording"},
      {"varnix-update recording 1\n", "names no interface"},
      {"varnix-update recording 1\ninterface #1 f055:3208 path x\n0.000 ms  OUT #2  00\n", "line 3: interface #2 was not named"},
      {"varnix-update recording 1\ninterface #1 f055:3208 path x\n0.000 ms  OUT #1  00 01\n", "line 3: a report has 65 bytes, this one 2"},
      {"varnix-update recording 1\ninterface #1 f055:3208 path x\n0.000 ms  SENT #1\n", "line 3: unknown event 'SENT'"},
      {"varnix-update recording 1\ninterface #1 f055:3208 path x\nabc ms  OUT #1\n", "line 3: expected a time"},
  };
  for (const Case& c : cases) {
    sim::Recording r;
    std::string error;
    EXPECT_FALSE(sim::ParseRecording(c.text, &r, &error)) << c.text;
    // Looks for a part of the message only, so the wording around it may change without breaking
    // the test.
    EXPECT_NE(error.find(c.said), std::string::npos) << c.text << " -> " << error;
  }
}

}  // namespace
