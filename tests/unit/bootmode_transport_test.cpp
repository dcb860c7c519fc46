// Boot command transport, byte by byte: the packets handed to the channel,
// the CRC, which answers are accepted, and each operation's exact pattern of
// sends, reads and sleeps against a scripted channel on the virtual clock.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/virtual_clock.h"
#include "platform/trace.h"
#include "protocol/bootmode/boot_packet.h"
#include "protocol/update_session.h"
#include "support/output_report_access.h"
#include "support/scripted_observer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

std::string Hex(const std::uint8_t* p, std::size_t n) {
  std::string s;
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", p[i]);
    s += buf;
  }
  return s;
}
std::string Hex(const Bytes& b) { return Hex(b.data(), b.size()); }

// One scripted read: an answer, silence (the read times out) or an error.
struct Reply {
  enum Kind { kAnswer, kSilent, kError } kind = kSilent;
  Bytes payload;  // 64 bytes, report id not included
  std::uint32_t error = 0;
};

// An answer as the boot loader sends it: 0, marker, cmd, cmd_params, data.
Reply Answer(std::uint16_t cmd_params, const Bytes& data = {}, std::uint16_t cmd = 0) {
  Reply r{Reply::kAnswer, Bytes(64, 0), 0};
  r.payload[bootmode::kAnsMarker] = bootmode::kMarker;
  PutLe16(&r.payload[bootmode::kAnsCmd], cmd);
  PutLe16(&r.payload[bootmode::kAnsParams], cmd_params);
  std::copy(data.begin(), data.end(), r.payload.begin() + bootmode::kAnsData);
  return r;
}
Reply Foreign(std::uint16_t cmd_params) {
  Reply r = Answer(cmd_params);
  r.payload[0] = bootmode::kMarker;  // marker where the 0 belongs
  r.payload[1] = 0;
  return r;
}
// Answer bytes 6 to 17 (data_len, crc, total_len, flash_addr) as the loader
// fills them; the address goes in the last four.
Reply WithHeaderRest(Reply r, const Bytes& rest) {
  std::copy(rest.begin(), rest.end(), r.payload.begin() + 6);
  return r;
}
Reply Echoing(Reply r, std::uint32_t address) {
  PutLe32(&r.payload[bootmode::kAnsFlashAddr], address);
  return r;
}
Reply Silent() { return Reply{}; }
Reply Error(std::uint32_t code) { return Reply{Reply::kError, {}, code}; }

// The channel both handles share: what the host wrote, what it will read,
// and the order of sends and reads with their virtual times.
struct Channel {
  explicit Channel(platform::Clock& c) : clock(c) {}
  platform::Clock& clock;
  std::deque<Reply> replies;  // empty: silent
  std::deque<Reply> stale;    // waiting before the next send: a late answer
  std::vector<Bytes> writes;  // payload bytes 1..64 of each report
  std::vector<std::string> events;

  std::string Stamp(const char* what) {
    return std::string(what) + "@" + std::to_string(clock.Now() / 1000);
  }
};

class ScriptedHandle final : public platform::HidHandle {
 public:
  explicit ScriptedHandle(Channel& ch) : ch_(ch) {}
  bool GetAttributes(platform::HidAttributes* out) override {
    out->vendor_id = kMakerVendorId;
    out->product_id = kBootLoaderProductId;
    return true;
  }
  bool Write(const std::uint8_t (&report)[platform::kReportSize]) override {
    EXPECT_EQ(report[0], 0) << "report id";
    ch_.events.push_back(ch_.Stamp("send"));
    ch_.writes.emplace_back(report + 1, report + platform::kReportSize);
    return true;
  }
  std::uint32_t Read(std::uint8_t (&report)[platform::kReportSize], std::uint32_t timeout_ms) override {
    // The scripted replies answer the commands still to come: nothing is
    // waiting when the host clears out stale input before a send (a read
    // that does not wait), unless a stale reply was scripted for it.
    if (timeout_ms == 0) {
      if (ch_.stale.empty()) return platform::kReadTimeout;
      ch_.events.push_back(ch_.Stamp("drop"));
      std::copy(ch_.stale.front().payload.begin(), ch_.stale.front().payload.end(), report + 1);
      ch_.stale.pop_front();
      return platform::kReadOk;
    }
    ch_.events.push_back(ch_.Stamp("read"));
    Reply r = ch_.replies.empty() ? Silent() : ch_.replies.front();
    if (!ch_.replies.empty()) ch_.replies.pop_front();
    switch (r.kind) {
      case Reply::kAnswer:
        report[0] = 0;
        std::copy(r.payload.begin(), r.payload.end(), report + 1);
        return platform::kReadOk;
      case Reply::kError:
        return r.error;
      case Reply::kSilent:
        break;
    }
    ch_.clock.SleepMs(timeout_ms);
    return platform::kReadTimeout;
  }

 private:
  Channel& ch_;
};

class ScriptedBus final : public platform::HidBus {
 public:
  explicit ScriptedBus(Channel& ch) : ch_(ch) {}
  void EnumerateInterfaces(const std::function<bool(const std::wstring&)>& visit) override {
    visit(L"scripted-boot-loader");
  }
  std::unique_ptr<platform::HidHandle> Open(const std::wstring&, platform::OpenMode) override {
    return std::make_unique<ScriptedHandle>(ch_);
  }
  std::unique_ptr<platform::NotificationRegistration> RegisterNotifications(platform::NotifyTarget*) override {
    return nullptr;
  }

 private:
  Channel& ch_;
};


// Trace calls with their "updatedlg(N): " tag removed.
class TraceLines final : public platform::TraceSink {
 public:
  void Write(const std::wstring& text) override {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t tag = text.find(L"): ");
    lines_.push_back(text.rfind(L"updatedlg(", 0) == 0 && tag != std::wstring::npos ? text.substr(tag + 3)
                                                                                    : text);
  }
  std::vector<std::wstring> Take() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::wstring> out;
    out.swap(lines_);
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<std::wstring> lines_;
};

constexpr std::uint8_t kStale = 0xEE;  // left in the output report by an earlier write

class BootTransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::SetTraceSink(&trace_);
    ASSERT_EQ(session_.m_hid.DetectDevice(), 1);
    ASSERT_EQ(session_.m_hid.OpenDevice(), 1);
    session_.Boot().UseReadTimeout(10);  // flashing's time-out
    trace_.Take();
    std::fill(OutputReportAccess::Of(session_.m_hid),
              OutputReportAccess::Of(session_.m_hid) + OutputReportAccess::kSize, kStale);
  }
  void TearDown() override { platform::SetTraceSink(nullptr); }

  // The command bytes of write i, and a check that nothing beyond them was
  // handed to the channel (the stale bytes after them are untouched).
  std::string Sent(std::size_t i, std::size_t length) {
    if (i >= ch_.writes.size()) return "<no write " + std::to_string(i) + ">";
    const Bytes& w = ch_.writes[i];
    for (std::size_t k = length; k < w.size(); ++k)
      if (w[k] != kStale) return "<write " + std::to_string(i) + " longer than " + std::to_string(length) + ">";
    return Hex(w.data(), length);
  }

  sim::VirtualClock clock_;
  platform::ClockParticipant participant_{clock_};
  Channel ch_{clock_};
  ScriptedBus bus_{ch_};
  testing_support::ScriptedObserver observer_;
  UpdateSession session_{bus_, clock_, observer_};
  TraceLines trace_;
};

TEST(BootCrc16Test, ModbusValues) {
  struct Case {
    const char* name;
    Bytes data;
    std::int32_t count;
    std::uint16_t crc;
  } cases[] = {
      {"check string 123456789", Bytes{'1', '2', '3', '4', '5', '6', '7', '8', '9'}, 9, 0x4B37},
      {"no bytes", Bytes{}, 0, 0xFFFF},
      {"negative count", Bytes{1}, -1, 0xFFFF},
      {"one zero byte", Bytes{0}, 1, 0x40BF},
      {"version word 1.40", Bytes{0x8C, 0, 0, 0}, 4, 0xB42A},
  };
  for (const Case& c : cases)
    EXPECT_EQ(BootModeUpdate::BootCrc16(c.data.data(), c.count), c.crc) << c.name;
}

TEST(BootAnswerTest, Classification) {
  using bootmode::BootAnswer;
  struct Case {
    const char* name;
    std::uint32_t read_result;
    Reply reply;
    BootAnswer expected;
  } cases[] = {
      {"accepted", 0, Answer(BOOT_CMD_READ), BootAnswer::kAccepted},
      {"time-out", platform::kReadTimeout, Answer(BOOT_CMD_READ), BootAnswer::kReadError},
      {"read failed", platform::kReadFailed, Answer(BOOT_CMD_READ), BootAnswer::kReadError},
      {"marker without leading 0", 0, Foreign(BOOT_CMD_READ), BootAnswer::kForeign},
      {"all zero", 0, Reply{Reply::kAnswer, Bytes(64, 0), 0}, BootAnswer::kForeign},
      {"answer to another command", 0, Answer(BOOT_CMD_ERASE), BootAnswer::kWrongHeader},
      {"cmd not 0 (refusal)", 0, Answer(BOOT_CMD_READ, {}, 1), BootAnswer::kWrongHeader},
      {"cmd_params high byte set", 0, Answer(0x0105), BootAnswer::kWrongHeader},
  };
  for (const Case& c : cases)
    EXPECT_EQ(bootmode::ClassifyBootAnswer(c.read_result, c.reply.payload.data(), BOOT_CMD_READ), c.expected)
        << c.name;
}

TEST_F(BootTransportTest, CommandPacketLayouts) {
  const Bytes data3 = {0xAA, 0xBB, 0xCC};
  Bytes data50(50);
  for (std::size_t i = 0; i < data50.size(); ++i) data50[i] = static_cast<std::uint8_t>(i);
  struct Case {
    const char* name;
    std::function<void()> send;
    std::size_t length;
    std::string expected;
  } cases[] = {
      {"read 4 bytes at 0x08014034",
       [&] { session_.Boot().BootSendCommand(nullptr, 4, 0x08014034, 4, BOOT_CMD_READ, 0, false); }, 17,
       "05 05 00 00 00 04 00 00 00 04 00 00 00 34 40 01 08"},
      {"read 100 bytes: data_len capped, total_len kept",
       [&] { session_.Boot().BootSendCommand(nullptr, 100, 0x08014034, 100, BOOT_CMD_READ, 0, false); }, 17,
       "05 05 00 00 00 2E 00 00 00 64 00 00 00 34 40 01 08"},
      {"erase", [&] { session_.Boot().BootSendCommand(nullptr, 0, 0x01018000, 0x1234, BOOT_CMD_ERASE, 0, false); }, 17,
       "05 04 00 00 00 00 00 00 00 34 12 00 00 00 80 01 01"},
      {"finish", [&] { session_.Boot().BootSendCommand(nullptr, 0, 0, 0, BOOT_CMD_FINISH, 0, false); }, 17,
       "05 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00"},
      {"three data bytes, no CRC",
       [&] { session_.Boot().BootSendCommand(data3.data(), 3, 0x08003400, 92, BOOT_CMD_WRITE_IMAGE, 0, false); }, 20,
       "05 03 00 00 00 03 00 00 00 5C 00 00 00 00 34 00 08 AA BB CC"},
      {"three data bytes with CRC",
       [&] { session_.Boot().BootSendCommand(data3.data(), 3, 0x08003400, 92, BOOT_CMD_WRITE_IMAGE, 0, true); }, 20,
       "05 03 00 00 00 03 00 " + Hex({static_cast<std::uint8_t>(BootModeUpdate::BootCrc16(data3.data(), 3)),
                                      static_cast<std::uint8_t>(BootModeUpdate::BootCrc16(data3.data(), 3) >> 8)}) +
           " 5C 00 00 00 00 34 00 08 AA BB CC"},
      {"no data with CRC: CRC of no bytes",
       [&] { session_.Boot().BootSendCommand(data3.data(), 0, 0x01017040, 0, BOOT_CMD_WRITE_PLAIN, 0, true); }, 17,
       "05 02 00 00 00 00 00 FF FF 00 00 00 00 40 70 01 01"},
      {"50 data bytes: 46 carried, packet ends at byte 62",
       [&] { session_.Boot().BootSendCommand(data50.data(), 50, 0x100, 50, BOOT_CMD_WRITE_IMAGE, 0, false); }, 63,
       "05 03 00 00 00 2E 00 00 00 32 00 00 00 00 01 00 00 " + Hex(data50.data(), 46)},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::fill(OutputReportAccess::Of(session_.m_hid),
              OutputReportAccess::Of(session_.m_hid) + OutputReportAccess::kSize, kStale);
    cases[i].send();
    EXPECT_EQ(Sent(i, cases[i].length), cases[i].expected) << cases[i].name;
  }
}

TEST_F(BootTransportTest, WritesCarryCrcOnlyForAltLayoutDevices) {
  const Bytes data = {1, 2, 3};
  struct Case {
    std::uint32_t pid;
    std::uint16_t crc;
  } cases[] = {{0x3009, 0}, {0x3208, 0}, {0, 0}, {0x6006, 0x6161}, {0x3010, 0x6161}};
  for (const Case& c : cases) {
    session_.Boot().TakeProduct(c.pid);
    ch_.writes.clear();
    ch_.replies = {Answer(BOOT_CMD_WRITE_IMAGE), Answer(BOOT_CMD_WRITE_PLAIN)};
    EXPECT_EQ(session_.Boot().BootWriteFlash(data.data(), 0x08003400, 3, 3, true), 1);
    EXPECT_EQ(session_.Boot().BootWriteFlash(data.data(), 0x08003434, 3, 3, false), 1);
    ASSERT_EQ(ch_.writes.size(), 2u);
    for (const Bytes& w : ch_.writes)
      EXPECT_EQ(GetLe16(&w[bootmode::kCmdCrc]), c.crc) << std::hex << "pid 0x" << c.pid << " cmd " << int(w[1]);
  }
  // An empty write for such a device still carries the CRC of no bytes.
  session_.Boot().TakeProduct(0x6007);
  ch_.writes.clear();
  ch_.replies = {Answer(BOOT_CMD_WRITE_PLAIN)};
  std::fill(OutputReportAccess::Of(session_.m_hid),
            OutputReportAccess::Of(session_.m_hid) + OutputReportAccess::kSize, kStale);
  EXPECT_EQ(session_.Boot().BootWriteFlash(data.data(), 0x01017040, 0, 0, false), 1);
  EXPECT_EQ(Sent(0, 17), "05 02 00 00 00 00 00 FF FF 00 00 00 00 40 70 01 01");
}

TEST_F(BootTransportTest, ReadFlashReturnsTheAnsweredWord) {
  ch_.replies = {Answer(BOOT_CMD_READ, {0x8C, 0x00, 0x02, 0x00})};
  std::uint8_t out[4] = {};
  EXPECT_EQ(session_.Boot().BootReadFlash(out, 4, 0x08014034), 1);
  EXPECT_EQ(GetLe32(out), 0x0002008Cu);
  EXPECT_EQ(Sent(0, 17), "05 05 00 00 00 04 00 00 00 04 00 00 00 34 40 01 08");
  EXPECT_EQ(trace_.Take(), std::vector<std::wstring>{L"BootReadFlash address 0x8014034 len 0x4\r\n"});
}

TEST_F(BootTransportTest, ReadFlashOfMoreThan46BytesCopiesOnly46) {
  Bytes data(46);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(0x40 + i);
  ch_.replies = {Answer(BOOT_CMD_READ, data)};
  std::uint8_t out[100];
  std::fill(std::begin(out), std::end(out), 0xCC);
  EXPECT_EQ(session_.Boot().BootReadFlash(out, 100, 0x08014000), 1);
  EXPECT_EQ(Hex(out, 46), Hex(data));
  EXPECT_EQ(Hex(out + 46, 54), Hex(Bytes(54, 0xCC)));
}

TEST_F(BootTransportTest, GetPidSpendsAttemptsAndResendsOnlyOnReadErrors) {
  // Answer to a read (5): not ours, no re-send. Foreign: no re-send.
  // Time-out and failed read: traced, re-sent. Then the product id.
  ch_.replies = {Answer(BOOT_CMD_READ), Foreign(BOOT_CMD_GET_PID), Silent(), Error(platform::kReadFailed),
                 Answer(BOOT_CMD_GET_PID, {0x07, 0x60, 0x00, 0x00})};
  std::uint8_t out[4] = {};
  EXPECT_EQ(session_.Boot().BootGetPID(out, 4), 1);
  EXPECT_EQ(GetLe32(out), 0x6007u);
  EXPECT_EQ(ch_.events, (std::vector<std::string>{"send@0", "read@0", "read@0", "read@0", "send@10", "read@10",
                                                  "send@10", "read@10"}));
  for (std::size_t i = 0; i < ch_.writes.size(); ++i)
    EXPECT_EQ(Sent(i, 17), "05 08 00 00 00 04 00 00 00 04 00 00 00 00 00 00 00") << "send " << i;
  EXPECT_EQ(trace_.Take(), (std::vector<std::wstring>{L"BootGetPID len 0x4\r\n",
                                                      L"recv() failed with error code 0x102\n",
                                                      L"recv() failed with error code 0xffffffff\n"}));
}

TEST_F(BootTransportTest, QueriesGiveUpAfterFiveReads) {
  // Silent: every read is a time-out, each followed by a send (the fifth too).
  std::uint8_t out[4] = {0xCC, 0xCC, 0xCC, 0xCC};
  EXPECT_EQ(session_.Boot().BootGetPID(out, 4), 0);
  EXPECT_EQ(ch_.writes.size(), 6u);
  EXPECT_EQ(clock_.Now(), platform::MsToUs(50));
  EXPECT_EQ(Hex(out, 4), "CC CC CC CC");
  EXPECT_EQ(trace_.Take().size(), 6u);

  // Answers to other commands leave the budget alone: six of them, then
  // the five time-outs, each followed by a send.
  ch_.writes.clear();
  ch_.events.clear();
  ch_.replies.assign(6, Answer(BOOT_CMD_GET_PID));
  EXPECT_EQ(session_.Boot().BootReadFlash(out, 4, 0x08003434), 0);
  EXPECT_EQ(ch_.writes.size(), 6u);
  EXPECT_TRUE(ch_.replies.empty());
  EXPECT_EQ(trace_.Take().size(), 6u);

  // ... up to twenty reads in all: a stream of them ends the query unanswered.
  ch_.writes.clear();
  ch_.events.clear();
  ch_.replies.assign(30, Answer(BOOT_CMD_GET_PID));
  EXPECT_EQ(session_.Boot().BootReadFlash(out, 4, 0x08003434), 0);
  EXPECT_EQ(ch_.writes.size(), 1u);
  EXPECT_EQ(ch_.replies.size(), 10u);
  EXPECT_EQ(trace_.Take(), std::vector<std::wstring>{L"BootReadFlash address 0x8003434 len 0x4\r\n"});
}

// A refusal ends a read at once; a late answer to another command, chatter
// (an answer naming no command) or silence do not pass for one.
TEST_F(BootTransportTest, ReadFlashTellsARefusalFromSilence) {
  using Q = BootModeUpdate::QueryResult;
  struct Case {
    const char* name;
    std::vector<Reply> replies;
    Q result;
    std::size_t reads;
  } cases[] = {
      {"refused at once", {Answer(0xFF)}, Q::kRefused, 1},
      {"refused after chatter", {Answer(0), Answer(0xFF)}, Q::kRefused, 2},
      {"late write answer, then data", {Answer(BOOT_CMD_WRITE_IMAGE), Answer(BOOT_CMD_READ, {1, 2, 3, 4})},
       Q::kAnswered, 2},
      {"chatter, then silence", std::vector<Reply>(5, Answer(0)), Q::kSilent, 10},
      // A repeated answer to another command and one naming an earlier
      // command take reads, not the budget: the answer after them is taken.
      {"stale answers, then data",
       {Answer(BOOT_CMD_WRITE_IMAGE), Answer(BOOT_CMD_WRITE_IMAGE), Answer(BOOT_CMD_GET_PID), Answer(0),
        Answer(BOOT_CMD_WRITE_PLAIN), Answer(BOOT_CMD_READ, {1, 2, 3, 4})},
       Q::kAnswered, 6},
      {"silent", {}, Q::kSilent, 5},
  };
  for (const Case& c : cases) {
    ch_.events.clear();
    ch_.replies.assign(c.replies.begin(), c.replies.end());
    std::uint8_t out[4] = {};
    EXPECT_EQ(session_.Boot().BootReadFlashQuery(out, 4, 0x08014000), c.result) << c.name;
    const auto reads = static_cast<std::size_t>(
        std::count_if(ch_.events.begin(), ch_.events.end(), [](const std::string& e) { return e.rfind("read@", 0) == 0; }));
    EXPECT_EQ(reads, c.reads) << c.name;
  }
}

TEST_F(BootTransportTest, EraseAgainstSilentDevice) {
  EXPECT_EQ(session_.Boot().BootEraseFlash(0x08014000, 0x1000), 0);
  // Four sends, three reads: 1000 ms after the first send, 200 ms after
  // each later one, 10 ms per read time-out; then the last command's answer
  // is awaited 1000 ms, as the first one's was.
  std::vector<std::string> expected = {"send@0", "read@1000", "send@1010", "read@1210", "send@1220",
                                       "read@1420", "send@1430"};
  for (int at = 1630; at < 2630; at += 10) expected.push_back("read@" + std::to_string(at));
  EXPECT_EQ(ch_.events, expected);
  EXPECT_EQ(clock_.Now(), platform::MsToUs(1000 + 3 * 200 + 3 * 10 + 1000));
  for (std::size_t i = 0; i < ch_.writes.size(); ++i)
    EXPECT_EQ(Sent(i, 17), "05 04 00 00 00 00 00 00 00 00 10 00 00 00 40 01 08") << "send " << i;
  EXPECT_TRUE(trace_.Take().empty());
}

TEST_F(BootTransportTest, EraseAcceptsTheAnswerOnALaterRead) {
  ch_.replies = {Answer(BOOT_CMD_READ), Answer(BOOT_CMD_ERASE)};
  EXPECT_EQ(session_.Boot().BootEraseFlash(0x08014000, 0x1000), 1);
  const std::vector<std::string> first(ch_.events.begin(), ch_.events.begin() + 4);
  EXPECT_EQ(first, (std::vector<std::string>{"send@0", "read@1000", "send@1000", "read@1200"}));
  // The second command's answer is awaited as long as the first's was
  // (the loader may erase once more before it takes a write); no command
  // is added.
  EXPECT_EQ(ch_.writes.size(), 2u);
  EXPECT_EQ(clock_.Now(), platform::MsToUs(1200 + 1000));
}

// Every command sent is answered: nothing more is awaited once they all are.
TEST_F(BootTransportTest, EraseAwaitsTheAnswersOfItsOtherCommands) {
  ch_.replies = {Silent(), Answer(BOOT_CMD_ERASE), Answer(BOOT_CMD_ERASE)};
  EXPECT_EQ(session_.Boot().BootEraseFlash(0x08014000, 0x1000), 1);
  EXPECT_EQ(ch_.writes.size(), 2u);
  EXPECT_EQ(clock_.Now(), platform::MsToUs(1000 + 10 + 200)) << "the other answer was there at once";
}

// An answer later than the 200 ms between commands, after the others were
// lost, is still taken once the commands are spent.
TEST_F(BootTransportTest, EraseTakesAnAnswerAfterItsLastCommand) {
  ch_.replies.assign(3, Silent());
  ch_.replies.push_back(Silent());
  ch_.replies.push_back(Answer(BOOT_CMD_ERASE));
  EXPECT_EQ(session_.Boot().BootEraseFlash(0x08014000, 0x1000), 1);
  EXPECT_EQ(ch_.writes.size(), 4u);
  // Taken after the last command; the answers of the three others are then
  // awaited, a second each at most.
  EXPECT_EQ(clock_.Now(), platform::MsToUs(1000 + 3 * 200 + 3 * 10 + 10 + 3 * 1000));
}

// A lost command or answer is not waited for forever: after twenty polls
// the erase goes again, three commands in all.
TEST_F(BootTransportTest, ErasePollAgainstSilentDevice) {
  EXPECT_EQ(session_.Boot().BootEraseFlashPoll(0x01018000, 0x800), 0);
  std::vector<std::string> expected;
  for (int send = 0; send < 3; ++send) {
    const int at = send * 11200;  // 1000 + 20 x (10 + 500) per command
    expected.push_back("send@" + std::to_string(at));
    for (int i = 0; i < 20; ++i) expected.push_back("read@" + std::to_string(at + 1000 + i * 510));
  }
  EXPECT_EQ(ch_.events, expected);
  EXPECT_EQ(clock_.Now(), platform::MsToUs(3 * 11200));
  for (std::size_t i = 0; i < ch_.writes.size(); ++i)
    EXPECT_EQ(Sent(i, 17), "05 04 00 00 00 00 00 00 00 00 08 00 00 00 80 01 01") << "send " << i;
}

TEST_F(BootTransportTest, ErasePollSendsAgainWhenTheFirstAnswerNeverComes) {
  ch_.replies.assign(20, Silent());
  ch_.replies.push_back(Answer(BOOT_CMD_ERASE));
  EXPECT_EQ(session_.Boot().BootEraseFlashPoll(0x01017040, 32), 1);
  EXPECT_EQ(ch_.writes.size(), 2u);
  EXPECT_EQ(ch_.events.back(), "read@12200");  // the second command's first poll
}

TEST_F(BootTransportTest, ErasePollAcceptsWithoutResending) {
  ch_.replies = {Silent(), Foreign(BOOT_CMD_ERASE), Answer(BOOT_CMD_ERASE)};
  EXPECT_EQ(session_.Boot().BootEraseFlashPoll(0x01017040, 32), 1);
  EXPECT_EQ(ch_.events, (std::vector<std::string>{"send@0", "read@1000", "read@1510", "read@2010"}));
}

TEST_F(BootTransportTest, WriteFlashTracesEveryWrongHeaderThenGivesUp) {
  ch_.replies.assign(20, Answer(BOOT_CMD_WRITE_IMAGE, {}, /*cmd=*/1));
  const Bytes data(46, 0x5A);
  EXPECT_EQ(session_.Boot().BootWriteFlash(data.data(), 0x08014000, 46, 92, true), 0);
  EXPECT_EQ(ch_.writes.size(), 1u);
  EXPECT_EQ(ch_.events.size(), 21u);  // one send, twenty reads, no sleeps
  EXPECT_EQ(clock_.Now(), 0u);

  const std::vector<std::wstring> lines = trace_.Take();
  const std::wstring header =
      L"-------------------------------------------header_ptr cmd 0x1 cmd_params 0x3 "
      L"----------------------------------- error\r\n";
  ASSERT_EQ(lines.size(), 1u + 20u * (1u + 64u + 1u) + 1u);
  EXPECT_EQ(lines.front(), L"BootWriteFlash 0x8014000 len 0x2e\r\n");
  const std::vector<std::wstring> dump = {L"00 ", L"05 ", L"01 ", L"00 ", L"03 "};
  for (int k = 0; k < 20; ++k) {
    const std::size_t at = 1 + k * 66;
    EXPECT_EQ(lines[at], header) << "wrong header " << k;
    EXPECT_EQ(std::vector<std::wstring>(lines.begin() + at + 1, lines.begin() + at + 6), dump);
    EXPECT_EQ(lines[at + 64], L"00 ");
    EXPECT_EQ(lines[at + 65], L"\n");
  }
  EXPECT_EQ(lines.back(),
            L"-------------------------------------------BootWriteFlash 0x8014000 len 0x2e "
            L"----------------------------------- error\r\n");
}

TEST_F(BootTransportTest, WriteFlashPassesOverSilenceAndForeignAnswersQuietly) {
  ch_.replies = {Silent(), Foreign(BOOT_CMD_WRITE_PLAIN), Error(platform::kReadAbandoned),
                 Answer(BOOT_CMD_WRITE_PLAIN)};
  const std::uint8_t word[4] = {0x8C, 0, 0, 0};
  EXPECT_EQ(session_.Boot().BootWriteFlash(word, 0x08014034, 4, 4, false), 1);
  EXPECT_EQ(Sent(0, 21), "05 02 00 00 00 04 00 00 00 04 00 00 00 34 40 01 08 8C 00 00 00");
  EXPECT_EQ(ch_.writes.size(), 1u);
  EXPECT_EQ(trace_.Take(), std::vector<std::wstring>{L"BootWriteFlash 0x8014034 len 0x4\r\n"});
}

TEST_F(BootTransportTest, FinishReadsOnce) {
  struct Case {
    const char* name;
    Reply reply;
    int result;
    std::size_t trace_lines;  // header trace + 64 bytes + line end for a wrong header
  } cases[] = {
      {"accepted", Answer(BOOT_CMD_FINISH), 1, 0},
      {"wrong header", Answer(BOOT_CMD_WRITE_PLAIN), 0, 66},
      {"foreign", Foreign(BOOT_CMD_FINISH), 0, 0},
      {"silent", Silent(), 0, 0},
  };
  for (const Case& c : cases) {
    ch_.writes.clear();
    ch_.events.clear();
    ch_.replies = {c.reply, Answer(BOOT_CMD_FINISH)};
    EXPECT_EQ(session_.Boot().BootFinish(), c.result) << c.name;
    EXPECT_EQ(ch_.events.size(), 2u) << c.name;  // one send, one read
    EXPECT_EQ(Sent(0, 17), "05 07 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00") << c.name;
    EXPECT_EQ(trace_.Take().size(), c.trace_lines) << c.name;
  }
}

TEST_F(BootTransportTest, OperationsStopBetweenAttemptsWhenTheFrontEndEnds) {
  session_.StopForEnd();
  std::uint8_t out[4];
  EXPECT_EQ(session_.Boot().BootGetPID(out, 4), 0);
  EXPECT_EQ(session_.Boot().BootEraseFlashPoll(0x01018000, 0x800), 0);
  EXPECT_EQ(session_.Boot().BootWriteFlash(out, 0x08014000, 4, 4, true), 0);
  // Each sent its command once and waited for no answer.
  EXPECT_EQ(ch_.writes.size(), 3u);
  EXPECT_EQ(clock_.Now(), platform::MsToUs(1000));  // only the erase's settling sleep
}

// Answer bytes 6 to 17 are not examined: whatever a loader leaves there,
// its answers are taken on marker, cmd and cmd_params, from the probe on.
TEST_F(BootTransportTest, AnswerHeaderRestIsNotExamined) {
  auto fill = [](std::uint8_t byte) { return Bytes(12, byte); };
  // The address after the data, where an echo would carry the address.
  auto after = [](std::uint32_t address) {
    Bytes rest(12, 0);
    PutLe32(&rest[8], address);
    return rest;
  };
  struct Case {
    const char* name;
    std::function<Bytes(std::uint32_t address, std::uint32_t n)> rest;
  } cases[] = {
      {"zeros", [&](std::uint32_t, std::uint32_t) { return fill(0); }},
      {"0xA5 pattern", [&](std::uint32_t, std::uint32_t) { return fill(0xA5); }},
      {"0xFF", [&](std::uint32_t, std::uint32_t) { return fill(0xFF); }},
      {"address after the data", [&](std::uint32_t address, std::uint32_t n) { return after(address + n); }},
  };
  const Bytes chunk(46, 0x5A);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ch_.writes.clear();
    ch_.replies = {
        WithHeaderRest(Answer(BOOT_CMD_GET_PID, {0x09, 0x30, 0, 0}), c.rest(0, 4)),
        WithHeaderRest(Answer(BOOT_CMD_READ, {0x89, 0, 0, 0}), c.rest(0x08003434, 4)),
        WithHeaderRest(Answer(BOOT_CMD_WRITE_IMAGE), c.rest(0x08003400, 46)),
        WithHeaderRest(Answer(BOOT_CMD_WRITE_IMAGE), c.rest(0x0800342E, 46)),
        WithHeaderRest(Answer(BOOT_CMD_WRITE_PLAIN), c.rest(0x08003434, 4)),
        WithHeaderRest(Answer(BOOT_CMD_READ, {1, 2, 3, 4}), c.rest(0x08003400, 4)),
    };
    session_.Boot().BootProbe();
    EXPECT_EQ(session_.Boot().DevicePid(), 0x3009u);
    EXPECT_EQ(session_.DeviceVersion(), 0x89u);
    EXPECT_EQ(session_.Boot().BootWriteFlash(chunk.data(), 0x08003400, 46, 92, true), 1);
    EXPECT_EQ(session_.Boot().BootWriteFlash(chunk.data(), 0x0800342E, 46, 92, true), 1);
    EXPECT_EQ(session_.Boot().BootWriteFlash(chunk.data(), 0x08003434, 4, 4, false), 1);
    std::uint8_t out[4] = {};
    EXPECT_EQ(session_.Boot().BootReadFlash(out, 4, 0x08003400), 1);
    EXPECT_EQ(Hex(out, 4), "01 02 03 04");
    EXPECT_EQ(ch_.writes.size(), 6u) << "one send per command: every first answer taken";
  }
}

// A loader that has shown it echoes a command's address (each answer so far
// to that command code carried it) is held to it: an answer naming another
// address is an earlier command's late answer, passed over. What was shown
// holds per command code, and a probe forgets it.
TEST_F(BootTransportTest, AnEchoingLoaderIsHeldToTheAddress) {
  const Bytes chunk(46, 0x5A);
  std::uint8_t out[4] = {};
  ch_.replies = {Echoing(Answer(BOOT_CMD_READ, {1, 1, 1, 1}), 0x08014000)};
  ASSERT_EQ(session_.Boot().BootReadFlash(out, 4, 0x08014000), 1);

  // The first read's answer again, then this read's own.
  ch_.replies = {Echoing(Answer(BOOT_CMD_READ, {1, 1, 1, 1}), 0x08014000),
                 Echoing(Answer(BOOT_CMD_READ, {2, 2, 2, 2}), 0x0801402E)};
  ch_.writes.clear();
  EXPECT_EQ(session_.Boot().BootReadFlash(out, 4, 0x0801402E), 1);
  EXPECT_EQ(Hex(out, 4), "02 02 02 02");
  EXPECT_EQ(ch_.writes.size(), 1u);

  // Writes have shown nothing yet: another address is taken, and from then
  // on the write answers are never judged by it.
  ch_.replies = {Echoing(Answer(BOOT_CMD_WRITE_IMAGE), 0x08014010),
                 Echoing(Answer(BOOT_CMD_WRITE_IMAGE), 0x12345678)};
  EXPECT_EQ(session_.Boot().BootWriteFlash(chunk.data(), 0x08014000, 46, 92, true), 1);
  EXPECT_EQ(session_.Boot().BootWriteFlash(chunk.data(), 0x0801402E, 46, 92, true), 1);
  EXPECT_EQ(ch_.replies.size(), 0u);

  // The plain write learns for itself: echoed once, then held to it.
  ch_.replies = {Echoing(Answer(BOOT_CMD_WRITE_PLAIN), 0x08014034),
                 Echoing(Answer(BOOT_CMD_WRITE_PLAIN), 0x08014034),
                 Echoing(Answer(BOOT_CMD_WRITE_PLAIN), 0x08014038)};
  EXPECT_EQ(session_.Boot().BootWriteFlash(chunk.data(), 0x08014034, 4, 8, false), 1);
  trace_.Take();
  EXPECT_EQ(session_.Boot().BootWriteFlash(chunk.data(), 0x08014038, 4, 8, false), 1);
  const std::vector<std::wstring> lines = trace_.Take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       L"-------------------------------------------header_ptr cmd 0x0 cmd_params 0x2 "
                       L"----------------------------------- error\r\n"),
            1)
      << "the passed-over answer is traced as a wrong header";

  // Refused for good while the loader keeps echoing: five attempts spent.
  ch_.replies.assign(5, Echoing(Answer(BOOT_CMD_READ, {9, 9, 9, 9}), 0x08014000));
  EXPECT_EQ(session_.Boot().BootReadFlash(out, 4, 0x0801405C), 0);

  // A probe (perhaps of another loader) forgets what was shown.
  ch_.replies = {Answer(BOOT_CMD_GET_PID, {0x00, 0x31, 0, 0}), Answer(BOOT_CMD_READ, {0x89, 0, 0, 0}),
                 Echoing(Answer(BOOT_CMD_READ, {3, 3, 3, 3}), 0x08014000)};
  session_.Boot().BootProbe();
  EXPECT_EQ(session_.DeviceVersion(), 0x89u);
  EXPECT_EQ(session_.Boot().BootReadFlash(out, 4, 0x0801405C), 1);
  EXPECT_EQ(Hex(out, 4), "03 03 03 03");
}

// A loader that answers with the address after the command's data is held
// to that form once it has shown it, as one that echoes the address is.
TEST_F(BootTransportTest, ALoaderAnsweringTheNextAddressIsHeldToIt) {
  const Bytes chunk(46, 0x5A);
  ch_.replies = {Echoing(Answer(BOOT_CMD_WRITE_IMAGE), 0x0801402E), Echoing(Answer(BOOT_CMD_WRITE_IMAGE), 0x0801402E),
                 Echoing(Answer(BOOT_CMD_WRITE_IMAGE), 0x0801405C)};
  EXPECT_EQ(session_.Boot().BootWriteFlash(chunk.data(), 0x08014000, 46, 92, true), 1);
  trace_.Take();
  EXPECT_EQ(session_.Boot().BootWriteFlash(chunk.data(), 0x0801402E, 46, 92, true), 1);
  EXPECT_TRUE(ch_.replies.empty()) << "the first chunk's answer, again, was passed over";
  const std::vector<std::wstring> lines = trace_.Take();
  EXPECT_EQ(std::count(lines.begin(), lines.end(),
                       L"-------------------------------------------header_ptr cmd 0x0 cmd_params 0x3 "
                       L"----------------------------------- error\r\n"),
            1);

  // A read of 4 bytes: the address 4 bytes on.
  std::uint8_t out[4] = {};
  ch_.replies = {Echoing(Answer(BOOT_CMD_READ, {1, 1, 1, 1}), 0x08014038)};
  ASSERT_EQ(session_.Boot().BootReadFlash(out, 4, 0x08014034), 1);
  ch_.replies = {Echoing(Answer(BOOT_CMD_READ, {1, 1, 1, 1}), 0x08014038),
                 Echoing(Answer(BOOT_CMD_READ, {2, 2, 2, 2}), 0x0801403C)};
  EXPECT_EQ(session_.Boot().BootReadFlash(out, 4, 0x08014038), 1);
  EXPECT_EQ(Hex(out, 4), "02 02 02 02");
}

TEST(DumpHexTest, OneTraceCallPerByteThenALineEnd) {
  TraceLines trace;
  platform::SetTraceSink(&trace);
  const std::uint8_t bytes[] = {0x00, 0x0A, 0xFF, 0x5C};
  DumpHex(bytes, 3);
  platform::SetTraceSink(nullptr);
  EXPECT_EQ(trace.Take(), (std::vector<std::wstring>{L"00 ", L"0A ", L"FF ", L"\n"}));
}

}  // namespace
