/*
 * Passes HID traffic through to an inner bus and writes it down as lines of text. TryOpen asks the
 * inner bus, gets the interface's number from Number and wraps the result in a Handle, whose reads
 * and writes are then logged through Record into WireLogFile. Number and Failed share the
 * interfaces_ map, which decides when a GONE or BACK line is due. The map and the file have
 * separate mutexes; WireLogFile takes its own for each line.
 */
#include "platform/recording_bus.h"

#include <cinttypes>

namespace platform {

std::string FormatWireLine(WireDirection direction, Micros time, const std::uint8_t* bytes,
                           std::size_t count) {
  // Integer arithmetic keeps microseconds exact however long the run.
  char head[64];
  // 12005 microseconds split into 12 and 5 and print as 12.005; without the zero padding they
  // would read as 12.5.
  std::snprintf(head, sizeof head, "%7" PRIu64 ".%03" PRIu64 " ms  %s ",
                static_cast<std::uint64_t>(time / 1000), static_cast<std::uint64_t>(time % 1000),
                direction == WireDirection::kOut ? "OUT" : "IN ");
  std::string line(head);
  static const char kHex[] = "0123456789abcdef";
  line.reserve(line.size() + count * 3 + 1);
  for (std::size_t i = 0; i < count; ++i) {
    line += ' ';
    line += kHex[bytes[i] >> 4];
    line += kHex[bytes[i] & 0x0F];
  }
  line += '\n';
  return line;
}

bool WireLogFile::Open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "w");
  std::lock_guard<std::mutex> lock(mutex_);
  // Replacing the pointer closes a file that was open before, even when the new one could not be
  // created; appends then do nothing.
  file_.reset(f);
  failed_ = false;
  return f != nullptr;
}

void WireLogFile::Adopt(std::FILE* file) {
  std::lock_guard<std::mutex> lock(mutex_);
  file_.reset(file);
  failed_ = false;
}

bool WireLogFile::Close() {
  std::lock_guard<std::mutex> lock(mutex_);
  // With no file left, a second Close repeats the earlier result, since only Open and Adopt clear
  // failed_.
  if (!file_) return !failed_;
  if (std::fflush(file_.get()) != 0 || std::ferror(file_.get())) failed_ = true;
  // Released first so that the deleter does not close the file again; closing it here also lets
  // the result of fclose count, which the deleter drops.
  if (std::fclose(file_.release()) != 0) failed_ = true;
  return !failed_;
}

bool WireLogFile::IsOpen() {
  std::lock_guard<std::mutex> lock(mutex_);
  return file_ != nullptr;
}

void WireLogFile::Append(WireDirection direction, Micros time, const std::uint8_t* bytes,
                         std::size_t count) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Formatting is most of a report's cost; skip it when nothing is written.
  if (!file_) return;
  const std::string line = FormatWireLine(direction, time, bytes, count);
  // The flush belongs to the test because buffered bytes may meet a full disk only there. One
  // failure marks the whole log, though later lines are still tried.
  if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() || std::fflush(file_.get()) != 0)
    failed_ = true;
}

void WireLogFile::AppendText(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!file_) return;
  if (std::fwrite(line.data(), 1, line.size(), file_.get()) != line.size() || std::fflush(file_.get()) != 0)
    failed_ = true;
}

namespace {

// A path or serial on one line: bytes outside printable ASCII, and '%',
// as %XX (UTF-8 for wide characters).
std::string Escaped(const std::wstring& text) {
  // The text becomes UTF-8 first and is escaped byte by byte after that: U+00E9 turns into C3 A9
  // and then into %c3%a9.
  std::string utf8;
  for (wchar_t c : text) {
    const std::uint32_t u = static_cast<std::uint32_t>(c);
    if (u < 0x80) {
      utf8 += static_cast<char>(u);
    } else if (u < 0x800) {
      utf8 += static_cast<char>(0xC0 | (u >> 6));
      utf8 += static_cast<char>(0x80 | (u & 0x3F));
    } else {
      utf8 += static_cast<char>(0xE0 | ((u >> 12) & 0x0F));
      utf8 += static_cast<char>(0x80 | ((u >> 6) & 0x3F));
      utf8 += static_cast<char>(0x80 | (u & 0x3F));
    }
  }
  std::string out;
  static const char kHex[] = "0123456789abcdef";
  for (unsigned char c : utf8) {
    // The space is escaped too, as %20, so that a serial or path stays one field of the interface
    // line. A literal '%' becomes %25 and cannot be taken for an escape.
    if (c > 0x20 && c < 0x7F && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0F];
    }
  }
  return out;
}

}  // namespace

// Wraps one opened interface. The number is fixed when it is opened and marks its report lines;
// the path is kept because Failed looks the interface up by it.
class RecordingBus::Handle final : public HidHandle {
 public:
  Handle(RecordingBus& bus, std::unique_ptr<HidHandle> inner, std::wstring path, int number)
      : bus_(bus), inner_(std::move(inner)), path_(std::move(path)), number_(number) {}

  bool GetAttributes(HidAttributes* out) override { return inner_->GetAttributes(out); }

  bool Write(const std::uint8_t (&report)[kReportSize]) override {
    const bool taken = inner_->Write(report);
    // Recorded after the inner write, since only its result tells OUT from REFUSED. The time on
    // the line is therefore taken once the write has returned.
    bus_.Record(taken ? Event::kOut : Event::kRefused, number_, report);
    return taken;
  }

  std::uint32_t Read(std::uint8_t (&report)[kReportSize], std::uint32_t timeout_ms) override {
    const std::uint32_t result = inner_->Read(report, timeout_ms);
    // Only a delivered report or a failed read can leave a line; other results go back to the
    // caller unrecorded.
    if (result == kReadOk) bus_.Record(Event::kIn, number_, report);
    else if (result == kReadFailed) bus_.Failed(path_);
    return result;
  }

  bool Gone() const override { return inner_->Gone(); }

 private:
  RecordingBus& bus_;
  std::unique_ptr<HidHandle> inner_;
  const std::wstring path_;
  const int number_;
};

RecordingBus::RecordingBus(HidBus& inner, Clock& clock, std::string program_version, std::uint16_t maker_vendor_id)
    : inner_(inner),
      clock_(clock),
      start_(clock.Now()),
      program_version_(std::move(program_version)),
      maker_vendor_id_(maker_vendor_id) {}

bool RecordingBus::OpenFile(const std::string& path) {
  if (!file_.Open(path)) return false;
  WriteHead();
  return true;
}

void RecordingBus::AdoptFile(std::FILE* file) {
  file_.Adopt(file);
  WriteHead();
}

void RecordingBus::WriteHead() {
  char vid[8];
  std::snprintf(vid, sizeof vid, "0x%04x", maker_vendor_id_);
  file_.AppendText("varnix-update recording " + std::to_string(kRecordingFormat) + "\nprogram varnix-update " +
                   program_version_ + "\nmaker-vendor-id " + vid + "\n");
  // Interfaces known before the file started are named again in it.
  std::lock_guard<std::mutex> lock(mutex_);
  // Clearing the map also restarts the numbering at 1 and forgets which interfaces were gone.
  interfaces_.clear();
}

void RecordingBus::EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) {
  inner_.EnumerateInterfaces(visit);
}

std::unique_ptr<HidHandle> RecordingBus::Open(const std::wstring& path, OpenMode mode) {
  return TryOpen(path, mode, nullptr);
}

std::unique_ptr<HidHandle> RecordingBus::TryOpen(const std::wstring& path, OpenMode mode, OpenStatus* status) {
  // Kept in a local because the caller may pass no status, while the reason is needed here: only
  // kFailed counts as the interface going away.
  OpenStatus why = OpenStatus::kFailed;
  std::unique_ptr<HidHandle> inner = inner_.TryOpen(path, mode, &why);
  if (status) *status = why;
  if (!inner) {
    if (why == OpenStatus::kFailed) Failed(path);
    return nullptr;
  }
  // Has to come before the handle is moved into the wrapper, as Number may read the ids from it.
  const int number = Number(path, *inner);
  return std::make_unique<Handle>(*this, std::move(inner), path, number);
}

std::unique_ptr<NotificationRegistration> RecordingBus::RegisterNotifications(NotifyTarget* target) {
  return inner_.RegisterNotifications(target);
}

// Finds or assigns the number under the lock, but writes to the file only after releasing it.
// Record and AppendText then run without mutex_ held.
int RecordingBus::Number(const std::wstring& path, HidHandle& handle) {
  std::string line;
  int number;
  bool back = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = interfaces_.find(path);
    if (it != interfaces_.end()) {
      // The mark is read and cleared in one step under the lock, so that one GONE is answered by
      // one BACK. Opening an interface again that was not gone writes nothing.
      back = it->second.gone;
      it->second.gone = false;
      number = it->second.number;
    } else {
      // Entries are never removed singly, so the map's size plus one is a free number: with two
      // interfaces known, the next becomes #3.
      number = static_cast<int>(interfaces_.size()) + 1;
      interfaces_[path] = Known{number, false};
      HidAttributes ids;
      char text[64];
      if (handle.GetAttributes(&ids))
        std::snprintf(text, sizeof text, "interface #%d %04x:%04x", number, ids.vendor_id, ids.product_id);
      else
        std::snprintf(text, sizeof text, "interface #%d ????:????", number);
      line = text;
      HidInterfaceDetails details;
      if (inner_.Describe(path, &details) && !details.serial.empty()) line += " serial " + Escaped(details.serial);
      line += " path " + Escaped(path) + "\n";
    }
  }
  if (!line.empty()) file_.AppendText(line);
  if (back) Record(Event::kBack, number, nullptr);
  return number;
}

void RecordingBus::Failed(const std::wstring& path) {
  int number;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = interfaces_.find(path);
    // Repeated failures give a single GONE line until the interface opens again. A path that was
    // never opened has no number in the file and is passed over.
    if (it == interfaces_.end() || it->second.gone) return;
    it->second.gone = true;
    number = it->second.number;
  }
  Record(Event::kGone, number, nullptr);
}

// For a report, bytes must point to kReportSize bytes; GONE and BACK pass null and end after the
// number.
void RecordingBus::Record(Event event, int number, const std::uint8_t* bytes) {
  const Micros time = clock_.Now() - start_;
  // Indexed by the value of Event, so the words must stay in the order of that enum.
  static const char* const kWords[] = {"OUT", "IN ", "REFUSED", "GONE", "BACK"};
  char head[80];
  std::snprintf(head, sizeof head, "%7" PRIu64 ".%03" PRIu64 " ms  %s #%d", static_cast<std::uint64_t>(time / 1000),
                static_cast<std::uint64_t>(time % 1000), kWords[static_cast<int>(event)], number);
  std::string line(head);
  if (bytes) {
    static const char kHex[] = "0123456789abcdef";
    line += ' ';
    for (std::size_t i = 0; i < kReportSize; ++i) {
      line += ' ';
      line += kHex[bytes[i] >> 4];
      line += kHex[bytes[i] & 0x0F];
    }
  }
  line += '\n';
  file_.AppendText(line);
}

}  // namespace platform
