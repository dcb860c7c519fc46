// The application-mode message handler on arbitrary device reports, from
// any transfer state: the session's handler is fed 64-byte reports as the
// reading step would, with the transfer's members set from the input and a
// package file (of fuzzer bytes) open or not. The questions are answered at
// once from the input.
//
// What must hold whatever the device sends: every report the host writes is
// a well-formed message; image data goes out in order from the package,
// starting right after the chosen record's header, never past the image;
// the transfer state stays one of 0 to 3.
//
// Input: a settings block (see Settings::Read), the package file's bytes,
// then device reports of 64 bytes each (the last one zero-padded).
#include <cstring>
#include <filesystem>
#include <memory>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "tests/support/app_mode_state_access.h"
#include "tests/support/output_report_access.h"
#include "platform/language.h"
#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "protocol/update_session.h"

namespace {

constexpr std::size_t kReport = 64;
constexpr std::size_t kMaxPackage = 4096;
constexpr std::size_t kMaxReports = 64;

// Host message layout as it must appear in a report payload: length byte,
// then lead, type, body length (2), command, data length (2), data.
constexpr std::size_t kLen = 0;
constexpr std::size_t kLead = 1;
constexpr std::size_t kType = 2;
constexpr std::size_t kBodyLength = 3;
constexpr std::size_t kCommand = 5;
constexpr std::size_t kDataLength = 6;
constexpr std::size_t kData = 8;
constexpr std::size_t kFrameBytes = 4;       // lead, type, body length
constexpr std::size_t kHeaderRecord = 28;    // SET_FIRMWARE_HEADER data
constexpr std::size_t kHeaderReserved = 12;  // reserved bytes start in the record

// Takes what the host writes, checks its framing and keeps its data messages.
class CheckingUpdater final : public sim::Device {
 public:
  struct Data {
    std::vector<std::uint8_t> bytes;
  };
  struct Header {
    std::uint32_t version, address, length;
  };

  bool OnOutputReport(const sim::Report& report, sim::DeviceIo&) override {
    FUZZ_CHECK(report[0] == 0, "report id %u", report[0]);
    const std::uint8_t* p = report + 1;
    const std::size_t len = p[kLen];
    FUZZ_CHECK(len >= 1 && len <= 63, "length byte %zu", len);
    FUZZ_CHECK(p[kLead] == 0, "lead byte 0x%02x", p[kLead]);
    const std::uint8_t type = p[kType];
    const std::uint16_t body = GetLe16(p + kBodyLength);
    if (type == GET_DEVICE_INFO || type == REQUEST_RESEND) {
      FUZZ_CHECK(len == 5 && body == 1 && p[kCommand] == 0, "short packet 0x%02x of %zu bytes", type, len);
      return true;
    }
    FUZZ_CHECK(type == FIRMWARE_PACKET, "message type 0x%02x", type);
    // Every message we send fits one report: data is 32 bytes at most.
    FUZZ_CHECK(len == kFrameBytes + body, "length byte %zu for a body of %u", len, body);
    const std::uint8_t command = p[kCommand];
    if (body == 1) {
      FUZZ_CHECK(command == SET_FIRMWARE_DATA || command == SET_FIRMWARE_END || command == GET_FIRMWARE_VERSION,
                 "command %u without data", command);
      if (command == SET_FIRMWARE_DATA) data_.push_back({});
      return true;
    }
    const std::uint16_t n = GetLe16(p + kDataLength);
    FUZZ_CHECK(n >= 1 && body == n + 3, "data length %u in a body of %u", n, body);
    if (command == SET_FIRMWARE_HEADER) {
      FUZZ_CHECK(n == kHeaderRecord, "header record of %u bytes", n);
      for (std::size_t i = kHeaderReserved; i < kHeaderRecord; ++i)
        FUZZ_CHECK(p[kData + i] == 0xCC, "reserved header byte %zu is 0x%02x", i, p[kData + i]);
      headers_.push_back({GetLe32(p + kData), GetLe32(p + kData + 4), GetLe32(p + kData + 8)});
      return true;
    }
    FUZZ_CHECK(command == SET_FIRMWARE_DATA, "command %u with data", command);
    FUZZ_CHECK(n <= APP_DATA_CHUNK, "%u data bytes in one message", n);
    data_.push_back({std::vector<std::uint8_t>(p + kData, p + kData + n)});
    return true;
  }

  std::vector<Data> TakeData() { return std::exchange(data_, {}); }
  std::vector<Header> TakeHeaders() { return std::exchange(headers_, {}); }

 private:
  // Written under the clock's lock, read by the same (only) thread.
  std::vector<Data> data_;
  std::vector<Header> headers_;
};

struct Rig {
  Rig() : participant(clock), bus(clock), package("appmode") {
    platform::SetUiLanguageOverride([] { return platform::kLangEnUS; });
    platform::SetTraceSink(&trace);
    device = std::make_shared<CheckingUpdater>();
    bus.Plug(device, kMakerVendorId, kUpdaterProductId);
    session = std::make_unique<UpdateSession>(bus, clock, answers);
    session->Examine();  // connect-time probe of a silent device
    missing = package.WidePath() + L".missing";
  }

  sim::VirtualClock clock;
  platform::ClockParticipant participant;
  sim::EmulatedBus bus;
  fuzz::InlineObserver answers;
  fuzz::DiscardTrace trace;
  fuzz::ScratchFile package;
  std::wstring missing;
  std::shared_ptr<CheckingUpdater> device;
  std::unique_ptr<UpdateSession> session;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Rig rig;
  UpdateSession& session = *rig.session;
  fuzz::Input in(data, size);

  // --- Settings ---
  const int state = in.Byte() & 3;
  const std::uint8_t flags = in.Byte();
  const std::uint32_t image_length = in.U32();
  const std::uint32_t read_pos = in.U32();
  const std::int32_t offset_pos = static_cast<std::int32_t>(in.U32());
  const std::uint32_t device_pid = (flags & 0x40) ? 0x6007 : in.U32();
  const std::uint32_t open_at = in.U16();
  const std::size_t package_size = in.U16() % (kMaxPackage + 1);
  const std::vector<std::uint8_t> package = in.Bytes(package_size);
  rig.package.Write(package);

  OutputReportAccess::SetBootMode(session.m_hid, 0);
  AppModeUpdate& app = session.App();
  session.State().SetIdle(false);
  session.State().SetDeviceVersion(in.U32());
  app.CarryProduct(device_pid);
  AppModeStateAccess::Prime(app, state, 0, (flags & 2) != 0);

  // The record the selection would have handed over, the image being the
  // package's bytes from the record's image on (those there are, when the
  // file is the package), and the transfer part-way through it.
  SelectedFirmware record;
  record.header.length = image_length;
  record.offset = offset_pos;
  const std::int64_t image_at = static_cast<std::int64_t>(offset_pos) + 28;
  if ((flags & 1) && image_at >= 0 && image_at < static_cast<std::int64_t>(package.size()))
    record.image.assign(package.begin() + image_at,
                        package.begin() + std::min<std::int64_t>(static_cast<std::int64_t>(package.size()),
                                                                 image_at + image_length));
  app.Transfer().Take(std::move(record));
  app.Transfer().SetSent(read_pos);
  // Where the image stream stands, in package bytes, when its next chunk is
  // read, if known.
  std::optional<std::int64_t> stream_at;
  if (flags & 4) {
    app.Transfer().OpenStream();
    app.Transfer().SeekStream(open_at);
    stream_at = image_at + open_at;
  }

  // The package question: cancelled, the package, or a file that is not
  // there; then up to three answers to the boxes.
  std::optional<std::wstring> file_answer;
  switch ((flags >> 3) & 3) {
    case 1:
    case 3:
      file_answer = rig.package.WidePath();
      break;
    case 2:
      file_answer = rig.missing;
      break;
    default:
      break;
  }
  std::deque<platform::MsgBoxResult> boxes;
  for (int i = 0; i < 3; ++i)
    boxes.push_back((flags & (0x80 >> i)) && i > 0 ? platform::MsgBoxResult::kCancel : platform::MsgBoxResult::kOk);
  rig.answers.Script(std::move(boxes), file_answer);
  rig.bus.ClearWireLog();
  rig.device->TakeData();
  rig.device->TakeHeaders();

  // --- Reports ---
  for (std::size_t k = 0; k < kMaxReports && in.Remaining() > 0; ++k) {
    const std::vector<std::uint8_t> report = in.PaddedBytes(kReport);
    std::uint8_t received[kReport];
    std::memcpy(received, report.data(), kReport);
    const int before = session.App().TransferState();
    const std::uint32_t left = session.Personality().Transfer().ImageLength() > session.Personality().Transfer().Sent() ? session.Personality().Transfer().ImageLength() - session.Personality().Transfer().Sent() : 0;

    session.App().OnDeviceMessage(received + 1, received[0]);

    const int after = session.App().TransferState();
    FUZZ_CHECK(after >= 0 && after <= 3, "transfer state %d", after);
    if (!rig.device->TakeHeaders().empty()) {
      // A start command goes out only for a record that can be sent.
      FUZZ_CHECK(session.Personality().Transfer().ImageLength() != 0, "start command for an empty image");
      FUZZ_CHECK(static_cast<std::int64_t>(session.Personality().Transfer().RecordOffset()) + 28 + session.Personality().Transfer().ImageLength() <=
                     static_cast<std::int64_t>(package.size()),
                 "start command for an image of %u bytes at %d in a %zu-byte package", session.Personality().Transfer().ImageLength(),
                 session.Personality().Transfer().RecordOffset(), package.size());
    }
    if (before == 1 && after == 2) stream_at = static_cast<std::int64_t>(session.Personality().Transfer().RecordOffset()) + 28;
    for (const CheckingUpdater::Data& d : rig.device->TakeData()) {
      FUZZ_CHECK(d.bytes.size() <= left, "%zu data bytes with %u of the image left", d.bytes.size(), left);
      if (d.bytes.empty()) continue;
      FUZZ_CHECK(stream_at.has_value(), "data sent with no package stream known");
      FUZZ_CHECK(*stream_at >= 0 && *stream_at + static_cast<std::int64_t>(d.bytes.size()) <=
                                         static_cast<std::int64_t>(package.size()),
                 "data from outside the package (at %lld)", static_cast<long long>(*stream_at));
      FUZZ_CHECK(std::memcmp(d.bytes.data(), package.data() + *stream_at, d.bytes.size()) == 0,
                 "data differs from the package at %lld", static_cast<long long>(*stream_at));
      *stream_at += static_cast<std::int64_t>(d.bytes.size());
    }
  }
  return 0;
}
