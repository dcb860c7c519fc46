// Application-mode framing, byte for byte: every report the send operations
// hand to the channel, its length (how many payload bytes were written),
// the trace lines and the results, against a fake bus that records writes.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "emulator/virtual_clock.h"
#include "platform/trace.h"
#include "protocol/update_session.h"
#include "support/test_files.h"
#include "support/output_report_access.h"
#include "support/scripted_observer.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
using testing_support::Hex;

// Left in the output report after each write, so that the bytes a write
// covered can be told from those it did not.
constexpr std::uint8_t kStale = 0xEE;

// State shared by reference between the fixture, the bus and each handle it opens, so a test can
// both steer the writes and read back what came of them.
struct Wire {
  std::vector<Bytes> writes;  // the payload bytes each write covered
  int refuse_from = 0;        // write N (1-based) and later are refused; 0: none
  // Counts refused writes too, unlike writes, so a try after a refusal would show here.
  int attempts = 0;
  std::uint8_t* output = nullptr;  // the channel's output report, refilled with kStale
};

class RecordingHandle final : public platform::HidHandle {
 public:
  explicit RecordingHandle(Wire& wire) : wire_(wire) {}
  bool GetAttributes(platform::HidAttributes* out) override {
    out->vendor_id = kMakerVendorId;
    out->product_id = kUpdaterProductId;
    return true;
  }
  bool Write(const std::uint8_t (&report)[platform::kReportSize]) override {
    EXPECT_EQ(report[0], 0) << "report id";
    ++wire_.attempts;
    // With refuse_from 2, attempt 1 passes and attempts 2, 3 and so on are refused; there is no
    // recovery until the field is reset.
    const bool refused = wire_.refuse_from != 0 && wire_.attempts >= wire_.refuse_from;
    if (!refused) {
      // The write covered everything up to the last byte that is not stale
      // (no test message ends in a stale byte).
      std::size_t end = platform::kReportSize;
      while (end > 1 && report[end - 1] == kStale) --end;
      // Skips the report id, so the first byte kept is the length byte. The trimming above stops
      // at 1, which makes an entirely stale report an empty payload rather than a reversed range.
      wire_.writes.emplace_back(report + 1, report + end);
    }
    // Must follow the copy above, since report may be this very buffer. It runs after a refusal as
    // well, and it overwrites the report id, so the check for id 0 also shows that the sender sets
    // it again for the next write.
    if (wire_.output) std::fill(wire_.output, wire_.output + platform::kReportSize, kStale);
    return !refused;
  }
  // Nothing answers on this bus, so the results the tests expect from a send depend on its writes
  // alone.
  std::uint32_t Read(std::uint8_t (&)[platform::kReportSize], std::uint32_t) override {
    return platform::kReadTimeout;
  }

 private:
  Wire& wire_;
};

class RecordingBus final : public platform::HidBus {
 public:
  explicit RecordingBus(Wire& wire) : wire_(wire) {}
  void EnumerateInterfaces(const std::function<bool(const std::wstring&)>& visit) override {
    // The one interface there is, so the visitor's answer about going on can be ignored.
    visit(L"fake-updater");
  }
  std::unique_ptr<platform::HidHandle> Open(const std::wstring&, platform::OpenMode) override {
    // Every handle gets the same Wire, so the record does not depend on which handle wrote.
    return std::make_unique<RecordingHandle>(wire_);
  }
  std::unique_ptr<platform::NotificationRegistration> RegisterNotifications(platform::NotifyTarget*) override {
    return nullptr;
  }

 private:
  Wire& wire_;
};


// Data bytes that never equal the stale filler.
Bytes Counting(std::size_t n) {
  Bytes b(n);
  // The values stay within 0 to 0x7F: index 42 gives 127 and index 43 gives 130 % 128 = 2. The
  // pattern repeats only after 128 bytes, so a fragment cut from a slightly wrong offset does not
  // match.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 3 + 1) % 0x80);
  return b;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

class AppFramingTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared: wire_ has to come before bus_, which refers
  // to it, and bus_, clock_ and observer_ before session_, which is torn down ahead of them.
  AppFramingTest() : bus_(wire_), session_(bus_, clock_, observer_) {}

  void SetUp() override {
    // The device has to be detected before it is opened. If either step fails, googletest skips
    // the test body, so no test runs on a closed channel.
    ASSERT_EQ(session_.m_hid.DetectDevice(), 1);
    ASSERT_EQ(session_.m_hid.OpenDevice(), 1);
    wire_.output = OutputReportAccess::Of(session_.m_hid);
    // Write refills the report only after a write, so the first message needs this fill for its
    // end to be found.
    std::fill(wire_.output, wire_.output + OutputReportAccess::kSize, kStale);
    // Drops whatever detecting and opening traced, so a test sees only the lines of its own sends.
    trace_.Clear();
  }

  // Each write as hex, one per line, for a readable diff.
  static std::string Dump(const std::vector<Bytes>& writes) {
    std::string s;
    for (const Bytes& w : writes) s += Hex(w) + "\n";
    return s;
  }

  Wire wire_;
  RecordingBus bus_;
  sim::VirtualClock clock_;
  testing_support::ScriptedObserver observer_;
  UpdateSession session_;
  testing_support::TraceCapture trace_;
};

struct FramingCase {
  const char* name;
  std::function<std::int32_t(UpdateSession&)> send;
  // 1 for a whole message that was written, but -1 for a data message even when every fragment
  // went out.
  std::int32_t result;
  std::vector<Bytes> reports;  // length byte, then the message bytes
  std::wstring trace;
};

// The record the start command announces, as the selection would hand it over.
void TakeRecord(UpdateSession& d, std::uint32_t version, std::uint32_t address, std::uint32_t length) {
  SelectedFirmware record;
  record.header.version = version;
  record.header.address = address;
  record.header.length = length;
  // Hands the record to the transfer, from which SendFirmwareHeader takes the version, address and
  // length it announces.
  d.App().Transfer().Take(std::move(record));
}

// After the length byte come 00 16, a 16-bit little-endian count of what follows it, and the
// command. A payload adds its own 16-bit length first: for 5 data bytes the count is 1 + 2 + 5 = 8
// and the length byte 7 + 5 = 12 (0x0C).
TEST_F(AppFramingTest, EveryMessageGoesOutByteForByte) {
  // A data message has 7 bytes ahead of its data and is cut every 39 bytes: 32 data bytes just
  // fill one fragment, while 100 make 107 bytes, sent as 39, 39 and 29. Only the first fragment
  // carries the 7 bytes, so the data splits at 32 and 71.
  const Bytes d32 = Counting(32), d5 = Counting(5), d100 = Counting(100);
  const std::vector<FramingCase> cases = {
      {"version query",
       [](UpdateSession& d) { return d.App().SendFirmwarePacket(GET_FIRMWARE_VERSION, nullptr, 0); }, 1,
       {{0x05, 0x00, 0x16, 0x01, 0x00, 0x04}}, L"SendFirmwarePacket cmd 4\n"},
      {"end", [](UpdateSession& d) { return d.App().SendFirmwarePacket(SET_FIRMWARE_END, nullptr, 0); }, 1,
       {{0x05, 0x00, 0x16, 0x01, 0x00, 0x02}}, L"SendFirmwarePacket cmd 2\n"},
      {"start command",
       [](UpdateSession& d) {
         TakeRecord(d, 140, 0x4000, 4096);
         return d.App().SendFirmwareHeader();
       },
       1,
       {Cat({{0x23, 0x00, 0x16, 0x1F, 0x00, 0x01, 0x1C, 0x00},
             {0x8C, 0x00, 0x00, 0x00, 0x00, 0x40, 0x00, 0x00, 0x00, 0x10, 0x00, 0x00},
             Bytes(16, 0xCC)})},
       L"SendFirmwarePacket cmd 1\n"},
      {"start command, beta and high address",
       [](UpdateSession& d) {
         // Values with several nonzero bytes show the little-endian order of each field:
         // 0x08014000 goes out as 00 40 01 08. The payload is 12 bytes of fields and 16 of 0xCC,
         // 28 (0x1C) in all.
         TakeRecord(d, 0x0002008C, 0x08014000, 0x00012345);
         return d.App().SendFirmwareHeader();
       },
       1,
       {Cat({{0x23, 0x00, 0x16, 0x1F, 0x00, 0x01, 0x1C, 0x00},
             {0x8C, 0x00, 0x02, 0x00, 0x00, 0x40, 0x01, 0x08, 0x45, 0x23, 0x01, 0x00},
             Bytes(16, 0xCC)})},
       L"SendFirmwarePacket cmd 1\n"},
      {"32 data bytes", [&](UpdateSession& d) { return d.App().SendFirmwareData(d32.data(), 32); }, -1,
       {Cat({{0x27, 0x00, 0x16, 0x23, 0x00, 0x00, 0x20, 0x00}, d32})}, L"WriteHid 39 btye sucessful\n"},
      {"5 data bytes", [&](UpdateSession& d) { return d.App().SendFirmwareData(d5.data(), 5); }, -1,
       {Cat({{0x0C, 0x00, 0x16, 0x08, 0x00, 0x00, 0x05, 0x00}, d5})}, L"WriteHid 12 btye sucessful\n"},
      {"no data bytes", [&](UpdateSession& d) { return d.App().SendFirmwareData(d5.data(), 0); }, -1,
       {{0x05, 0x00, 0x16, 0x01, 0x00, 0x00}}, L"WriteHid 5 btye sucessful\n"},
      {"negative count is no data", [&](UpdateSession& d) { return d.App().SendFirmwareData(d5.data(), -3); }, -1,
       {{0x05, 0x00, 0x16, 0x01, 0x00, 0x00}}, L"WriteHid 5 btye sucessful\n"},
      {"100 data bytes in three fragments",
       [&](UpdateSession& d) { return d.App().SendFirmwareData(d100.data(), 100); },
       -1,
       {Cat({{0x27, 0x00, 0x16, 0x67, 0x00, 0x00, 0x64, 0x00}, Bytes(d100.begin(), d100.begin() + 32)}),
        Cat({{0x27}, Bytes(d100.begin() + 32, d100.begin() + 71)}),
        Cat({{0x1D}, Bytes(d100.begin() + 71, d100.end())})},
       L"WriteHid 39 btye sucessful\nWriteHid 39 btye sucessful\nWriteHid 29 btye sucessful\n"},
      {"resend request", [](UpdateSession& d) { return SendShortPacket(d.m_hid, REQUEST_RESEND, 0); }, 1,
       {{0x05, 0x00, 0x1D, 0x01, 0x00, 0x00}}, L""},
      {"device information request", [](UpdateSession& d) { return SendShortPacket(d.m_hid, GET_DEVICE_INFO, 0); }, 1,
       {{0x05, 0x00, 0x1A, 0x01, 0x00, 0x00}}, L""},
  };
  for (const FramingCase& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one session and channel, so both records are emptied before each send.
    wire_.writes.clear();
    trace_.Clear();
    EXPECT_EQ(c.send(session_), c.result);
    EXPECT_EQ(Dump(wire_.writes), Dump(c.reports));
    EXPECT_EQ(trace_.Text(), c.trace);
  }
}

struct RefusalCase {
  const char* name;
  int refuse_from;
  // Writes accepted before the refusal, always refuse_from - 1 here.
  std::size_t written;
  std::wstring trace;
};

TEST_F(AppFramingTest, RefusedFragmentEndsTheMessage) {
  const Bytes d100 = Counting(100);
  const std::vector<RefusalCase> cases = {
      {"first fragment refused", 1, 0, L"WriteHid error\n"},
      {"second fragment refused", 2, 1, L"WriteHid 39 btye sucessful\nWriteHid error\n"},
      {"last fragment refused", 3, 2, L"WriteHid 39 btye sucessful\nWriteHid 39 btye sucessful\nWriteHid error\n"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Assigning in place keeps the references held by the bus and the open handle valid. It also
    // clears output, so reports are no longer refilled; this test therefore counts the writes and
    // does not compare their bytes.
    wire_ = Wire{};
    wire_.refuse_from = c.refuse_from;
    trace_.Clear();
    EXPECT_EQ(session_.App().SendFirmwareData(d100.data(), 100), -1) << "a data message reports -1 whatever befell it";
    EXPECT_EQ(wire_.attempts, c.refuse_from) << "no fragment is tried after a refused one";
    EXPECT_EQ(wire_.writes.size(), c.written);
    EXPECT_EQ(trace_.Text(), c.trace);
  }
}

TEST_F(AppFramingTest, RefusedWholeMessageReportsZero) {
  // Both sends below are refused, since attempts keeps counting from one to the next.
  wire_.refuse_from = 1;
  EXPECT_EQ(session_.App().SendFirmwarePacket(GET_FIRMWARE_VERSION, nullptr, 0), 0);
  EXPECT_EQ(SendShortPacket(session_.m_hid, GET_DEVICE_INFO, 0), 0);
  // The single line comes from SendFirmwarePacket, which traces the command even though the write
  // is refused; SendShortPacket adds none. Only the result 0 tells the caller.
  EXPECT_EQ(trace_.Text(), L"SendFirmwarePacket cmd 4\n") << "a refused whole message is not traced here";
}

// Oversized requests are refused before anything is written, instead of
// overrunning the message packet or the send buffer.
TEST_F(AppFramingTest, OversizedMessagesAreNotSent) {
  const Bytes big = Counting(1100);
  // 57 + 7 gives 64 message bytes, and the length byte needs a place beside them; 56 is the
  // largest payload that fits.
  EXPECT_EQ(session_.App().SendFirmwarePacket(SET_FIRMWARE_HEADER, big.data(), 57), 0)
      << "64 bytes do not fit one report";
  // 1018 + 7 = 1025, one more than the 1024 bytes a data message may have. The result is -1 for a
  // sent message too, so only the empty record shows that nothing went out.
  EXPECT_EQ(session_.App().SendFirmwareData(big.data(), 1018), -1);
  EXPECT_TRUE(wire_.writes.empty());
  EXPECT_EQ(wire_.attempts, 0);
  // The largest of each still goes out.
  wire_.writes.clear();
  EXPECT_EQ(session_.App().SendFirmwarePacket(SET_FIRMWARE_HEADER, big.data(), 56), 1);
  ASSERT_EQ(wire_.writes.size(), 1u);
  // The length byte and 63 message bytes, 7 of them ahead of the 56 of payload.
  EXPECT_EQ(wire_.writes[0].size(), 64u);
  wire_.writes.clear();
  EXPECT_EQ(session_.App().SendFirmwareData(big.data(), 1017), -1);
  EXPECT_EQ(wire_.writes.size(), 27u) << "1024 bytes in 26 fragments of 39 and one of 10";
  // The length byte and the last 10 bytes: 1024 - 26 * 39 = 10.
  EXPECT_EQ(wire_.writes.back().size(), 11u);
}

TEST_F(AppFramingTest, NullDataIsNoData) {
  // The count of 32 is dropped along with the null pointer: the message is the same as for a count
  // of 0, with no payload length in it.
  EXPECT_EQ(session_.App().SendFirmwareData(nullptr, 32), -1);
  ASSERT_EQ(wire_.writes.size(), 1u);
  EXPECT_EQ(Hex(wire_.writes[0]), "05 00 16 01 00 00");
}

}  // namespace
