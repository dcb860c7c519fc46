// File names outside ASCII reach the package functions unchanged: Chinese,
// accented and (on Linux) names that are not UTF-8 at all, whatever the
// locale. Only regular files are read as packages.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "firmware/package.h"
#include "platform/native_path.h"
#include "support/test_files.h"

namespace {

using testing_support::PackageBytes;
using testing_support::RecordSpec;

// Returns void because ASSERT_TRUE needs it. A failed assertion leaves only this function, and the
// calling test goes on.
void WriteFile(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(platform::NativePath(path), std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

TEST(NativePathTest, PackagesWithNamesOutsideAsciiAreReadWhole) {
  testing_support::TempDir dir;
  const std::wstring base = platform::WidePath(dir.path());
  const std::vector<std::uint8_t> bytes =
      PackageBytes({RecordSpec{.pid = 0x6006, .length = 100}, RecordSpec{.pid = 0x6007, .length = 50}});
  std::error_code ec;
  // The error_code overload does not throw; if the directory is missing, WriteFile fails for the
  // third name.
  std::filesystem::create_directory(platform::NativePath(base + L"/下载"), ec);
  // A Chinese file name, an accented one with a space, and a Chinese directory above the file, so
  // each part of the path is converted.
  for (const std::wstring name : {L"/固件.dat", L"/Pakét çà.dat", L"/下载/固件.dat"}) {
    const std::wstring path = base + name;
    WriteFile(path, bytes);
    std::vector<std::uint8_t> read;
    EXPECT_TRUE(ReadWholeFile(path, &read));
    EXPECT_EQ(read, bytes);
    EXPECT_EQ(FileSize(path), static_cast<std::int64_t>(bytes.size()));
    // The second record starts after the first one's 28-byte header and 100-byte image: 28 + 100 =
    // 128.
    EXPECT_EQ(Get_OffsetForUpdatefile(path, 0x6007), 128);
  }
}

TEST(NativePathTest, ADirectoryIsNoPackage) {
  testing_support::TempDir dir;
  std::vector<std::uint8_t> read;
  EXPECT_FALSE(ReadWholeFile(platform::WidePath(dir.path()), &read));
  // -1 marks the failure, since 0 could be the size of an empty file.
  EXPECT_EQ(FileSize(platform::WidePath(dir.path())), -1);
}

#ifndef _WIN32
TEST(NativePathTest, LinuxNamesAreBytesCarriedWithoutLoss) {
  struct Case {
    std::string bytes;
    std::wstring wide;  // what the core holds
  };
  // A byte that is not part of valid UTF-8 becomes 0xDC00 plus its value, so 0xE9 is carried as
  // 0xDCE9. Valid UTF-8 never decodes to a surrogate, so the way back is unambiguous; that is why
  // an encoded surrogate must be carried as three single bytes.
  const std::vector<Case> cases = {
      {"plain.dat", L"plain.dat"},
      {"\xe5\x9b\xba\xe4\xbb\xb6.dat", L"\x56fa\x4ef6.dat"},        // 固件: valid UTF-8 decodes
      {"caf\xe9.dat", L"caf\xdce9.dat"},                              // Latin-1 byte: carried as U+DCE9
      {"\xff\xfe", L"\xdcff\xdcfe"},                                  // never UTF-8
      {"\xc0\xaf", L"\xdcc0\xdcaf"},                                  // overlong '/' stays two bytes
      {"\xed\xa0\x80", L"\xdced\xdca0\xdc80"},                        // an encoded surrogate
      {"\xe5\x9b", L"\xdce5\xdc9b"},                                  // cut short
  };
  // Both directions are checked, since a name that changed on the way back would open another file
  // or none.
  for (const Case& c : cases) {
    EXPECT_EQ(platform::WidePath(c.bytes), c.wide) << c.bytes;
    EXPECT_EQ(platform::NarrowPath(c.wide), c.bytes) << c.bytes;
    EXPECT_EQ(platform::NativePath(c.wide).native(), c.bytes) << c.bytes;
  }
}

TEST(NativePathTest, ANameThatIsNotUtf8OpensAsGiven) {
  testing_support::TempDir dir;
  const std::string name = dir.path().native() + "/fw\xe9\xff.dat";
  const std::vector<std::uint8_t> bytes = PackageBytes({RecordSpec{.pid = 0x3010, .length = 10}});
  {
    // Created from the raw bytes without NativePath, so a conversion error cannot cancel itself
    // out between writing and reading. The enclosing block closes the stream before the file is
    // read.
    std::ofstream out(name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  const std::wstring wide = platform::WidePath(name);
  std::vector<std::uint8_t> read;
  EXPECT_TRUE(ReadWholeFile(wide, &read));
  EXPECT_EQ(read, bytes);
  // 0 is a valid offset here: the matching record is the first in the file.
  EXPECT_EQ(Get_OffsetForUpdatefile(wide, 0x3010), 0);
}
#endif

}  // namespace
