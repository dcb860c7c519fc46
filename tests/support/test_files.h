// Small helpers for tests: package bytes, temporary files, captured trace.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "firmware/package.h"
#include "platform/trace.h"

namespace testing_support {

// One package record: header fields and an image of `length` bytes whose
// byte k is (seed + k * 7) & 0xFF, unless `image` is given.
struct RecordSpec {
  std::uint32_t pid = 0;
  std::uint32_t version = 140;
  std::uint32_t address = 0x08014000;
  std::uint32_t length = 0;
  std::uint8_t seed = 1;
  std::vector<std::uint8_t> image;
};

std::vector<std::uint8_t> ImageBytes(const RecordSpec& record);
// The record's image as a boot loader's flash holds it from `image_base`
// after a good update: the version word `word` over the bytes it covers
// where the layout keeps it (wholly or partly) inside the image. Pass 0xFF
// bytes for what the image chunks carry there before the word is written.
std::vector<std::uint8_t> ImageWithVersionWord(const RecordSpec& record, std::uint32_t image_base,
                                               std::uint32_t version_address, std::uint32_t word);
std::vector<std::uint8_t> PackageBytes(const std::vector<RecordSpec>& records);

// A directory removed with its contents when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }
  // Writes `bytes` to name inside the directory; returns the full path.
  std::wstring Write(const std::string& name, const std::vector<std::uint8_t>& bytes) const;

 private:
  std::filesystem::path path_;
};

// Collects trace text for the life of the object.
class TraceCapture : public platform::TraceSink {
 public:
  TraceCapture();
  ~TraceCapture() override;
  void Write(const std::wstring& text) override;
  std::wstring Text();
  // Number of times `needle` occurs in the trace.
  int Count(const std::wstring& needle);
  void Clear();

 private:
  std::mutex mutex_;
  std::wstring text_;
  platform::TraceSink* previous_;
};

std::string Hex(const std::uint8_t* bytes, std::size_t n);
std::string Hex(const std::vector<std::uint8_t>& bytes);

}  // namespace testing_support
