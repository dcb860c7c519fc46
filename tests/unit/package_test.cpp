/*
 * Checks the package format and its readers against files built by PackageBytes: a record is a
 * 28-byte header followed directly by its image, so the next record starts at offset + 28 +
 * length, and the expected offsets below follow from that. The same rule is exercised through the
 * lookup by pid, the walk with a callback, the in-memory parse and the image read. Most tests
 * write their bytes into a TempDir and hand over either the path or an opened MappedFile. The last
 * test, left out on Windows, shortens a file while it is mapped and requires the readers to report
 * the loss.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>

#include "firmware/package.h"
#include "platform/native_path.h"
#include "support/test_files.h"

namespace {

using testing_support::PackageBytes;
using testing_support::RecordSpec;
using testing_support::TempDir;
using testing_support::TraceCapture;

TEST(PackageTest, HeaderFieldsAreLittleEndianAtTheirOffsets) {
  // The four fields take bytes 0 to 15, low byte first: 8C 00 02 00 reads as 0x0002008C. The last
  // twelve bytes hold distinct values so that a shifted or dropped one shows.
  const std::uint8_t raw[28] = {0x8C, 0x00, 0x02, 0x00, 0x00, 0x40, 0x01, 0x08, 0x10, 0x20, 0x00, 0x00, 0x07, 0x60,
                                0x00, 0x00, 1,    2,    3,    4,    5,    6,    7,    8,    9,    10,   11,   12};
  const firmware_Header h = firmware_Header::Parse(raw);
  EXPECT_EQ(h.version, 0x0002008Cu);
  EXPECT_EQ(h.address, 0x08014000u);
  EXPECT_EQ(h.length, 0x2010u);
  EXPECT_EQ(h.pid, 0x6007u);
  std::uint8_t back[28];
  h.Serialize(back);
  // Compares all 28 bytes, so the twelve that no field check above covers must also survive Parse
  // and Serialize.
  EXPECT_EQ(0, std::memcmp(raw, back, 28));
}

TEST(PackageTest, AltLayoutPids) {
  for (std::uint32_t pid : {0x3010u, 0x3011u, 0x6006u, 0x6007u}) EXPECT_EQ(IsAltLayoutPid(pid), 1) << pid;
  // 0x16007 equals 0x6007 in its low 16 bits, so a check that narrowed the pid would wrongly
  // accept it.
  for (std::uint32_t pid : {0x3009u, 0x5750u, 0x3208u, 0u, 0x16007u}) EXPECT_EQ(IsAltLayoutPid(pid), 0) << pid;
}

// The second record starts at 28 + 1000 = 1028. With two records of one pid the result is 0, the
// earlier one, and a pid that is nowhere in the file gives -1.
TEST(PackageTest, LookupFindsTheFirstRecordOfThePid) {
  TempDir dir;
  struct Case {
    const char* name;
    std::vector<RecordSpec> records;
    std::uint32_t sought;
    std::int32_t expected;
  } cases[] = {
      {"one record", {{.pid = 0x3010, .length = 64}}, 0x3010, 0},
      {"second record", {{.pid = 0x6006, .length = 1000}, {.pid = 0x6007, .length = 10}}, 0x6007, 1028},
      {"two of the same pid", {{.pid = 0x6007, .length = 5}, {.pid = 0x6007, .length = 6}}, 0x6007, 0},
      {"absent", {{.pid = 0x6006, .length = 5}, {.pid = 0x3011, .length = 6}}, 0x6007, -1},
      {"empty file", {}, 0x6007, -1},
  };
  for (const Case& c : cases) {
    const std::wstring path = dir.Write("p.dat", PackageBytes(c.records));
    EXPECT_EQ(Get_OffsetForUpdatefile(path, c.sought), c.expected) << c.name;
  }
  // A file that cannot be opened gives the same -1 as an absent pid; the return value does not
  // tell the two apart.
  EXPECT_EQ(Get_OffsetForUpdatefile(L"/nonexistent/x.dat", 0x6007), -1);
}

TEST(PackageTest, LookupTracesEachStep) {
  TempDir dir;
  const std::wstring path =
      dir.Write("p.dat", PackageBytes({{.pid = 0x6006, .length = 1000}, {.pid = 0x6007, .length = 10}}));
  TraceCapture trace;
  ASSERT_EQ(Get_OffsetForUpdatefile(path, 0x6007), 1028);
  EXPECT_EQ(trace.Count(L"Get_OffsetForUpdatefile open the [" + path + L"] file\r\n"), 1);
  // 28 + 1000 + 28 + 10 = 1066 bytes for the two records.
  EXPECT_EQ(trace.Count(L"file_len 1066\r\n"), 1);
  EXPECT_EQ(trace.Count(L"firmware_Header.pid 0x6006 find pid: 0x6007\r\n"), 1);
  EXPECT_EQ(trace.Count(L"firmware_Header.pid 0x6007 find pid: 0x6007\r\n"), 1);
  // The prefix "): " ties this to the line that begins with offset_pos, since the closing "find
  // pid" line contains the same words further on. Likewise the next pattern needs the line end
  // right after 1028, where the closing line has " ok".
  EXPECT_EQ(trace.Count(L"): offset_pos "), 1);
  EXPECT_EQ(trace.Count(L"offset_pos 1028\r\n"), 1);
  EXPECT_EQ(trace.Count(L"find pid 0x6007 offset_pos 1028 ok\r\n"), 1);
  // Tagged with the dialog's source.
  EXPECT_EQ(trace.Count(L"updatedlg("), 6);

  // Without this the lines of the first lookup would still be counted below.
  trace.Clear();
  const std::wstring empty = dir.Write("e.dat", {});
  EXPECT_EQ(Get_OffsetForUpdatefile(empty, 1), -1);
  EXPECT_EQ(trace.Count(L"file_len 0\r\n"), 1);
  // With no bytes to parse, the search ends before any header is traced.
  EXPECT_EQ(trace.Count(L"firmware_Header"), 0);
}

TEST(PackageTest, LookupStopsAtRecordsThatRunPastTheEndOrAreCutShort) {
  TempDir dir;
  // 40 bytes whose first header claims 100 image bytes: examined, then the
  // next offset (128) is past the end.
  std::vector<std::uint8_t> bytes = PackageBytes({{.pid = 0x6006, .length = 12}});
  // Byte 8 is the low byte of the length field, so the header now claims 100 where 12 image bytes
  // follow.
  bytes[8] = 100;
  ASSERT_EQ(bytes.size(), 40u);
  EXPECT_EQ(Get_OffsetForUpdatefile(dir.Write("a.dat", bytes), 0x6007), -1);
  // The pid is compared before the image's extent matters: the same damaged record is found at 0
  // when it is the one sought.
  EXPECT_EQ(Get_OffsetForUpdatefile(dir.Write("b.dat", bytes), 0x6006), 0);

  // A length that would wrap a 32-bit offset ends the search instead.
  std::vector<std::uint8_t> wrap = PackageBytes({{.pid = 0x6006, .length = 4}, {.pid = 0x6007, .length = 4}});
  // The length becomes 0xFFFFFFFC. Added to 28 in 32 bits it would wrap to 24, an offset inside
  // the file, and the search would go on from the middle of the first header.
  wrap[8] = 0xFC;
  wrap[9] = wrap[10] = wrap[11] = 0xFF;
  EXPECT_EQ(Get_OffsetForUpdatefile(dir.Write("c.dat", wrap), 0x6007), -1);

  // A last header cut short.
  std::vector<std::uint8_t> cut = PackageBytes({{.pid = 0x6006, .length = 4}, {.pid = 0x6007, .length = 4}});
  // The second header starts at 32 and keeps 20 of its 28 bytes. Its pid, at bytes 12 to 15, is
  // still there, so this shows that a partial header is not matched.
  cut.resize(32 + 20);
  EXPECT_EQ(Get_OffsetForUpdatefile(dir.Write("d.dat", cut), 0x6007), -1);
}

// Records whose images span more than the pages the walk keeps: the lookup
// gives pages back as it goes, and what it gave back reads the same again.
TEST(PackageTest, LookupAcrossLargeImagesAndItsMappingStaysReadable) {
  TempDir dir;
  const std::vector<RecordSpec> records = {{.pid = 0x6006, .length = 700 * 1024},
                                           {.pid = 0x3011, .length = 900 * 1024},
                                           {.pid = 0x6007, .length = 300}};
  const std::wstring path = dir.Write("big.dat", PackageBytes(records));
  // Two headers and two images come before the sought record: 56 + 1638400 = 1638456.
  const std::int32_t expected = 2 * 28 + (700 + 900) * 1024;
  EXPECT_EQ(Get_OffsetForUpdatefile(path, 0x6007), expected);

  platform::MappedFile map;
  ASSERT_TRUE(map.Open(path));
  // This form searches a mapping the test owns, so the same mapping can be read after the search
  // has passed over it.
  ASSERT_EQ(FindRecordOffset(map, 0x6007), expected);
  EXPECT_EQ(firmware_Header::Parse(map.Data()).pid, 0x6006u) << "a page given back is read again";
  EXPECT_EQ(firmware_Header::Parse(map.Data() + expected).length, 300u);
}

// The image is read once, whole, and never past its record.
TEST(PackageTest, ReadRecordImageTakesExactlyTheImage) {
  TempDir dir;
  const std::vector<std::uint8_t> bytes =
      PackageBytes({{.pid = 0x6006, .length = 10}, {.pid = 0x6007, .length = 20, .seed = 7}});
  const std::wstring path = dir.Write("p.dat", bytes);
  std::vector<std::uint8_t> image;
  firmware_Header first = firmware_Header::Parse(bytes.data());
  ASSERT_TRUE(ReadRecordImage(path, 0, first, &image).ok);
  // The image is bytes 28 to 37; byte 38 already belongs to the second header.
  EXPECT_EQ(image, std::vector<std::uint8_t>(bytes.begin() + 28, bytes.begin() + 38));

  // The header handed in decides how much is read, not the one in the file. The file has 86 bytes
  // and its first header says 10, so changing the length passed in is enough to cause the first
  // two failures.
  struct Case {
    const char* name;
    std::wstring path;
    std::uint32_t length;
    const wchar_t* message;
  } cases[] = {
      {"runs past the end", path, 200, L"record at offset 0 (pid 0x6006): image of 200 bytes runs past the end"},
      {"empty image", path, 0, L"record at offset 0 (pid 0x6006): image length is 0"},
      {"no file", L"/nonexistent/x.dat", 10, L"the package file cannot be opened"},
  };
  for (const Case& c : cases) {
    firmware_Header h = first;
    h.length = c.length;
    // Starts with stale content, so the check for an empty image proves that a failed read clears
    // what the caller had.
    image.assign(3, 0);
    const PackageProblem p = ReadRecordImage(c.path, 0, h, &image);
    EXPECT_FALSE(p.ok) << c.name;
    // A position of 0 means the message begins with this text; more may follow it.
    EXPECT_EQ(p.message.find(c.message), 0u) << c.name << ": " << std::string(p.message.begin(), p.message.end());
    EXPECT_TRUE(image.empty()) << c.name;
  }
}

TEST(PackageTest, ParseNamesTheBadRecordAndValue) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    // Counts a bad record too when its whole header could be read: the zero-length and
    // past-the-end cases give 2, the cut header gives 1.
    std::size_t records;
    const wchar_t* message_part;  // null: the package is good
  };
  std::vector<std::uint8_t> past_end = PackageBytes({{.pid = 1, .length = 8}, {.pid = 2, .length = 8}});
  // Two records of 36 bytes make 72; three fewer leave 69, and the second image, which should end
  // at 72, lacks 3.
  past_end.resize(past_end.size() - 3);
  std::vector<std::uint8_t> cut_header = PackageBytes({{.pid = 1, .length = 8}});
  // Ten zero bytes follow the 36 of a good record, too few for another header.
  cut_header.resize(cut_header.size() + 10, 0);
  const Case cases[] = {
      {"good", PackageBytes({{.pid = 1, .length = 8}, {.pid = 2, .length = 9}}), 2, nullptr},
      {"empty", {}, 0, L"empty"},
      {"zero length", PackageBytes({{.pid = 1, .length = 8}, {.pid = 7, .length = 0}}), 2,
       L"record 1 at offset 36 (pid 0x7): image length is 0"},
      {"past the end", past_end, 2, L"record 1 at offset 36 (pid 0x2): image of 8 bytes runs past the end of the file (69 bytes) by 3 bytes"},
      {"header cut short", cut_header, 1, L"record 1 at offset 36: header cut short (10 of 28 bytes)"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    PackageProblem problem;
    const auto records = ParsePackage(c.bytes, &problem);
    EXPECT_EQ(records.size(), c.records) << c.name;
    if (!c.message_part) {
      EXPECT_TRUE(problem.ok) << c.name;
    } else {
      EXPECT_FALSE(problem.ok) << c.name;
      EXPECT_NE(problem.message.find(c.message_part), std::wstring::npos) << c.name;
    }
    // The walk over the file finds the same records and the same problem.
    platform::MappedFile file;
    // An empty file must open successfully as well; it is the walk that reports it as a problem.
    ASSERT_TRUE(file.Open(dir.Write(std::string(c.name) + ".dat", c.bytes))) << c.name;
    std::vector<std::int64_t> offsets;
    const PackageProblem walked = WalkPackage(file, [&](const PackageRecord& r) {
      // The walk hands a bad record to the callback before it reports the problem, which is why
      // these offsets can match the parsed list one for one.
      offsets.push_back(r.offset);
      return true;
    });
    EXPECT_EQ(walked.ok, problem.ok) << c.name;
    EXPECT_EQ(walked.message, problem.message) << c.name;
    // Stops the test on a mismatch, since the loop below indexes both lists by the same number.
    ASSERT_EQ(offsets.size(), records.size()) << c.name;
    for (std::size_t i = 0; i < records.size(); ++i) EXPECT_EQ(offsets[i], records[i].offset) << c.name;
  }
}

// A file larger than any package is refused by its length alone, and one
// mapped or read by position reads the same bytes.
TEST(PackageTest, WalkRefusesFilesLargerThanAPackageWithoutReadingThem) {
  TempDir dir;
  const std::wstring path = dir.Write("big.dat", PackageBytes({{.pid = 0x3009, .length = 8}}));
  std::error_code ec;
  // The error_code form does not throw, so a file system that cannot hold 64 GiB leads to a skip
  // and not a failure.
  std::filesystem::resize_file(platform::NativePath(path), std::uint64_t{64} << 30, ec);  // sparse
  if (ec) GTEST_SKIP() << "no sparse files here: " << ec.message();
  platform::MappedFile file;
  ASSERT_TRUE(file.Open(path));
  int seen = 0;
  // Counts the call, then asks for more, so a record that was handed over would show in the count.
  const PackageProblem problem = WalkPackage(file, [&](const PackageRecord&) { return ++seen, true; });
  EXPECT_FALSE(problem.ok);
  // 64 << 30 is 68719476736. The limit is the largest std::int32_t, the type in which the lookup
  // returns its offset.
  EXPECT_EQ(problem.message, L"the file is 68719476736 bytes, larger than a package can be (2147483647 bytes)");
  EXPECT_EQ(seen, 0);
  firmware_Header h;
  // The size limit belongs to the walk: a header can still be read from the same file by its
  // position.
  ASSERT_TRUE(ReadHeaderAt(file, 0, &h));
  EXPECT_EQ(h.pid, 0x3009u);
  // Starting at Size() - 27 leaves one byte too few for a header.
  EXPECT_FALSE(ReadHeaderAt(file, file.Size() - 27, &h)) << "fewer than 28 bytes left";
  EXPECT_FALSE(ReadHeaderAt(file, -1, &h));
}

// The walk ends where the caller says, and gives the record it stopped at.
TEST(PackageTest, WalkStopsWhenAsked) {
  TempDir dir;
  platform::MappedFile file;
  ASSERT_TRUE(file.Open(dir.Write("p.dat", PackageBytes({{.pid = 0x6006, .length = 10},
                                                         {.pid = 0x6007, .length = 20},
                                                         {.pid = 0x6007, .length = 0}}))));
  std::int64_t found = -1;
  const PackageProblem problem = WalkPackage(file, [&](const PackageRecord& r) {
    // True goes on to the next record, false ends the walk without making it a problem.
    if (r.header.pid != 0x6007) return true;
    found = r.offset;
    return false;
  });
  // 28 + 10 = 38. Had the walk gone on, the third record, at 86 and of the same pid, would have
  // replaced this value.
  EXPECT_EQ(found, 38);
  EXPECT_TRUE(problem.ok) << "the bad record after it is never reached";
}

// The low 16 bits are hundredths, padded to two digits: 502 gives 5.02. A number in the high 16
// bits is added as the beta, so (2 << 16) | 140 gives "1.40 beta2".
TEST(PackageTest, VersionTexts) {
  EXPECT_EQ(VersionText(137), L"1.37");
  EXPECT_EQ(VersionText(502), L"5.02");
  EXPECT_EQ(VersionText(1000), L"10.00");
  EXPECT_EQ(VersionText((2u << 16) | 140), L"1.40 beta2");
}

}  // namespace

#ifndef _WIN32
namespace {

// A package cut short by another program while it is mapped: every read of
// the pages it lost fails on the reading thread, and names why; the process
// (and every other controller's flash in it) goes on.
TEST(PackageTest, APackageCutShortUnderItsMappingFailsItsReadsNotTheProcess) {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer runs the copy inside its own memcpy and does not hand a
  // fault there to the program's handler: the process ends. Plain and
  // AddressSanitizer builds run this case.
  GTEST_SKIP() << "a fault inside ThreadSanitizer's memcpy is not handed to the program";
#endif
  TempDir dir;
  const std::vector<std::uint8_t> bytes = PackageBytes(
      {{.pid = 0x6006, .length = 20000}, {.pid = 0x6007, .length = 20000, .seed = 5}});
  const std::wstring path = dir.Write("p.dat", bytes);
  // Taken from the bytes in memory, because the file no longer holds this header once it is cut.
  const firmware_Header second = firmware_Header::Parse(bytes.data() + 28 + 20000);

  struct Case {
    const char* name;
    std::function<bool(const platform::MappedFile&)> read;  // true: the read failed as it must
  } cases[] = {
      {"a positioned read",
       [](const platform::MappedFile& m) {
         std::uint8_t out[28];
         return !m.ReadAt(28 + 20000, out, sizeof out);
       }},
      {"the lookup", [](const platform::MappedFile& m) { return FindRecordOffset(m, 0x6007) == -1; }},
      {"the image read",
       [&](const platform::MappedFile& m) {
         std::vector<std::uint8_t> image;
         const PackageProblem p = ReadRecordImage(m, 28 + 20000, second, &image);
         return !p.ok && p.message == kPackageCutWhileRead && image.empty();
       }},
      {"the walk of every record",
       [](const platform::MappedFile& m) {
         const PackageProblem p = WalkPackage(m, [](const PackageRecord&) { return true; });
         return !p.ok && p.message == kPackageCutWhileRead;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left the file at 4096 bytes, so it is written whole again before the new
    // mapping is made.
    dir.Write("p.dat", bytes);
    platform::MappedFile map;
    ASSERT_TRUE(map.Open(path));
    // A null pointer would mean there is no mapping to lose pages from, and the case would not
    // test what it is for.
    ASSERT_NE(map.Data(), nullptr) << "mapped";
    // Cut to its first page: the second record's pages are gone.
    std::filesystem::resize_file(platform::NativePath(path), 4096);
    EXPECT_TRUE(c.read(map));
    EXPECT_TRUE(map.Vanished());
    // What is still in the file reads as before.
    std::uint8_t head[28];
    // One failed read does not condemn the mapping: Vanished() is already true here, yet a range
    // still in the file must be read successfully.
    EXPECT_TRUE(map.ReadAt(0, head, sizeof head));
    EXPECT_EQ(firmware_Header::Parse(head).pid, 0x6006u);
  }
}

}  // namespace
#endif
