// The emulated boot loader, driven command by command.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "emulator/boot_loader.h"
#include "protocol/bytes.h"
#include "support/fake_device_io.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using testing_support::FakeIo;

// Each byte becomes two upper-case digits and a space, the last one included, so n bytes make 3 *
// n characters. Tests that cut the string by length count on this: six bytes are the first 18
// characters. Comparing these strings instead of the vectors gives a readable failure message.
std::string Hex(const Bytes& bytes) {
  std::string out;
  // Two digits, the space and the terminating zero that snprintf writes.
  char cell[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(cell, sizeof cell, "%02X ", b);
    out += cell;
  }
  return out;
}

// The fields stand in the order of the packet, and the helpers below fill them by position, so a
// change of order here changes all of them. data_len is kept apart from data.size() so that a test
// can announce a length it does not back with bytes, as the refusal test does with 47.
struct Command {
  std::uint16_t cmd = 0;
  std::uint16_t data_len = 0;
  std::uint16_t crc = 0;
  std::uint32_t total_len = 0;
  std::uint32_t flash_addr = 0;
  Bytes data;
};

// The command packet in the payload, as the host builds it; the report's
// bytes after it hold leftovers of an earlier report, as on the wire.
sim::Report* Build(const Command& c, sim::Report& report) {
  // report is a reference to the whole array, so sizeof gives the full report and not the size of
  // a pointer. The filler shows up if the loader uses bytes beyond the packet.
  std::memset(report, 0xAB, sizeof report);
  // Byte 0 is the report id; the payload, and every offset counted from p, starts one byte later.
  report[0] = 0;
  std::uint8_t* p = report + 1;
  // The marker that makes the payload a command. With it the header takes 17 bytes: marker 1, cmd
  // 2, two zero bytes, data_len 2, crc 2, total_len 4, address 4, all numbers little-endian.
  p[0] = 5;
  PutLe16(p + 1, c.cmd);
  PutLe16(p + 3, 0);
  PutLe16(p + 5, c.data_len);
  PutLe16(p + 7, c.crc);
  PutLe32(p + 9, c.total_len);
  PutLe32(p + 13, c.flash_addr);
  // An empty vector may give a null data(), which memcpy must not get even for zero bytes. The
  // size is not checked here: the caller keeps data within the rest of the report.
  if (!c.data.empty()) std::memcpy(p + 17, c.data.data(), c.data.size());
  return &report;
}

// Builds a fresh report for each command, so nothing carries over from the one before. The result
// says whether the loader took the report, not whether it carried out the command: a refused
// command shows only in the queued answer.
bool Send(sim::BootLoader& dev, FakeIo& io, const Command& c) {
  sim::Report report;
  return dev.OnOutputReport(*Build(c, report), io);
}

// A read carries no data; both data_len and total_len hold the number of bytes wanted.
Command Read(std::uint32_t address, std::uint16_t n) { return {5, n, 0, n, address, {}}; }
Command GetPid() { return {8, 4, 0, 4, 0, {}}; }
// The length to erase travels in total_len, while data_len stays 0 because no data follows.
Command Erase(std::uint32_t address, std::uint32_t length) { return {4, 0, 0, length, address, {}}; }
// total is the length of the whole transfer, not of this packet: four packets of 46 bytes each say
// 184. Without crc the field is sent as 0, which only a product that does not check it will
// accept.
Command Write(std::uint16_t cmd, std::uint32_t address, const Bytes& data, std::uint32_t total, bool crc) {
  return {cmd, static_cast<std::uint16_t>(data.size()),
          crc ? sim::Crc16Modbus(data.data(), data.size()) : std::uint16_t{0}, total, address, data};
}

// Payload bytes of the last answer.
Bytes Payload(const FakeIo& io, std::size_t n) {
  // There must be an answer in the queue already; back() on an empty one is undefined.
  const Bytes& r = io.queued.back().report;
  return Bytes(r.begin() + 1, r.begin() + 1 + static_cast<std::ptrdiff_t>(n));
}
// The 1 skips the report id. Offset 4 of an answer holds the code of the command it belongs to, or
// 0xFF if the loader refused it; offset 2, where a plain reading of the header would look, holds
// 0.
std::uint16_t AnsweredCmd(const FakeIo::Queued& q) { return GetLe16(q.report.data() + 1 + 4); }

// The sum wraps at 256, and since 13 is odd no value repeats within 256 bytes. Data stored at a
// wrong offset therefore does not compare equal. Pattern(3, 1) is 01 0E 1B.
Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 13);
  return b;
}

sim::BootLoader Loader(std::uint32_t pid, std::uint32_t version = 137) {
  sim::BootLoaderConfig config;
  config.product_id = pid;
  config.version_word = version;
  return sim::BootLoader(config);
}

TEST(SimBootLoader, AnswersReadsWithTheBytesTheHostAccepts) {
  sim::BootLoader dev = Loader(0x3100, 0x0002008C);
  FakeIo io;

  // The host's 17-byte read of the version word of the default layout.
  sim::Report report = {};
  // Written out by hand instead of through Build, so the packet layout is checked against fixed
  // bytes and not against the helper's own idea of it. The last four bytes are address 0x08014034,
  // low byte first.
  const Bytes cmd = {0x05, 0x05, 0x00, 0x00, 0x00, 0x04, 0x00, 0x00, 0x00,
                     0x04, 0x00, 0x00, 0x00, 0x34, 0x40, 0x01, 0x08};
  std::memcpy(report + 1, cmd.data(), cmd.size());
  ASSERT_TRUE(dev.OnOutputReport(report, io));
  ASSERT_EQ(io.queued.size(), 1u);
  EXPECT_EQ(io.queued[0].report[0], 0) << "report id";
  // 00 05, cmd 0, cmd_params 5, data_len 4, crc 0, total 4, address; data at 18.
  EXPECT_EQ(Hex(Payload(io, 22)), Hex({0x00, 0x05, 0x00, 0x00, 0x05, 0x00, 0x04, 0x00, 0x00, 0x00, 0x04,
                                       0x00, 0x00, 0x00, 0x34, 0x40, 0x01, 0x08, 0x8C, 0x00, 0x02, 0x00}));

  Send(dev, io, GetPid());
  EXPECT_EQ(Hex(Payload(io, 22)).substr(0, 18), Hex({0x00, 0x05, 0x00, 0x00, 0x08, 0x00}));
  // The product id comes back in the data area, at the same offset 18 as the bytes of a read.
  EXPECT_EQ(GetLe32(Payload(io, 22).data() + 18), 0x3100u);

  // A read asked for 100 bytes returns 46, all the answer can carry.
  dev.SetFlash(0x08014000, Pattern(100, 1));
  Send(dev, io, Read(0x08014000, 100));
  const Bytes answer = Payload(io, 64);
  // The answer's own data_len tells the host how much it got: a 64-byte payload less 18 bytes of
  // header leaves 46.
  EXPECT_EQ(GetLe16(answer.data() + 6), 46);
  EXPECT_EQ(Bytes(answer.begin() + 18, answer.end()), Pattern(46, 1));

  // The finish command is answered and remembered.
  EXPECT_FALSE(dev.Finished());
  Send(dev, io, {7, 0, 0, 0, 0, {}});
  EXPECT_EQ(Hex(Payload(io, 6)), Hex({0x00, 0x05, 0x00, 0x00, 0x07, 0x00}));
  EXPECT_TRUE(dev.Finished());
  for (const FakeIo::Queued& q : io.queued) EXPECT_EQ(q.delay, 0u);
}

TEST(SimBootLoader, RefusesOrIgnoresWhatItCannotDo) {
  sim::BootLoader dev = Loader(0x3009);
  FakeIo io;
  // Not a command (marker not 5): no answer at all.
  sim::Report report = {};
  // Byte 1 of the report is the first of the payload, where the marker belongs.
  report[1] = 4;
  dev.OnOutputReport(report, io);
  EXPECT_TRUE(io.queued.empty());
  EXPECT_EQ(dev.Counts().ignored, 1u);

  // The first address past the flash. The rows below overrun it by as little as one byte, to pin
  // the bound exactly.
  const std::uint32_t end = dev.Layout().flash_base + dev.Layout().flash_size;
  const Command refused[] = {
      {6, 0, 0, 0, 0, {}},             // unknown command
      Read(0x07FFFFFE, 4),             // read starting below the flash
      Read(end - 2, 4),                // read running past its end
      Erase(0x08003400, end - 0x08003400 + 1),  // erase running past the end
      {3, 47, 0, 47, 0x08003400, {}},  // more data than a packet holds
  };
  for (const Command& c : refused) {
    Send(dev, io, c);
    // A refusal is still an answer, with 0xFF in place of the command code, so the host is not
    // left waiting as it is after an ignored report.
    EXPECT_EQ(AnsweredCmd(io.queued.back()), 0xFF) << "cmd " << c.cmd;
  }
  EXPECT_EQ(dev.Counts().refused, 5u);
  EXPECT_TRUE(dev.Erases().empty());
  // The refused erase begins in the page that holds the version word at 0x08003434. That the word
  // is intact shows the whole range is checked before any of it is wiped.
  EXPECT_EQ(dev.VersionWord(), 137u) << "a refused erase changes nothing";
}

TEST(SimBootLoader, LayoutCrcAndEraseTimeFollowTheProductId) {
  struct Case {
    std::uint32_t pid;
    std::uint32_t image_base, version_address;
    bool crc;
    std::uint32_t erase_ms;
  };
  // Two layouts: with 0x3009 and 0x3100 the version word lies inside the image, at +0x34; with the
  // others it has a place of its own below the image, and these also check the CRC and take longer
  // to erase.
  const Case cases[] = {
      {0x3009, 0x08003400, 0x08003434, false, 100}, {0x3010, 0x01018000, 0x01017040, true, 1200},
      {0x3011, 0x01018000, 0x01017040, true, 1200}, {0x6006, 0x01018000, 0x01017040, true, 1200},
      {0x6007, 0x01018000, 0x01017040, true, 1200}, {0x3100, 0x08014000, 0x08014034, false, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pid);
    sim::BootLoader dev = Loader(c.pid, 0x00010091);
    FakeIo io;
    EXPECT_EQ(dev.Layout().image_base, c.image_base);
    EXPECT_EQ(dev.Layout().version_address, c.version_address);
    EXPECT_EQ(dev.EraseMs(), c.erase_ms);
    // This read has to come before the erase, which on the products with the word at +0x34 wipes
    // it along with the image.
    Send(dev, io, Read(c.version_address, 4));
    EXPECT_EQ(GetLe32(io.queued.back().report.data() + 1 + 18), 0x00010091u);

    Send(dev, io, Erase(c.image_base, 0x100));
    EXPECT_EQ(io.queued.back().delay, platform::MsToUs(c.erase_ms));
    // Moves the clock to the end of the erase, so the writes below reach a loader that is no
    // longer busy.
    io.now += platform::MsToUs(c.erase_ms);

    const Bytes data = Pattern(46, 9);
    Send(dev, io, Write(3, c.image_base, data, 0x100, /*crc=*/true));
    EXPECT_EQ(AnsweredCmd(io.queued.back()), 3) << "a right CRC is always taken";
    Command bad = Write(3, c.image_base + 46, data, 0x100, true);
    // One flipped bit is enough to make the CRC wrong, whatever the data.
    bad.crc ^= 0x0100;
    Send(dev, io, bad);
    EXPECT_EQ(AnsweredCmd(io.queued.back()), c.crc ? 0xFF : 3);
    EXPECT_EQ(dev.Counts().crc_errors, c.crc ? 1u : 0u);
    // Where the CRC is checked, the refused write leaves the erased 0xFF in place; elsewhere the
    // data is stored in spite of the wrong CRC.
    EXPECT_EQ(dev.Flash(c.image_base + 46, 46), c.crc ? Bytes(46, 0xFF) : data);
    // No data at all: the CRC of nothing is 0xFFFF.
    Send(dev, io, Write(2, c.image_base + 92, {}, 0, /*crc=*/c.crc));
    EXPECT_EQ(AnsweredCmd(io.queued.back()), 2);
  }
}

TEST(SimBootLoader, Crc16Modbus) {
  const Bytes check = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
  // The usual check string for CRC algorithms; 0x4B37 is the published result for the Modbus
  // variant.
  EXPECT_EQ(sim::Crc16Modbus(check.data(), check.size()), 0x4B37);
  EXPECT_EQ(sim::Crc16Modbus(nullptr, 0), 0xFFFF);
  const Bytes word = {0x8C, 0x00, 0x00, 0x00};
  EXPECT_EQ(sim::Crc16Modbus(word.data(), word.size()), 0xB42A);
}

TEST(SimBootLoader, WritesOutsideErasedFlashAreRecordedAsStray) {
  sim::BootLoader dev = Loader(0x3009);
  FakeIo io;
  const std::uint32_t base = 0x08003400;
  // 100 bytes asked: the flash erases the whole 1 KiB page they lie in.
  Send(dev, io, Erase(base, 100));
  ASSERT_EQ(dev.Erases().size(), 1u);
  EXPECT_EQ(dev.Erases()[0].address, base);
  EXPECT_EQ(dev.Erases()[0].length, 100u);
  EXPECT_EQ(dev.Erases()[0].page_start, base);
  EXPECT_EQ(dev.Erases()[0].page_end, base + 0x400);
  EXPECT_EQ(dev.VersionWord(), 0xFFFFFFFFu) << "the version word lies in the erased page";

  Send(dev, io, Write(3, base, Pattern(46, 1), 100, false));
  Send(dev, io, Write(3, base + 92, Pattern(46, 3), 100, false));  // past the 100 bytes, same page
  // Sets the version word to 0x8C, which is 140. Bytes 52 to 55 fall in the gap between the two
  // writes above, which cover 0 to 45 and 92 to 137, so no byte is programmed twice and the fault
  // list can be expected empty below.
  Send(dev, io, Write(2, base + 0x34, {0x8C, 0, 0, 0}, 4, false));
  // 0x3E0 is 992, so the 46 bytes end at 1038: 32 of them fit in the erased page, which ends at
  // 1024, and 14 do not.
  Send(dev, io, Write(3, base + 0x3E0, Pattern(46, 4), 46, false));  // 14 bytes in the next page
  const std::uint32_t end = dev.Layout().flash_base + dev.Layout().flash_size;
  // Six bytes land in flash that was not erased and four beyond its end; both kinds count, which
  // makes all 10 bad.
  Send(dev, io, Write(3, end - 6, Pattern(10, 5), 10, false));  // past the flash

  for (const FakeIo::Queued& q : io.queued) EXPECT_NE(AnsweredCmd(q), 0xFF) << "the loader cannot tell";
  const std::vector<sim::StrayWrite> strays = dev.StrayWrites();
  ASSERT_EQ(strays.size(), 2u);
  EXPECT_EQ(strays[0].address, base + 0x3E0);
  EXPECT_EQ(strays[0].count, 46u);
  EXPECT_EQ(strays[0].bad_bytes, 14u);
  EXPECT_EQ(strays[1].address, end - 6);
  EXPECT_EQ(strays[1].bad_bytes, 10u);

  const std::vector<sim::FlashWrite> writes = dev.Writes();
  // The log of writes holds the stray ones too, in the order sent, so index 3 is the write across
  // the page end.
  ASSERT_EQ(writes.size(), 5u);
  EXPECT_EQ(writes[2].cmd, 2);
  EXPECT_EQ(writes[2].address, base + 0x34);
  EXPECT_FALSE(writes[2].stray);
  EXPECT_TRUE(writes[3].stray);
  EXPECT_EQ(dev.VersionWord(), 140u);
  EXPECT_EQ(dev.Flash(base, 46), Pattern(46, 1));
  // Kept in a variable because both iterators below must come from the same vector.
  const Bytes straddling = Pattern(46, 4);
  EXPECT_EQ(dev.Flash(base + 0x400, 14), Bytes(straddling.begin() + 32, straddling.end()))
      << "a stray write is stored all the same";

  EXPECT_TRUE(dev.ProgramFaults().empty());

  // Flash survives a re-plug, and so does what was erased of it: an erased
  // byte not yet programmed still takes a write; a programmed one does not.
  dev.OnPlugged(io);
  // Bytes 200 to 245 lie in the page erased before the re-plug and have not been written since.
  Send(dev, io, Write(3, base + 200, Pattern(46, 6), 100, false));
  EXPECT_EQ(dev.StrayWrites().size(), 2u);
  EXPECT_TRUE(dev.ProgramFaults().empty());
  EXPECT_EQ(dev.Flash(base + 200, 46), Pattern(46, 6));
  Send(dev, io, Write(3, base, Pattern(46, 1), 100, false));
  EXPECT_EQ(dev.StrayWrites().size(), 2u);
  ASSERT_EQ(dev.ProgramFaults().size(), 1u) << "the same bytes programmed twice without an erase";
  EXPECT_EQ(dev.ProgramFaults()[0].first_bad, base);
}

// NOR flash: programming clears bits only. Each case programs `first`
// then `second` into one erased byte (0xFF: nothing programmed).
TEST(SimBootLoader, ProgrammingOnlyClearsBitsAndNeverTwiceBetweenErases) {
  struct Case {
    const char* name;
    std::uint8_t first, second;
    std::uint8_t holds;
    bool fault;
  };
  // In each row the byte ends up as first & second: 0x5A & 0x10 is 0x10, and 0x0F & 0xF0 is 0x00.
  // The second write is a fault if the byte was already programmed and the new value is not 0xFF,
  // even where the result comes out as asked.
  const Case cases[] = {
      {"erased byte programmed once", 0xFF, 0x5A, 0x5A, false},
      {"0xFF programs nothing, so a later write is fine", 0xFF, 0x00, 0x00, false},
      {"programmed again with the same value", 0x5A, 0x5A, 0x5A, true},
      {"programmed again, clearing more bits", 0x5A, 0x10, 0x10, true},
      {"programmed again, needing bits set", 0x0F, 0xF0, 0x00, true},
      {"0xFF over a programmed byte changes nothing", 0x5A, 0xFF, 0x5A, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootLoader dev = Loader(0x3009);
    FakeIo io;
    const std::uint32_t at = 0x08003500;
    Send(dev, io, Erase(at, 1));
    Send(dev, io, Write(3, at, {c.first}, 1, false));
    Send(dev, io, Write(3, at, {c.second}, 1, false));
    EXPECT_EQ(dev.Flash(at, 1), Bytes{c.holds});
    EXPECT_EQ(dev.ProgramFaults().size(), c.fault ? 1u : 0u);
    EXPECT_TRUE(dev.StrayWrites().empty());
    // An erase makes every byte programmable again.
    Send(dev, io, Erase(at, 1));
    // 0x33 reads back unchanged only if the erase set all bits again. The fault count below stays
    // as it was: an erase does not clear faults already recorded, and this write adds none.
    Send(dev, io, Write(3, at, {0x33}, 1, false));
    EXPECT_EQ(dev.Flash(at, 1), Bytes{0x33});
    EXPECT_EQ(dev.ProgramFaults().size(), c.fault ? 1u : 0u);
  }
}

TEST(SimBootLoader, EraseCoversWholePagesOfTheProduct) {
  struct Case {
    std::uint32_t pid;
    std::uint32_t address, length;
    std::uint32_t page_start, page_end;
  };
  // Start is rounded down and end up to whole pages. For 0x3009, two bytes from 0x080037FF touch
  // two pages of 0x400. For 0x6007 the steps are finer: 100 bytes become 0x80. A length of 0 is
  // answered and recorded, but its page range is empty.
  const Case cases[] = {
      {0x3009, 0x08003400, 1, 0x08003400, 0x08003800},   // the version word at +0x34 goes too
      {0x3009, 0x080037FF, 2, 0x08003400, 0x08003C00},   // a range across a page boundary
      {0x3100, 0x08014000, 0x800, 0x08014000, 0x08014800},
      {0x6007, 0x01017040, 32, 0x01017040, 0x01017060},  // the version word alone
      {0x6007, 0x01018000, 100, 0x01018000, 0x01018080},
      {0x6007, 0x01018000, 0, 0x01018000, 0x01018000},   // nothing
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.pid << " " << c.address << "+" << c.length);
    sim::BootLoader dev = Loader(c.pid);
    // Zeroes the pages and four bytes on either side. Erased flash reads 0xFF, so any byte the
    // erase touches, or misses, stands out.
    dev.SetFlash(c.page_start - 4, Bytes(c.page_end - c.page_start + 8, 0x00));
    FakeIo io;
    Send(dev, io, Erase(c.address, c.length));
    EXPECT_EQ(AnsweredCmd(io.queued.back()), 4);
    ASSERT_EQ(dev.Erases().size(), 1u);
    EXPECT_EQ(dev.Erases()[0].page_start, c.page_start);
    EXPECT_EQ(dev.Erases()[0].page_end, c.page_end);
    EXPECT_EQ(dev.Flash(c.page_start - 4, 4), Bytes(4, 0x00)) << "the page before is kept";
    EXPECT_EQ(dev.Flash(c.page_start, c.page_end - c.page_start), Bytes(c.page_end - c.page_start, 0xFF));
    EXPECT_EQ(dev.Flash(c.page_end, 4), Bytes(4, 0x00)) << "the page after is kept";
    // A write that fills the erased pages exactly is not stray; one more byte is.
    const std::uint32_t n = std::min<std::uint32_t>(46, c.page_end - c.page_start);
    // n is limited to one packet, and to 32 for the version word's page. After the empty erase
    // there is no erased page to fill.
    if (n != 0) {
      Send(dev, io, Write(3, c.page_end - n, Pattern(n, 1), n, true));
      // The same length one byte higher, so just the last byte leaves the erased range. It also
      // programs again the bytes of the write before, but that belongs to ProgramFaults and not to
      // the stray list.
      Send(dev, io, Write(3, c.page_end - n + 1, Pattern(n, 1), n, true));
      ASSERT_EQ(dev.StrayWrites().size(), 1u);
      EXPECT_EQ(dev.StrayWrites()[0].bad_bytes, 1u);
    }
  }
}

TEST(SimBootLoader, EraseKeepsTheLoaderBusy) {
  sim::BootLoaderConfig config;
  config.product_id = 0x6007;
  // Takes the place of the 1200 ms this product would otherwise need.
  config.erase_ms = 300;
  sim::BootLoader dev(config);
  FakeIo io;
  Send(dev, io, Erase(0x01018000, 0x1000));
  EXPECT_EQ(io.queued.back().delay, platform::MsToUs(300));
  EXPECT_EQ(dev.Flash(0x01018000, 4), Bytes(4, 0xFF)) << "erased at once; only the answer waits";
  // A command that comes while erasing is answered when the erase is done.
  io.now += platform::MsToUs(100);
  Send(dev, io, GetPid());
  // The erase started at 0 and lasts 300 ms; 100 ms have passed, so 200 remain.
  EXPECT_EQ(io.queued.back().delay, platform::MsToUs(200));
  // The clock is now at 600 ms, well past the end of the erase, so the next answer has no delay.
  io.now += platform::MsToUs(500);
  Send(dev, io, GetPid());
  EXPECT_EQ(io.queued.back().delay, 0u);

  dev.SetEraseMs(2000);
  Send(dev, io, Erase(0x01017040, 32));
  EXPECT_EQ(io.queued.back().delay, platform::MsToUs(2000));
}

// --- Fault knobs ---

TEST(SimBootLoaderFaults, AnswerFaults) {
  struct Case {
    const char* name;
    sim::Faults faults;
    std::size_t answers;  // of four reads
    platform::Micros delay;
    Bytes lead;           // payload bytes 0..5 of the first answer
  };
  // One knob per object, so each row shows the effect of a single fault. The "every" knobs count
  // answers: 1 hits each of them, 3 leaves the first two alone.
  sim::Faults silent, slow, foreign, wrong, drop;
  silent.silent = true;
  slow.slow_ms = 20;
  foreign.foreign_every = 1;
  wrong.wrong_header_every = 2;
  drop.drop_every = 3;
  const Bytes ok = {0x00, 0x05, 0x00, 0x00, 0x05, 0x00};
  const Case cases[] = {
      {"silent", silent, 0, 0, {}},
      {"slow", slow, 4, platform::MsToUs(20), ok},
      {"foreign", foreign, 4, 0, {0x05, 0x05, 0x00, 0x00, 0x05, 0x00}},
      {"every second answer names another command", wrong, 4, 0, ok},
      {"every third answer lost", drop, 3, 0, ok},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootLoaderConfig config;
    config.faults = c.faults;
    sim::BootLoader dev(config);
    FakeIo io;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(Send(dev, io, Read(0x08003434, 4)));
    ASSERT_EQ(io.queued.size(), c.answers);
    // The silent loader takes the reports but queues nothing, so there is no first answer to look
    // at.
    if (c.answers == 0) continue;
    EXPECT_EQ(io.queued[0].delay, c.delay);
    EXPECT_EQ(Hex(Bytes(io.queued[0].report.begin() + 1, io.queued[0].report.begin() + 7)), Hex(c.lead));
  }

  sim::BootLoaderConfig config;
  config.faults.wrong_header_every = 1;
  sim::BootLoader dev(config);
  FakeIo io;
  Send(dev, io, Read(0x08003434, 4));
  Send(dev, io, GetPid());
  // The two codes come out exchanged: the read (5) is answered as 8 and the get-pid (8) as 5.
  EXPECT_EQ(AnsweredCmd(io.queued[0]), 8);
  EXPECT_EQ(AnsweredCmd(io.queued[1]), 5);
}

TEST(SimBootLoaderFaults, ErrorRefusesTheImageWriteThatReachesItsMarkOnce) {
  sim::BootLoaderConfig config;
  config.faults.error_code = 0x15;
  config.faults.error_percent = 50;
  sim::BootLoader dev(config);
  FakeIo io;
  const std::uint32_t base = 0x08003400;
  // 184 is four packets of 46 bytes, so each write moves the progress by 25 % and the second one
  // reaches the mark exactly.
  Send(dev, io, Erase(base, 184));
  Send(dev, io, Write(3, base, Pattern(46, 1), 184, false));       // 25 %
  EXPECT_EQ(AnsweredCmd(io.queued.back()), 3);
  Send(dev, io, Write(3, base + 46, Pattern(46, 2), 184, false));  // 50 %: refused
  EXPECT_EQ(AnsweredCmd(io.queued.back()), 0xFF);
  // The refused packet is not stored, so its bytes are still erased and the repeat can program
  // them.
  EXPECT_EQ(dev.Flash(base + 46, 46), Bytes(46, 0xFF));
  Send(dev, io, Write(3, base + 46, Pattern(46, 2), 184, false));  // the host sends it again
  EXPECT_EQ(AnsweredCmd(io.queued.back()), 3);
  EXPECT_EQ(dev.Flash(base + 46, 46), Pattern(46, 2));
  EXPECT_EQ(dev.GetFaultCounts().errors_sent, 1u);
}

TEST(SimBootLoaderFaults, RefusedWritesAndUnplug) {
  sim::BootLoaderConfig config;
  // Counted from 1: the first report is taken, and from the second on OnOutputReport returns
  // false.
  config.faults.refuse_from = 2;
  sim::BootLoader dev(config);
  FakeIo io;
  EXPECT_TRUE(Send(dev, io, GetPid()));
  EXPECT_FALSE(Send(dev, io, Erase(0x08003400, 46)));
  EXPECT_TRUE(dev.Erases().empty()) << "a refused report is not taken";
  EXPECT_EQ(io.queued.size(), 1u);
  EXPECT_EQ(dev.GetFaultCounts().refused_reports, 1u);

  sim::Faults unplug;
  unplug.unplug_after = 3;
  dev.SetFaults(unplug);
  // The two reports sent earlier do not count towards the unplug: it comes with the third one
  // after this point.
  dev.OnPlugged(io);
  Send(dev, io, GetPid());
  Send(dev, io, GetPid());
  EXPECT_EQ(io.unplugs, 0);
  Send(dev, io, GetPid());
  EXPECT_EQ(io.unplugs, 1);
  EXPECT_EQ(dev.GetFaults().unplug_after, 0u) << "fired once, disarmed";
}

}  // namespace

namespace {

// The answer-shaping knobs, each on the third of five version reads: what
// the host finds queued, and when.
TEST(SimBootLoader, LateDuplicateAndOtherCommandAnswers) {
  struct Case {
    const char* name;
    sim::Faults faults;
    std::size_t queued;          // answers queued for the five reads
    platform::Micros third_delay;
    std::uint16_t third_names;   // cmd_params of the third answer
  };
  // Turns a lambda that sets some knobs into a Faults value, so that each table row can hold its
  // own. The parameter is a plain function pointer, so the lambdas passed in must not capture
  // anything.
  auto knobs = [](void (*set)(sim::Faults&)) {
    sim::Faults f;
    set(f);
    return f;
  };
  const Case cases[] = {
      {"none", {}, 5, 0, 5},
      {"late", knobs([](sim::Faults& f) { f.late_every = 3; f.late_ms = 250; }), 5, 250000, 5},
      {"twice", knobs([](sim::Faults& f) { f.duplicate_every = 3; }), 6, 0, 5},
      // The command before the third read was a read too: nothing to name.
      {"other command, same code before", knobs([](sim::Faults& f) { f.other_command_every = 3; }), 5, 0, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::BootLoaderConfig config;
    config.product_id = 0x3009;
    config.faults = c.faults;
    sim::BootLoader dev(config);
    FakeIo io;
    for (int i = 0; i < 5; ++i) Send(dev, io, Read(0x08003434, 4));
    ASSERT_EQ(io.queued.size(), c.queued);
    // Index 2 is the third answer in every row: no row drops one, and the extra copy in the
    // "twice" row comes after it. The 250 ms of the late row are 250000 microseconds.
    EXPECT_EQ(io.queued[2].delay, c.third_delay);
    EXPECT_EQ(AnsweredCmd(io.queued[2]), c.third_names);
  }

  // An answer naming another command names the one before, of another code.
  sim::BootLoaderConfig config;
  config.product_id = 0x3009;
  config.faults.other_command_every = 2;
  sim::BootLoader dev(config);
  FakeIo io;
  // The get-pid has code 8 and the read code 5. The codes must differ, or the knob has nothing to
  // put in the second answer, as in the last row of the table.
  Send(dev, io, GetPid());
  Send(dev, io, Read(0x08003434, 4));
  ASSERT_EQ(io.queued.size(), 2u);
  EXPECT_EQ(AnsweredCmd(io.queued[1]), 8) << "the read's answer names the get-pid before it";
}

// A loader that refuses reads of its image area still shows its version
// word; the chatty knob keeps reports that move nothing coming.
TEST(SimBootLoader, RefusedImageReadsAndChatter) {
  sim::BootLoaderConfig config;
  config.product_id = 0x3100;
  config.faults.refuse_image_reads = true;
  config.faults.chatty_ms = 10;
  sim::BootLoader dev(config);
  FakeIo io;
  const sim::FlashLayout layout = dev.Layout();
  // For this product the version word is at +0x34 of the image, inside the area closed to reads,
  // and must be answered all the same.
  Send(dev, io, Read(layout.version_address, 4));
  Send(dev, io, Read(layout.image_base, 46));
  // The last byte read is the one just below image_base, so this range touches the closed area
  // without entering it.
  Send(dev, io, Read(layout.image_base - 46, 46));  // before the image: readable
  std::vector<std::uint16_t> answered;
  std::size_t chatter = 0;
  for (const FakeIo::Queued& q : io.queued) {
    const std::uint16_t params = AnsweredCmd(q);
    // Chatter reports sit in the same queue as the answers and are told apart by a 0 where an
    // answer has its command code.
    if (params == 0) {
      ++chatter;
      continue;
    }
    answered.push_back(params);
  }
  EXPECT_EQ(answered, (std::vector<std::uint16_t>{5, 0xFF, 5}));
  // 30000 ms divided by 10 ms. Three commands were sent, so a batch queued for each of them would
  // give 9000.
  EXPECT_EQ(chatter, 3000u) << "every 10 ms for the next 30 s, queued once";
}

}  // namespace
