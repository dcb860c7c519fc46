// The firmware package (*.dat): records of a 28-byte header and an image,
// one after another, with no file header, padding or checksum.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/mapped_file.h"
#include "protocol/bytes.h"

// Field offsets of the 28-byte record header; all fields little-endian.
struct firmware_Header {
  static constexpr std::size_t kSize = 28;
  static constexpr std::size_t kVersionOffset = 0;
  static constexpr std::size_t kAddressOffset = 4;
  static constexpr std::size_t kLengthOffset = 8;
  static constexpr std::size_t kPidOffset = 12;
  static constexpr std::size_t kReservedOffset = 16;

  std::uint32_t version = 0;  // low 16 bits: version x 100; high 16 bits: beta number
  std::uint32_t address = 0;
  std::uint32_t length = 0;
  std::uint32_t pid = 0;
  std::uint8_t reserved[12] = {};

  static firmware_Header Parse(const std::uint8_t* bytes);
  void Serialize(std::uint8_t* out) const;
};

// Product ids whose record is looked up by pid and whose boot loader uses the
// other memory layout, a CRC on writes and a slower erase.
constexpr std::uint32_t ALT_LAYOUT_PIDS[] = {0x3010, 0x3011, 0x6006, 0x6007};
int IsAltLayoutPid(std::uint32_t pid);

// Byte offset of the first record whose pid equals `pid`; -1 when the file
// cannot be opened or holds no such record. The file is mapped, and only the
// 28 header bytes of each record are touched: the cost grows with the number
// of records, not with the size of their images.
std::int32_t Get_OffsetForUpdatefile(const std::wstring& path, std::uint32_t pid);
// The same walk over a package already mapped.
std::int32_t FindRecordOffset(const platform::MappedFile& package, std::uint32_t pid);
// The same, where the caller's own walk already found the record at `known`
// (-1: not known): taken from there when the header there is for `pid`,
// else looked up by walking.
std::int32_t FindRecordOffset(const platform::MappedFile& package, std::uint32_t pid, std::int64_t known);

// Version word as the program shows it: "1.37", "1.40 beta2".
std::wstring VersionText(std::uint32_t version_word);

// --- Checking a package before anything is sent ---

// A record chosen, confirmed and read: what the update writes.
struct SelectedFirmware {
  std::wstring path;
  std::int32_t offset = 0;  // the record header's offset in the package
  firmware_Header header;
  std::vector<std::uint8_t> image;
};

struct PackageRecord {
  std::int64_t offset = 0;
  firmware_Header header;
};

struct PackageProblem {
  bool ok = true;
  std::wstring message;  // names the record and the bad value
};

// Offsets are signed 32-bit: a larger file is no package.
constexpr std::int64_t kMaxPackageSize = 0x7FFFFFFF;

// Every record of a package, from its bytes (a pure function, for the
// fuzzer and the checks). Stops at the first record that does not fit;
// `problem` then says why.
std::vector<PackageRecord> ParsePackage(const std::vector<std::uint8_t>& bytes, PackageProblem* problem);

// The same check over a package file opened with MappedFile: only the
// record headers are read and the pages walked past are given back, so a
// package of large images costs its headers. `each` sees every record in
// order, the one that does not fit included, and ends the walk by returning
// false. The problem found, if any.
PackageProblem WalkPackage(const platform::MappedFile& package,
                           const std::function<bool(const PackageRecord&)>& each);

// The record header at `offset`; false when fewer than 28 bytes lie there.
bool ReadHeaderAt(const platform::MappedFile& package, std::int64_t offset, firmware_Header* header);

// The record at `offset` of a file of `file_size` bytes can be flashed: its
// image is not empty and lies wholly inside the file.
PackageProblem CheckRecord(std::int64_t file_size, std::int64_t offset, const firmware_Header& header);

// Reads the image of the record at `offset` into `image`, in one read, after
// checking the record against the package's size. The flash then streams
// from memory: the file is not read again, so a package changed on disk
// after this point cannot reach the device half old, half new.
PackageProblem ReadRecordImage(const platform::MappedFile& package, std::int64_t offset,
                               const firmware_Header& header, std::vector<std::uint8_t>* image);
// The same, from the file at `path`.
PackageProblem ReadRecordImage(const std::wstring& path, std::int64_t offset, const firmware_Header& header,
                               std::vector<std::uint8_t>* image);

// Why a package is refused when a read of it found it cut short since it
// was opened, and when it no longer holds the record that was confirmed.
inline constexpr const wchar_t* kPackageCutWhileRead = L"the package was cut short while it was read";
inline constexpr const wchar_t* kPackageChangedAfterConfirmation = L"the package changed after it was confirmed";

// Whether the file at `path` still holds, at `offset`, the record `header`
// with the image `image` (as read before the user confirmed it); else the
// problem, kPackageChangedAfterConfirmation (replaced, cut short, removed).
PackageProblem RecordStillHolds(const std::wstring& path, std::int64_t offset, const firmware_Header& header,
                                const std::vector<std::uint8_t>& image);

// Sequential reads over an image held in memory, with the open/close shape
// of the stream the transfer used to read the package through.
class ImageStream {
 public:
  // Starts at the image's first byte; the image must outlive the stream.
  void open(const std::vector<std::uint8_t>& image) {
    image_ = &image;
    pos_ = 0;
  }
  void close() { image_ = nullptr; }
  bool is_open() const { return image_ != nullptr; }
  void seek(std::size_t pos) { pos_ = pos; }
  std::size_t tell() const { return pos_; }
  // Copies up to `n` bytes from the current position; the count copied.
  std::size_t read(std::uint8_t* out, std::size_t n);

 private:
  const std::vector<std::uint8_t>* image_ = nullptr;
  std::size_t pos_ = 0;
};

// Reads a whole file; false when it cannot be opened or read.
bool ReadWholeFile(const std::wstring& path, std::vector<std::uint8_t>* out);
// Size of a file in bytes; -1 when it cannot be opened.
std::int64_t FileSize(const std::wstring& path);
