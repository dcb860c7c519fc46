/*
 * Builds firmware package bytes for tests, gives them a temporary directory to live in, and
 * captures trace text. A record's image comes from one function, used both for packing and for the
 * expected flash contents, so the two agree byte for byte. The trace capture installs itself as
 * the global sink while it lives and guards its text with a mutex, since writers may be on another
 * thread.
 */
#include "support/test_files.h"

#include <atomic>
#include <cstdio>
#include <fstream>

#include "platform/utf.h"

namespace testing_support {

std::vector<std::uint8_t> ImageBytes(const RecordSpec& record) {
  if (!record.image.empty()) return record.image;
  std::vector<std::uint8_t> image(record.length);
  for (std::uint32_t k = 0; k < record.length; ++k) image[k] = static_cast<std::uint8_t>(record.seed + k * 7);
  return image;
}

std::vector<std::uint8_t> ImageWithVersionWord(const RecordSpec& record, std::uint32_t image_base,
                                               std::uint32_t version_address, std::uint32_t word) {
  std::vector<std::uint8_t> bytes = ImageBytes(record);
  // Little-endian, byte by byte, so a word straddling an edge is clipped: at image_base - 2, only
  // its upper two bytes land, at offsets 0 and 1. The 64-bit sums keep addresses near 4 GiB from
  // wrapping.
  for (std::uint32_t k = 0; k < 4; ++k) {
    const std::uint64_t at = std::uint64_t{version_address} + k;
    if (at >= image_base && at < std::uint64_t{image_base} + bytes.size())
      bytes[at - image_base] = static_cast<std::uint8_t>(word >> (8 * k));
  }
  return bytes;
}

std::vector<std::uint8_t> PackageBytes(const std::vector<RecordSpec>& records) {
  std::vector<std::uint8_t> out;
  for (const RecordSpec& r : records) {
    firmware_Header h;
    h.version = r.version;
    h.address = r.address;
    // A given image overrides `length`, so the header matches the bytes appended after it.
    h.length = r.image.empty() ? r.length : static_cast<std::uint32_t>(r.image.size());
    h.pid = r.pid;
    std::uint8_t raw[firmware_Header::kSize];
    h.Serialize(raw);
    out.insert(out.end(), raw, raw + sizeof raw);
    const std::vector<std::uint8_t> image = ImageBytes(r);
    out.insert(out.end(), image.begin(), image.end());
  }
  return out;
}

TempDir::TempDir() {
  static std::atomic<int> counter{0};
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    path_ = base / ("varnix-test-" + std::to_string(std::rand()) + "-" + std::to_string(counter++));
    // False means the directory already exists, so another name is tried.
    if (std::filesystem::create_directory(path_)) break;
  }
}

TempDir::~TempDir() {
  // With an error code, a failed removal does not throw out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

std::wstring TempDir::Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const {
  const std::filesystem::path p = path_ / name;
  std::ofstream f(p, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return p.wstring();
}

// Nested captures must end in reverse order, or a stale sink is restored.
TraceCapture::TraceCapture() : previous_(platform::GetTraceSink()) { platform::SetTraceSink(this); }
TraceCapture::~TraceCapture() { platform::SetTraceSink(previous_); }

void TraceCapture::Write(const std::wstring& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  text_ += text;
}

std::wstring TraceCapture::Text() {
  std::lock_guard<std::mutex> lock(mutex_);
  return text_;
}

int TraceCapture::Count(const std::wstring& needle) {
  std::lock_guard<std::mutex> lock(mutex_);
  int n = 0;
  // Advancing by one counts overlapping matches: "aa" occurs twice in "aaa".
  for (std::size_t pos = text_.find(needle); pos != std::wstring::npos; pos = text_.find(needle, pos + 1)) ++n;
  return n;
}

void TraceCapture::Clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  text_.clear();
}

std::string Hex(const std::uint8_t* bytes, std::size_t n) {
  std::string s;
  // Space, two digits and the terminator.
  char buf[4];
  for (std::size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, i ? " %02X" : "%02X", bytes[i]);
    s += buf;
  }
  return s;
}

std::string Hex(const std::vector<std::uint8_t>& bytes) { return Hex(bytes.data(), bytes.size()); }

}  // namespace testing_support
