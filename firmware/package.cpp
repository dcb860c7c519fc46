#include "firmware/package.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>

#include "platform/mapped_file.h"
#include "platform/native_path.h"
#include "platform/trace.h"

firmware_Header firmware_Header::Parse(const std::uint8_t* bytes) {
  firmware_Header h;
  h.version = GetLe32(bytes + kVersionOffset);
  h.address = GetLe32(bytes + kAddressOffset);
  h.length = GetLe32(bytes + kLengthOffset);
  h.pid = GetLe32(bytes + kPidOffset);
  std::memcpy(h.reserved, bytes + kReservedOffset, sizeof h.reserved);
  return h;
}

void firmware_Header::Serialize(std::uint8_t* out) const {
  PutLe32(out + kVersionOffset, version);
  PutLe32(out + kAddressOffset, address);
  PutLe32(out + kLengthOffset, length);
  PutLe32(out + kPidOffset, pid);
  std::memcpy(out + kReservedOffset, reserved, sizeof reserved);
}

int IsAltLayoutPid(std::uint32_t pid) {
  for (std::uint32_t alt : ALT_LAYOUT_PIDS)
    if (pid == alt) return 1;
  return 0;
}

namespace {

// Offsets are signed 32-bit: a package is smaller than 2 GiB. Larger files
// are searched only within their first 2 GiB.
// Pages walked past are given back every so often, so a package of large
// images costs a few pages at a time, not its size.
constexpr std::int64_t kReleaseEvery = 1 << 20;
// Records of a package are mostly of one size, so the next headers are
// likely one stride apart: asking for them early lets their cache and TLB
// misses overlap instead of costing one after another (each header of a
// package of 4 KiB images lies on a page of its own). A wrong guess costs a
// wasted prefetch; a prefetch never faults or reads past the file.
constexpr int kPrefetchRecords = 8;

void PrefetchAhead(const std::uint8_t* bytes, std::int64_t offset, std::int64_t stride, std::int64_t end) {
#if defined(__GNUC__) || defined(__clang__)
  for (int k = 1; k <= kPrefetchRecords; ++k) {
    const std::int64_t at = offset + k * stride;
    if (at > end - static_cast<std::int64_t>(firmware_Header::kSize)) break;
    __builtin_prefetch(bytes + at + firmware_Header::kLengthOffset);
  }
#else
  (void)bytes, (void)offset, (void)stride, (void)end;
#endif
}

std::int32_t WalkHeaders(const platform::MappedFile& file, std::uint32_t pid) {
  // Only for the prefetch: the headers are read through ReadAt, where a
  // page cut off the file meanwhile fails the read instead of the process.
  const std::uint8_t* bytes = file.Data();  // null: read by position
  const std::int64_t size = file.Size();
  std::int64_t released = 0;
  const std::int64_t file_len = size > INT32_MAX ? INT32_MAX : size;
  TRACE_DLG(L"file_len %d\r\n", static_cast<int>(file_len));
  std::int64_t offset = 0;
  while (offset < file_len) {
    if (file_len - offset < static_cast<std::int64_t>(firmware_Header::kSize)) break;
    std::uint8_t raw[firmware_Header::kSize];
    if (!file.ReadAt(offset, raw, sizeof raw)) break;
    const std::uint32_t record_pid = GetLe32(raw + firmware_Header::kPidOffset);
    TRACE_DLG(L"firmware_Header.pid 0x%x find pid: 0x%x\r\n", record_pid, pid);
    if (record_pid == pid) {
      TRACE_DLG(L"find pid 0x%x offset_pos %d ok\r\n", pid, static_cast<int>(offset));
      return static_cast<std::int32_t>(offset);
    }
    // 64-bit sum: a huge length ends the search instead of wrapping.
    const std::int64_t stride =
        static_cast<std::int64_t>(firmware_Header::kSize) + GetLe32(raw + firmware_Header::kLengthOffset);
    if (bytes) PrefetchAhead(bytes, offset, stride, file_len);
    offset += stride;
    if (offset >= file_len) break;
    if (offset - released >= kReleaseEvery) {
      file.Release(offset);
      released = offset;
    }
    TRACE_DLG(L"offset_pos %d\r\n", static_cast<int>(offset));
  }
  return -1;
}

}  // namespace

std::int32_t Get_OffsetForUpdatefile(const std::wstring& path, std::uint32_t pid) {
  platform::MappedFile file;
  const bool opened = file.Open(path);
  TRACE_DLG(L"Get_OffsetForUpdatefile open the [%ls] file\r\n", path.c_str());
  if (!opened) return -1;
  return WalkHeaders(file, pid);
}

std::int32_t FindRecordOffset(const platform::MappedFile& package, std::uint32_t pid) {
  return WalkHeaders(package, pid);
}

namespace {
// A directory "opens" as a stream of unknown length and a FIFO blocks the
// open: only a regular file is a package.
bool IsRegularFile(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}
}  // namespace

PackageProblem ReadRecordImage(const platform::MappedFile& package, std::int64_t offset,
                               const firmware_Header& header, std::vector<std::uint8_t>* image) {
  image->clear();
  PackageProblem p;
  if (!package.IsOpen()) {
    p.ok = false;
    p.message = L"the package file cannot be opened";
    return p;
  }
  p = CheckRecord(package.Size(), offset, header);
  if (!p.ok) return p;
  // A record may claim up to 4 GiB: a failed allocation is a refusal, not an abort.
  try {
    image->resize(header.length);
  } catch (const std::bad_alloc&) {
    p.ok = false;
    p.message = platform::Format(L"not enough memory for the image of %u bytes", header.length);
    return p;
  }
  if (!package.ReadAt(offset + static_cast<std::int64_t>(firmware_Header::kSize), image->data(), header.length)) {
    image->clear();
    p.ok = false;
    p.message = package.Vanished() ? std::wstring(kPackageCutWhileRead) : L"the package's image cannot be read";
  }
  return p;
}

PackageProblem ReadRecordImage(const std::wstring& path, std::int64_t offset, const firmware_Header& header,
                               std::vector<std::uint8_t>* image) {
  platform::MappedFile package;
  package.Open(path);
  return ReadRecordImage(package, offset, header, image);
}

PackageProblem RecordStillHolds(const std::wstring& path, std::int64_t offset, const firmware_Header& header,
                                const std::vector<std::uint8_t>& image) {
  PackageProblem p;
  p.ok = false;
  p.message = kPackageChangedAfterConfirmation;
  platform::MappedFile package;
  if (!package.Open(path) || header.length != image.size() ||
      package.Size() < offset + static_cast<std::int64_t>(firmware_Header::kSize) + header.length)
    return p;
  std::uint8_t expected[firmware_Header::kSize];
  std::uint8_t now[firmware_Header::kSize];
  header.Serialize(expected);
  if (!package.ReadAt(offset, now, sizeof now) || std::memcmp(expected, now, sizeof now) != 0) return p;
  std::vector<std::uint8_t> piece(std::min<std::size_t>(image.size(), 1u << 16));
  const std::int64_t start = offset + static_cast<std::int64_t>(firmware_Header::kSize);
  for (std::size_t at = 0; at < image.size(); at += piece.size()) {
    const std::size_t n = std::min(piece.size(), image.size() - at);
    if (!package.ReadAt(start + static_cast<std::int64_t>(at), piece.data(), n) ||
        std::memcmp(piece.data(), image.data() + at, n) != 0)
      return p;
  }
  p.ok = true;
  p.message.clear();
  return p;
}

std::size_t ImageStream::read(std::uint8_t* out, std::size_t n) {
  if (!image_ || pos_ >= image_->size()) return 0;
  const std::size_t got = std::min(n, image_->size() - pos_);
  std::memcpy(out, image_->data() + pos_, got);
  pos_ += got;
  return got;
}

std::wstring VersionText(std::uint32_t version_word) {
  const unsigned low = version_word & 0xFFFF;
  const unsigned high = version_word >> 16;
  if (high) return platform::Format(L"%.02f beta%d", low / 100.0, static_cast<int>(high));
  return platform::Format(L"%.02f", low / 100.0);
}

namespace {
// `who` names the record: "record at offset 36" or "record 1 at offset 36".
PackageProblem CheckRecordNamed(const std::wstring& who, std::int64_t file_size, std::int64_t offset,
                                const firmware_Header& header) {
  PackageProblem p;
  if (header.length == 0) {
    p.ok = false;
    p.message = platform::Format(L"%ls (pid 0x%x): image length is 0", who.c_str(), header.pid);
    return p;
  }
  const std::int64_t image_end = offset + static_cast<std::int64_t>(firmware_Header::kSize) + header.length;
  if (image_end > file_size) {
    p.ok = false;
    p.message = platform::Format(
        L"%ls (pid 0x%x): image of %u bytes runs past the end of the file (%lld bytes) by %lld bytes", who.c_str(),
        header.pid, header.length, static_cast<long long>(file_size), static_cast<long long>(image_end - file_size));
  }
  return p;
}
}  // namespace

PackageProblem CheckRecord(std::int64_t file_size, std::int64_t offset, const firmware_Header& header) {
  return CheckRecordNamed(platform::Format(L"record at offset %lld", static_cast<long long>(offset)), file_size,
                          offset, header);
}

namespace {
// The check of every record, over any source of header bytes: `read(offset,
// raw)` fills the 28 bytes at `offset`, false on a read error.
template <typename ReadHeader, typename Each>
PackageProblem WalkRecords(std::int64_t size, ReadHeader read, Each each) {
  PackageProblem problem;
  if (size == 0) {
    problem.ok = false;
    problem.message = L"the package is empty";
    return problem;
  }
  // Offsets are signed 32-bit: nothing larger is a package, and its length
  // alone says so without reading it.
  if (size > kMaxPackageSize) {
    problem.ok = false;
    problem.message = platform::Format(L"the file is %lld bytes, larger than a package can be (%lld bytes)",
                                       static_cast<long long>(size), static_cast<long long>(kMaxPackageSize));
    return problem;
  }
  std::int64_t offset = 0;
  std::size_t index = 0;
  while (offset < size) {
    if (size - offset < static_cast<std::int64_t>(firmware_Header::kSize)) {
      problem.ok = false;
      problem.message = platform::Format(L"record %zu at offset %lld: header cut short (%lld of 28 bytes)", index,
                                         static_cast<long long>(offset), static_cast<long long>(size - offset));
      break;
    }
    std::uint8_t raw[firmware_Header::kSize];
    if (!read(offset, raw)) {
      problem.ok = false;
      problem.message =
          platform::Format(L"record %zu at offset %lld: the header cannot be read", index, static_cast<long long>(offset));
      break;
    }
    PackageRecord rec;
    rec.offset = offset;
    rec.header = firmware_Header::Parse(raw);
    const PackageProblem check = CheckRecordNamed(
        platform::Format(L"record %zu at offset %lld", index, static_cast<long long>(offset)), size, offset,
        rec.header);
    if (!each(rec)) break;
    ++index;
    if (!check.ok) {
      problem = check;
      break;
    }
    offset += static_cast<std::int64_t>(firmware_Header::kSize) + rec.header.length;
  }
  return problem;
}
}  // namespace

std::vector<PackageRecord> ParsePackage(const std::vector<std::uint8_t>& bytes, PackageProblem* problem) {
  std::vector<PackageRecord> records;
  const PackageProblem found = WalkRecords(
      static_cast<std::int64_t>(bytes.size()),
      [&](std::int64_t offset, std::uint8_t* raw) {
        std::memcpy(raw, bytes.data() + offset, firmware_Header::kSize);
        return true;
      },
      [&](const PackageRecord& r) {
        records.push_back(r);
        return true;
      });
  if (problem) *problem = found;
  return records;
}

PackageProblem WalkPackage(const platform::MappedFile& package, const std::function<bool(const PackageRecord&)>& each) {
  std::int64_t released = 0;
  PackageProblem problem = WalkRecords(
      package.Size(),
      [&](std::int64_t offset, std::uint8_t* raw) {
        // Pages walked past are given back, as in the lookup.
        if (offset - released >= kReleaseEvery) {
          package.Release(offset);
          released = offset;
        }
        return package.ReadAt(offset, raw, firmware_Header::kSize);
      },
      each);
  if (!problem.ok && package.Vanished()) problem.message = kPackageCutWhileRead;
  return problem;
}

bool ReadHeaderAt(const platform::MappedFile& package, std::int64_t offset, firmware_Header* out) {
  std::uint8_t raw[firmware_Header::kSize];
  if (!package.ReadAt(offset, raw, sizeof raw)) return false;
  *out = firmware_Header::Parse(raw);
  return true;
}

bool ReadWholeFile(const std::wstring& path, std::vector<std::uint8_t>* out) {
  if (!IsRegularFile(platform::NativePath(path))) return false;
  std::ifstream file(platform::NativePath(path), std::ios::binary);
  if (!file) return false;
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  if (end < 0) return false;
  file.seekg(0, std::ios::beg);
  out->resize(static_cast<std::size_t>(end));
  if (end > 0) file.read(reinterpret_cast<char*>(out->data()), end);
  return file.gcount() == end || end == 0;
}

std::int64_t FileSize(const std::wstring& path) {
  if (!IsRegularFile(platform::NativePath(path))) return -1;
  std::ifstream file(platform::NativePath(path), std::ios::binary);
  if (!file) return -1;
  file.seekg(0, std::ios::end);
  const std::streamoff end = file.tellg();
  return end < 0 ? -1 : static_cast<std::int64_t>(end);
}

std::int32_t FindRecordOffset(const platform::MappedFile& package, std::uint32_t pid, std::int64_t known) {
  firmware_Header header;
  if (known >= 0 && known <= INT32_MAX && ReadHeaderAt(package, known, &header) && header.pid == pid) {
    TRACE_DLG(L"find pid 0x%x offset_pos %d ok\r\n", pid, static_cast<int>(known));
    return static_cast<std::int32_t>(known);
  }
  return FindRecordOffset(package, pid);
}
