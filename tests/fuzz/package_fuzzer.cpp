// The package reader on arbitrary bytes: the pure parser, the record check,
// the header codec, and the record lookup on a file holding the bytes,
// which must agree with a plain walk over the record headers.
#include <cstring>
#include <string>
#include <vector>

#include "firmware/package.h"
#include "fuzz_support.h"

namespace {

constexpr std::int64_t kHeader = static_cast<std::int64_t>(firmware_Header::kSize);

// The lookup as the file format defines it: step from record to record by
// their lengths, the first header with the pid wins, a header cut short or
// a step past the end ends the search.
std::int32_t ReferenceLookup(const std::vector<std::uint8_t>& bytes, std::uint32_t pid) {
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  std::int64_t offset = 0;
  while (offset < size) {
    if (size - offset < kHeader) return -1;
    const firmware_Header h = firmware_Header::Parse(bytes.data() + offset);
    if (h.pid == pid) return static_cast<std::int32_t>(offset);
    offset += kHeader + h.length;
  }
  return -1;
}

void CheckParse(const std::vector<std::uint8_t>& bytes) {
  const std::int64_t size = static_cast<std::int64_t>(bytes.size());
  PackageProblem problem;
  const std::vector<PackageRecord> records = ParsePackage(bytes, &problem);
  FUZZ_CHECK(problem.ok || !problem.message.empty(), "a refused package must say why");
  FUZZ_CHECK(!(problem.ok && size == 0), "an empty package was accepted");

  // Records follow one another without gaps from offset 0; each one but a
  // refused last one fits the file; an accepted package is tiled exactly.
  std::int64_t expected = 0;
  for (std::size_t i = 0; i < records.size(); ++i) {
    const PackageRecord& r = records[i];
    FUZZ_CHECK(r.offset == expected, "record %zu at %lld, expected %lld", i, static_cast<long long>(r.offset),
               static_cast<long long>(expected));
    FUZZ_CHECK(r.offset + kHeader <= size, "record %zu's header runs past the end", i);
    const firmware_Header again = firmware_Header::Parse(bytes.data() + r.offset);
    FUZZ_CHECK(again.pid == r.header.pid && again.length == r.header.length && again.version == r.header.version &&
                   again.address == r.header.address,
               "record %zu's header differs from the bytes", i);
    const bool last = i + 1 == records.size();
    const PackageProblem check = CheckRecord(size, r.offset, r.header);
    if (!last || problem.ok) FUZZ_CHECK(check.ok, "record %zu was listed as good but fails its check", i);
    expected = r.offset + kHeader + r.header.length;
  }
  if (problem.ok) FUZZ_CHECK(expected == size, "accepted package ends at %lld of %lld", static_cast<long long>(expected),
                             static_cast<long long>(size));
}

void CheckRecordAt(std::int64_t file_size, std::int64_t offset, const firmware_Header& h) {
  const PackageProblem p = CheckRecord(file_size, offset, h);
  if (p.ok) {
    FUZZ_CHECK(h.length != 0, "an empty image passed the check");
    FUZZ_CHECK(offset + kHeader + static_cast<std::int64_t>(h.length) <= file_size,
               "an image past the end passed the check (offset %lld, length %u, file %lld)",
               static_cast<long long>(offset), h.length, static_cast<long long>(file_size));
  } else {
    FUZZ_CHECK(!p.message.empty(), "a refused record must say why");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static fuzz::DiscardTrace trace;
  static fuzz::ScratchFile file("package");
  platform::SetTraceSink(&trace);

  const std::vector<std::uint8_t> bytes(data, data + size);
  CheckParse(bytes);

  if (size >= firmware_Header::kSize) {
    const firmware_Header h = firmware_Header::Parse(data);
    std::uint8_t out[firmware_Header::kSize];
    h.Serialize(out);
    FUZZ_CHECK(std::memcmp(out, data, sizeof out) == 0, "header does not survive parse and serialize");
    // The record check on arbitrary offsets and file sizes, signed ones too.
    fuzz::Input in(data + firmware_Header::kSize, size - firmware_Header::kSize);
    const auto offset = static_cast<std::int64_t>(static_cast<std::int32_t>(in.U32()));
    const auto file_size = static_cast<std::int64_t>(in.U32()) << (in.Byte() & 31);
    CheckRecordAt(file_size, offset, h);
    CheckRecordAt(static_cast<std::int64_t>(size), 0, h);
  }

  // The lookup reads the file by path: the pids of the first two records
  // (found at once, or after a step), and one from the last bytes that may
  // well be absent.
  file.Write(bytes);
  std::vector<std::uint32_t> pids;
  for (std::int64_t offset = 0, n = 0; offset + kHeader <= static_cast<std::int64_t>(size) && n < 2; ++n) {
    const firmware_Header h = firmware_Header::Parse(data + offset);
    pids.push_back(h.pid);
    offset += kHeader + h.length;
  }
  if (size >= 4) {
    std::uint32_t tail;
    std::memcpy(&tail, data + size - 4, 4);
    pids.push_back(tail);
  }
  for (std::uint32_t pid : pids) {
    const std::int32_t got = Get_OffsetForUpdatefile(file.WidePath(), pid);
    const std::int32_t want = ReferenceLookup(bytes, pid);
    FUZZ_CHECK(got == want, "lookup of pid 0x%x gave %d, the headers say %d", pid, got, want);
  }
  return 0;
}
