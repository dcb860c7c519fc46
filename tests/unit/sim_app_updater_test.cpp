// The emulated application-mode updater, driven report by report.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "emulator/app_updater.h"
#include "protocol/bytes.h"
#include "support/fake_device_io.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

using testing_support::FakeIo;

std::string Hex(const Bytes& bytes) {
  std::string out;
  char cell[4];
  for (std::uint8_t b : bytes) {
    std::snprintf(cell, sizeof cell, "%02X ", b);
    out += cell;
  }
  return out;
}

// One output report as the host writes it: id 0, length byte, message bytes.
bool Write(sim::AppUpdater& dev, FakeIo& io, const Bytes& message_bytes) {
  // The report starts zeroed, so bytes after the message are 0 and only the length byte says where
  // it ends. The message must fit behind the two leading bytes; nothing sent in these tests is
  // longer than 39, the size of a data message with 32 bytes of data.
  sim::Report report = {};
  report[1] = static_cast<std::uint8_t>(message_bytes.size());
  std::memcpy(report + 2, message_bytes.data(), message_bytes.size());
  return dev.OnOutputReport(report, io);
}

// The layout is 00 16, a little-endian length of what follows it, sub-code 0, a second length for
// the data alone, and the data from byte 7. For 32 bytes of data the two lengths are 35 and 32,
// the extra 3 being the sub-code and the second length, and the whole message is 39 bytes.
Bytes DataMessage(const Bytes& data) {
  Bytes m(7 + data.size(), 0);
  m[1] = 0x16;
  PutLe16(m.data() + 2, static_cast<std::uint16_t>(data.size() + 3));
  PutLe16(m.data() + 5, static_cast<std::uint16_t>(data.size()));
  std::copy(data.begin(), data.end(), m.begin() + 7);
  return m;
}

// The frame is that of a data message, but with sub-code 1 and a 28-byte record: 0x1F is 31, the
// record plus 3, and 0x1C is 28. Version, address and length are the record's first three words;
// the other 16 bytes are 0xCC filler.
Bytes HeaderMessage(std::uint32_t version, std::uint32_t address, std::uint32_t length) {
  Bytes m = {0x00, 0x16, 0x1F, 0x00, 0x01, 0x1C, 0x00};
  m.resize(7 + 28, 0xCC);
  PutLe32(m.data() + 7, version);
  PutLe32(m.data() + 11, address);
  PutLe32(m.data() + 15, length);
  return m;
}

// Sends a data message the way the host does: cut into 39-byte fragments.
void WriteFragmented(sim::AppUpdater& dev, FakeIo& io, const Bytes& message) {
  // Only the first fragment carries the message's own header; the rest are bare continuation
  // bytes, so the receiver has to go by the length it read first. 107 bytes go out as 39, 39 and
  // 29.
  for (std::size_t at = 0; at < message.size(); at += 39) {
    const std::size_t n = std::min<std::size_t>(39, message.size() - at);
    Write(dev, io, Bytes(message.begin() + static_cast<std::ptrdiff_t>(at),
                         message.begin() + static_cast<std::ptrdiff_t>(at + n)));
  }
}

// Each byte is 7 more than the one before, modulo 256. As 7 is odd, the pattern repeats only after
// 256 bytes, so in the images of up to 128 bytes used here no two bytes are equal and a lost,
// swapped or shifted block shows.
Bytes Image(std::size_t n) {
  Bytes image(n);
  for (std::size_t i = 0; i < n; ++i) image[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return image;
}

// Each of these five messages has a 1 in its little-endian length, so the sub-code in the last
// byte is the whole body. kEmptyData has the sub-code of a data message but neither the inner
// length nor any data.
const Bytes kGetDeviceInfo = {0x00, 0x1A, 0x01, 0x00, 0x00};
const Bytes kRequestResend = {0x00, 0x1D, 0x01, 0x00, 0x00};
const Bytes kGetFirmwareVersion = {0x00, 0x16, 0x01, 0x00, 0x04};
const Bytes kSetFirmwareEnd = {0x00, 0x16, 0x01, 0x00, 0x02};
const Bytes kEmptyData = {0x00, 0x16, 0x01, 0x00, 0x00};
// Input report of the device's data request: id, length 5, 00 16 01 00 14.
const Bytes kDataRequest = {0x00, 0x05, 0x00, 0x16, 0x01, 0x00, 0x14};

Bytes Prefix(const FakeIo::Queued& q, std::size_t n) { return Bytes(q.report.begin(), q.report.begin() + n); }

TEST(SimAppUpdater, AnswersEachQueryWithTheBytesTheHostReads) {
  sim::AppUpdaterConfig config;
  // This and the next two values share one little-endian word in the answer: 200 (0xC8) in the low
  // byte, 2 above it and 0x107 in the upper half, together 0x010702C8.
  config.firmware_type = 200;
  config.hardware_type = 2;
  config.boot_version = 0x107;
  config.firmware_version = 0x0002008C;  // 1.40 beta 2
  config.device_ids = {0x11111111, 0x22222222, 0x33333333};
  config.boot_ids = {0x44444444, 0x55555555, 0x66666666};
  sim::AppUpdater dev(config);
  FakeIo io;

  ASSERT_TRUE(Write(dev, io, kGetDeviceInfo));
  ASSERT_EQ(io.queued.size(), 1u);
  const Bytes& info = io.queued[0].report;
  // Report id, length byte 44, then 00 19 28 00 and the 40-byte body.
  EXPECT_EQ(Hex(Prefix(io.queued[0], 6)), Hex({0x00, 44, 0x00, 0x19, 40, 0x00}));
  const std::uint8_t* body = info.data() + 6;
  EXPECT_EQ(GetLe32(body + 0), 0x11111111u);
  EXPECT_EQ(GetLe32(body + 8), 0x33333333u);
  EXPECT_EQ(GetLe32(body + 12), 0x44444444u);
  EXPECT_EQ(GetLe32(body + 20), 0x66666666u);
  // Word at body 36: type, hardware type, boot loader version.
  EXPECT_EQ(GetLe32(body + 36), 0x010702C8u);
  EXPECT_EQ(io.queued[0].delay, 0u);

  ASSERT_TRUE(Write(dev, io, kGetFirmwareVersion));
  ASSERT_EQ(io.queued.size(), 2u);
  // Sub-code 4 at body 0, the version word at body 3..6.
  EXPECT_EQ(Hex(Prefix(io.queued[1], 13)),
            Hex({0x00, 11, 0x00, 0x16, 0x07, 0x00, 0x04, 0x04, 0x00, 0x8C, 0x00, 0x02, 0x00}));

  // Messages the updater does not know get no answer.
  for (const Bytes& ignored : {Bytes{0x01, 0x1A, 0x01, 0x00, 0x00}, Bytes{0x00, 0x04, 0x01, 0x00, 0x00},
                               Bytes{0x00, 0x16, 0x01, 0x00, 0x09}, kSetFirmwareEnd, kEmptyData}) {
    // The five messages end in three counters: the wrong first byte, the unknown type 0x04 and the
    // unknown sub-code 9 count as ignored, while a well-formed end and a data message without a
    // transfer each have a count of their own.
    Write(dev, io, ignored);
  }
  EXPECT_EQ(io.queued.size(), 2u);
  EXPECT_EQ(dev.Counts().ignored, 3u);
  EXPECT_EQ(dev.Counts().end_without_image, 1u);
  EXPECT_EQ(dev.Counts().data_without_transfer, 1u);
}

// One request answers the header and one answers each of the four data messages, so five are
// queued. The request after the last block comes even though the image is complete; only the end
// message commits, and it gets no answer.
TEST(SimAppUpdater, FullTransferCommitsImageAndVersion) {
  sim::AppUpdater dev;
  FakeIo io;
  const Bytes image = Image(100);
  const std::uint32_t version = 140;

  Write(dev, io, HeaderMessage(version, 0x4000, 100));
  ASSERT_EQ(io.queued.size(), 1u);
  EXPECT_EQ(Prefix(io.queued[0], 7), kDataRequest);

  // 32, 32, 32, 4: each answered with a request, the last one too.
  for (std::size_t at = 0; at < 100; at += 32) {
    const std::size_t n = std::min<std::size_t>(32, 100 - at);
    Write(dev, io, DataMessage(Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
                                     image.begin() + static_cast<std::ptrdiff_t>(at + n))));
    EXPECT_EQ(Prefix(io.queued.back(), 7), kDataRequest);
  }
  EXPECT_EQ(io.queued.size(), 5u);
  EXPECT_EQ(dev.GetTransfer().received, image);
  EXPECT_TRUE(dev.CommittedImage().empty()) << "nothing is committed before the end";
  EXPECT_EQ(dev.FirmwareVersion(), 137u);

  Write(dev, io, kSetFirmwareEnd);
  EXPECT_EQ(io.queued.size(), 5u) << "the end is not answered";
  EXPECT_EQ(dev.CommittedImage(), image);
  EXPECT_EQ(dev.FirmwareVersion(), version);
  EXPECT_FALSE(dev.GetTransfer().active);
  EXPECT_EQ(dev.Counts().commits, 1u);

  Write(dev, io, kGetFirmwareVersion);
  EXPECT_EQ(GetLe32(io.queued.back().report.data() + 2 + 4 + 3), version);
}

TEST(SimAppUpdater, JoinsFragmentsAndCountsBytesBeyondTheImage) {
  sim::AppUpdater dev;
  FakeIo io;
  const Bytes image = Image(100);
  Write(dev, io, HeaderMessage(141, 0x4000, 72));

  // A 100-byte data message arrives as 39 + 39 + 29 message bytes: one
  // message, one request, 72 bytes taken and 28 stray.
  const Bytes message = DataMessage(image);
  ASSERT_EQ(message.size(), 107u);
  WriteFragmented(dev, io, message);
  EXPECT_EQ(dev.Counts().reports, 4u);
  EXPECT_EQ(dev.Counts().set_firmware_data, 1u);
  ASSERT_EQ(io.queued.size(), 2u);
  EXPECT_EQ(Prefix(io.queued[1], 7), kDataRequest);
  const sim::AppUpdater::Transfer t = dev.GetTransfer();
  EXPECT_EQ(t.received, Bytes(image.begin(), image.begin() + 72));
  EXPECT_EQ(t.stray_bytes, 28u);

  // More data once the image is complete is stray too, and asked past.
  Write(dev, io, DataMessage(Bytes(5, 0xEE)));
  EXPECT_EQ(dev.GetTransfer().stray_bytes, 33u);
  EXPECT_EQ(Prefix(io.queued.back(), 7), kDataRequest);
  Write(dev, io, kSetFirmwareEnd);
  EXPECT_EQ(dev.CommittedImage(), Bytes(image.begin(), image.begin() + 72));
}

TEST(SimAppUpdater, AbandonsAMessageWhoseFragmentsStopComing) {
  const Bytes message = DataMessage(Image(100));
  const Bytes first(message.begin(), message.begin() + 39);
  const Bytes second(message.begin() + 39, message.begin() + 78);
  struct Case {
    const char* name;
    platform::Micros gap;  // before the next report
    Bytes next;
  };
  // Both cases stop after the first 39 of 107 bytes. In the first a complete other message arrives
  // instead; in the second the proper continuation comes 10 ms later, past the time the updater
  // waits for it. Either way the partial message is dropped whole and counted once, and the
  // transfer stays open.
  const Case cases[] = {
      {"a new message instead of the next fragment", 0, kRequestResend},
      {"the right fragment, but too late", platform::MsToUs(10), second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AppUpdater dev;
    FakeIo io;
    Write(dev, io, HeaderMessage(141, 0x4000, 200));
    Write(dev, io, first);
    io.now += c.gap;
    Write(dev, io, c.next);
    EXPECT_EQ(dev.Counts().abandoned_partials, 1u);
    EXPECT_TRUE(dev.GetTransfer().received.empty()) << "no part of a broken message is taken";
    EXPECT_TRUE(dev.GetTransfer().active);
  }
}

TEST(SimAppUpdater, EmptyDataMessageAsksAgain) {
  sim::AppUpdater dev;
  FakeIo io;
  Write(dev, io, HeaderMessage(141, 0x4000, 20));
  Write(dev, io, DataMessage(Image(20)));
  Write(dev, io, kEmptyData);
  ASSERT_EQ(io.queued.size(), 3u);
  EXPECT_EQ(Prefix(io.queued[2], 7), kDataRequest);
  EXPECT_EQ(dev.Counts().empty_data, 1u);
  EXPECT_EQ(dev.GetTransfer().received, Image(20));
  EXPECT_EQ(dev.GetTransfer().stray_bytes, 0u);
}

TEST(SimAppUpdater, ResendRepeatsTheLastMessageWithoutDisturbingTheTransfer) {
  sim::AppUpdater dev;
  FakeIo io;
  Write(dev, io, kRequestResend);
  EXPECT_TRUE(io.queued.empty()) << "nothing to repeat yet";

  const Bytes image = Image(64);
  Write(dev, io, HeaderMessage(150, 0x4000, 64));
  Write(dev, io, DataMessage(Bytes(image.begin(), image.begin() + 32)));
  // Resending can be repeated freely: both repeats equal the answer to the data message,
  // queued[1], and received stays at 32 bytes, so asking twice cannot shift the image.
  Write(dev, io, kRequestResend);
  Write(dev, io, kRequestResend);
  ASSERT_EQ(io.queued.size(), 4u);
  EXPECT_EQ(io.queued[2].report, io.queued[1].report);
  EXPECT_EQ(io.queued[3].report, io.queued[1].report);
  EXPECT_EQ(dev.GetTransfer().received.size(), 32u);

  Write(dev, io, DataMessage(Bytes(image.begin() + 32, image.end())));
  Write(dev, io, kSetFirmwareEnd);
  EXPECT_EQ(dev.CommittedImage(), image);

  // After a version query the resend repeats the version report.
  Write(dev, io, kGetFirmwareVersion);
  Write(dev, io, kRequestResend);
  EXPECT_EQ(io.queued.back().report, io.queued[io.queued.size() - 2].report);
}

TEST(SimAppUpdater, RefusesTransfersItCannotTake) {
  struct Case {
    const char* name;
    Bytes header;
  };
  // This frame is consistent in itself, 0x1B being 24 + 3 and 0x18 being 24, so it is the record's
  // size that gets it refused.
  Bytes short_record = {0x00, 0x16, 0x1B, 0x00, 0x01, 0x18, 0x00};
  short_record.resize(short_record.size() + 24, 0xCC);
  // Each header is answered with sub-code 0x15 in place of the data request's 0x14, and no
  // transfer becomes active. The too-long length is 524289, one byte more than 512 KiB.
  const Case cases[] = {
      {"empty image", HeaderMessage(140, 0x4000, 0)},
      {"larger than the flash", HeaderMessage(140, 0x4000, 512 * 1024 + 1)},
      {"record of 24 bytes", short_record},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AppUpdater dev;
    FakeIo io;
    Write(dev, io, c.header);
    ASSERT_EQ(io.queued.size(), 1u);
    EXPECT_EQ(Hex(Prefix(io.queued[0], 7)), Hex({0x00, 0x05, 0x00, 0x16, 0x01, 0x00, 0x15}));
    EXPECT_FALSE(dev.GetTransfer().active);
  }

  // A data message whose own length field disagrees with its frame would
  // shift the image: the transfer fails instead.
  sim::AppUpdater dev;
  FakeIo io;
  Write(dev, io, HeaderMessage(140, 0x4000, 100));
  Bytes bad = DataMessage(Image(10));
  // The frame still says 13, which is 10 + 3, while the inner length now says 12.
  bad[5] = 12;
  Write(dev, io, bad);
  EXPECT_EQ(io.queued.back().report[6], 0x15);
  EXPECT_TRUE(dev.GetTransfer().received.empty());
  Write(dev, io, kSetFirmwareEnd);
  EXPECT_TRUE(dev.CommittedImage().empty());
  EXPECT_EQ(dev.FirmwareVersion(), 137u);
}

TEST(SimAppUpdater, EndBeforeTheWholeImageCommitsNothing) {
  sim::AppUpdater dev;
  FakeIo io;
  Write(dev, io, HeaderMessage(150, 0x4000, 64));
  Write(dev, io, DataMessage(Image(32)));
  Write(dev, io, kSetFirmwareEnd);
  EXPECT_TRUE(dev.CommittedImage().empty());
  EXPECT_EQ(dev.FirmwareVersion(), 137u);
  EXPECT_EQ(dev.Counts().end_without_image, 1u);
}

TEST(SimAppUpdater, ReplugDropsTheTransferAndKeepsTheFirmware) {
  sim::AppUpdater dev;
  FakeIo io;
  Write(dev, io, HeaderMessage(150, 0x4000, 32));
  Write(dev, io, DataMessage(Image(32)));
  Write(dev, io, kSetFirmwareEnd);
  // A second transfer is left half done, 32 of 64 bytes, with a different version, so a replug
  // that mixed it with the committed firmware would show up as 160 or as a changed image.
  Write(dev, io, HeaderMessage(160, 0x4000, 64));
  Write(dev, io, DataMessage(Image(32)));
  dev.OnPlugged(io);
  EXPECT_FALSE(dev.GetTransfer().active);
  EXPECT_EQ(dev.CommittedImage(), Image(32));
  EXPECT_EQ(dev.FirmwareVersion(), 150u);
  const std::size_t before = io.queued.size();
  Write(dev, io, kRequestResend);
  EXPECT_EQ(io.queued.size(), before) << "a fresh connection has nothing to repeat";
}

// --- Fault knobs ---

TEST(SimAppUpdaterFaults, AnswerFaults) {
  struct Case {
    const char* name;
    sim::Faults faults;
    std::size_t answers;        // of four version queries
    platform::Micros delay;
    std::uint8_t lead, type;    // of the first queued answer
  };
  sim::Faults silent, slow, foreign, wrong, drop;
  silent.silent = true;
  slow.slow_ms = 20;
  foreign.foreign_every = 1;
  wrong.wrong_header_every = 1;
  drop.drop_every = 2;
  // Each knob is tried alone against four version queries. With drop_every = 2 the second and
  // fourth answers go missing, which leaves two; with silent set, none is queued although each
  // report is accepted.
  const Case cases[] = {
      {"silent", silent, 0, 0, 0, 0},
      {"slow", slow, 4, platform::MsToUs(20), 0x00, 0x16},
      {"foreign", foreign, 4, 0, 0x01, 0x16},
      {"wrong header", wrong, 4, 0, 0x00, 0x7E},
      {"every second answer lost", drop, 2, 0, 0x00, 0x16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::AppUpdaterConfig config;
    config.faults = c.faults;
    sim::AppUpdater dev(config);
    FakeIo io;
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(Write(dev, io, kGetFirmwareVersion));
    ASSERT_EQ(io.queued.size(), c.answers);
    if (c.answers == 0) continue;
    EXPECT_EQ(io.queued[0].delay, c.delay);
    EXPECT_EQ(io.queued[0].report[2], c.lead);
    EXPECT_EQ(io.queued[0].report[3], c.type);
    EXPECT_EQ(GetLe32(io.queued[0].report.data() + 9), 137u) << "only the leading bytes are wrong";
  }
}

// The dropped answer uses up its turn and is still remembered, so the resend, as answer 3, is not
// dropped and repeats the request that was lost. The image had arrived all the same, and the end
// commits it.
TEST(SimAppUpdaterFaults, LostAnswerIsRecoveredByResend) {
  sim::AppUpdaterConfig config;
  config.faults.drop_every = 2;
  sim::AppUpdater dev(config);
  FakeIo io;
  Write(dev, io, HeaderMessage(150, 0x4000, 32));  // answer 1: sent
  Write(dev, io, DataMessage(Image(32)));          // answer 2: lost
  ASSERT_EQ(io.queued.size(), 1u);
  Write(dev, io, kRequestResend);                  // answer 3: the lost request again
  ASSERT_EQ(io.queued.size(), 2u);
  EXPECT_EQ(Prefix(io.queued[1], 7), kDataRequest);
  EXPECT_EQ(dev.GetFaultCounts().dropped_answers, 1u);
  Write(dev, io, kSetFirmwareEnd);
  EXPECT_EQ(dev.CommittedImage(), Image(32));
}

TEST(SimAppUpdaterFaults, ErrorSubCodeOnceTheTransferReachesItsMark) {
  for (std::uint8_t code : {std::uint8_t{0x15}, std::uint8_t{0x18}}) {
    SCOPED_TRACE(code);
    sim::AppUpdaterConfig config;
    config.faults.error_code = code;
    // The mark is 50 percent of the announced 128 bytes: 32 received is 25 and is answered
    // normally, 64 is 50 and gets the error code in place of the request. The error also closes
    // the transfer, so the host has to begin again with a header.
    config.faults.error_percent = 50;
    sim::AppUpdater dev(config);
    FakeIo io;
    const Bytes image = Image(128);
    Write(dev, io, HeaderMessage(150, 0x4000, 128));
    Write(dev, io, DataMessage(Bytes(image.begin(), image.begin() + 32)));  // 25 %
    EXPECT_EQ(io.queued.back().report[6], 0x14);
    Write(dev, io, DataMessage(Bytes(image.begin() + 32, image.begin() + 64)));  // 50 %
    EXPECT_EQ(Hex(Prefix(io.queued.back(), 7)), Hex({0x00, 0x05, 0x00, 0x16, 0x01, 0x00, code}));
    EXPECT_FALSE(dev.GetTransfer().active);
    EXPECT_EQ(dev.GetFaultCounts().errors_sent, 1u);

    // The knob fired once: the host's second attempt goes through.
    Write(dev, io, HeaderMessage(150, 0x4000, 128));
    for (std::size_t at = 0; at < 128; at += 32)
      Write(dev, io, DataMessage(Bytes(image.begin() + static_cast<std::ptrdiff_t>(at),
                                       image.begin() + static_cast<std::ptrdiff_t>(at + 32))));
    EXPECT_EQ(io.queued.back().report[6], 0x14);
    Write(dev, io, kSetFirmwareEnd);
    EXPECT_EQ(dev.CommittedImage(), image);
  }
}

TEST(SimAppUpdaterFaults, ErrorAtZeroPercentAnswersTheHeader) {
  sim::AppUpdaterConfig config;
  // error_percent is left at its default, a mark that is already met with no data received, so the
  // header itself is answered with the code.
  config.faults.error_code = 0x18;
  sim::AppUpdater dev(config);
  FakeIo io;
  Write(dev, io, HeaderMessage(150, 0x4000, 128));
  ASSERT_EQ(io.queued.size(), 1u);
  EXPECT_EQ(io.queued[0].report[6], 0x18);
}

TEST(SimAppUpdaterFaults, RefusedWritesAndUnplugCountReportsSincePlugIn) {
  sim::AppUpdaterConfig config;
  // Refusal starts at the third report since plug-in and lasts: the third and the fourth both
  // fail, whatever their type, and neither is counted or answered.
  config.faults.refuse_from = 3;
  sim::AppUpdater dev(config);
  FakeIo io;
  EXPECT_TRUE(Write(dev, io, kGetFirmwareVersion));
  EXPECT_TRUE(Write(dev, io, kGetFirmwareVersion));
  EXPECT_FALSE(Write(dev, io, kGetFirmwareVersion));
  EXPECT_FALSE(Write(dev, io, kGetDeviceInfo));
  EXPECT_EQ(io.queued.size(), 2u) << "a refused report is not taken";
  EXPECT_EQ(dev.Counts().reports, 2u);
  dev.OnPlugged(io);
  EXPECT_TRUE(Write(dev, io, kGetFirmwareVersion)) << "counting starts again at plug-in";

  sim::Faults unplug;
  unplug.unplug_after = 2;
  dev.SetFaults(unplug);
  dev.OnPlugged(io);
  Write(dev, io, kGetFirmwareVersion);
  EXPECT_EQ(io.unplugs, 0);
  Write(dev, io, kGetFirmwareVersion);
  EXPECT_EQ(io.unplugs, 1);
  // That is 2 answers before the first replug, 1 after it and 2 in this round.
  EXPECT_EQ(io.queued.size(), 5u) << "the last report is handled before the device drops off";
  dev.OnPlugged(io);
  // Four reports go past the mark of 2 again, so a knob that re-armed at plug-in would raise the
  // count.
  for (int i = 0; i < 4; ++i) Write(dev, io, kGetFirmwareVersion);
  EXPECT_EQ(io.unplugs, 1) << "the unplug knob fires once";
}

}  // namespace
