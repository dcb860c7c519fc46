// The resources of varnix-update.exe itself, read from the file: dialog
// template 102 byte by byte, both string blocks against the portable text
// table (their single source), icon 152, the version record and the
// manifest.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "app/texts.h"
#include "protocol/bytes.h"
#include "win32_test_support.h"

namespace {

// Loads the program anew for each test as plain data, so none of its code runs, and offers its
// resources as byte vectors.
class ProgramResources : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ::LoadLibraryExW(win32_testing::ProgramPath().c_str(), nullptr,
                               LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module_, nullptr) << "cannot load " << std::string(win32_testing::ProgramPath().begin(),
                                                                 win32_testing::ProgramPath().end());
  }
  void TearDown() override {
    // TearDown also runs when the assertion in SetUp failed, and module_ is null then.
    if (module_) ::FreeLibrary(module_);
  }

  // Returns a copy, so the bytes do not depend on the module staying loaded. A missing resource
  // gives an empty vector, which is why the tests first assert on emptiness or size.
  std::vector<std::uint8_t> Resource(LPCWSTR type, int id) {
    HRSRC found = ::FindResourceW(module_, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    HGLOBAL loaded = ::LoadResource(module_, found);
    const auto* bytes = static_cast<const std::uint8_t*>(::LockResource(loaded));
    return std::vector<std::uint8_t>(bytes, bytes + ::SizeofResource(module_, found));
  }

  HMODULE module_ = nullptr;
};

// Reads a DLGTEMPLATEEX and its items the way the dialog manager does.
class TemplateReader {
 public:
  explicit TemplateReader(const std::vector<std::uint8_t>& bytes) : bytes_(bytes) {}
  std::uint16_t U16() {
    if (!Have(2)) return 0;
    const std::uint16_t v = GetLe16(&bytes_[pos_]);
    pos_ += 2;
    return v;
  }
  std::uint32_t U32() {
    if (!Have(4)) return 0;
    const std::uint32_t v = GetLe32(&bytes_[pos_]);
    pos_ += 4;
    return v;
  }
  std::int16_t S16() { return static_cast<std::int16_t>(U16()); }
  // A string, or an ordinal (0xFFFF then the number) shown as "#n".
  std::wstring SzOrOrdinal() {
    // The marker is only looked at here, since an ordinary string must keep its first character.
    // The words 0xFFFF, 0x0080 read as "#128".
    if (Peek16() == 0xFFFF) {
      U16();
      return L"#" + std::to_wstring(U16());
    }
    std::wstring s;
    while (std::uint16_t c = U16()) s.push_back(static_cast<wchar_t>(c));  // ends at 0 or the end
    return s;
  }
  // Rounds the offset from the start of the template up to a multiple of four: 26 becomes 28, and
  // 28 stays.
  void AlignDword() { pos_ = (pos_ + 3) & ~std::size_t{3}; }
  std::uint8_t U8() { return Have(1) ? bytes_[pos_++] : 0; }

 private:
  std::uint16_t Peek16() { return Have(2) ? GetLe16(&bytes_[pos_]) : 0; }
  // A template cut short fails the test instead of reading past it; the
  // reads then give zeros.
  bool Have(std::size_t n) {
    if (pos_ + n <= bytes_.size()) return true;
    if (!overrun_) ADD_FAILURE() << "the template ends at byte " << bytes_.size();
    overrun_ = true;
    // Moving to the end makes every later read fail as well, so a short template gives zeros from
    // here on and strings end at once. The flag keeps this to a single reported failure.
    pos_ = bytes_.size();
    return false;
  }
  bool overrun_ = false;
  // Only a reference, so the vector must outlive the reader.
  const std::vector<std::uint8_t>& bytes_;
  std::size_t pos_ = 0;
};

TEST_F(ProgramResources, DialogTemplate102) {
  const std::vector<std::uint8_t> bytes = Resource(RT_DIALOG, 102);
  ASSERT_FALSE(bytes.empty());
  // The reads below follow the layout of the template field by field, and each one moves the
  // position. Leaving one out or adding one shifts everything after it.
  TemplateReader r(bytes);
  EXPECT_EQ(r.U16(), 1) << "dlgVer: an extended template";
  EXPECT_EQ(r.U16(), 0xFFFF) << "signature";
  EXPECT_EQ(r.U32(), 0u) << "helpID";
  EXPECT_EQ(r.U32(), 0x00040000u) << "extended style";
  // Contains DS_SETFONT (0x40), and only because of that bit do the font fields follow the
  // caption.
  EXPECT_EQ(r.U32(), 0x90C800C0u) << "style";
  EXPECT_EQ(r.U16(), 4) << "controls";
  EXPECT_EQ(r.S16(), 0);
  EXPECT_EQ(r.S16(), 0);
  EXPECT_EQ(r.S16(), 211);
  EXPECT_EQ(r.S16(), 138);
  EXPECT_EQ(r.SzOrOrdinal(), L"") << "menu";
  EXPECT_EQ(r.SzOrOrdinal(), L"") << "window class";
  EXPECT_EQ(r.SzOrOrdinal(), L"s") << "caption";
  EXPECT_EQ(r.U16(), 9) << "point size";
  EXPECT_EQ(r.U16(), 0) << "weight";
  EXPECT_EQ(r.U8(), 0) << "italic";
  EXPECT_EQ(r.U8(), 1) << "character set";
  EXPECT_EQ(r.SzOrOrdinal(), L"宋体");

  struct Item {
    std::uint32_t id;
    std::wstring cls;  // "#128" is the button class, "#130" the static class
    std::wstring text;
    std::int16_t x, y, cx, cy;
    std::uint32_t style;
  };
  // Listed in the order of the template, since the reader goes through the items one after the
  // other.
  const Item expected[] = {
      {1003, L"msctls_progress32", L"", 7, 7, 197, 14, 0x50800000},
      {1007, L"#128", L"USB_Update", 7, 109, 197, 22, 0x50010000},
      {0xFFFFFFFF, L"#130", L"Firmware upgraded!", 59, 91, 85, 12, 0x50020001},
      {1008, L"#130", L"静态", 7, 25, 197, 55, 0x50020000},
  };
  for (const Item& e : expected) {
    // Shown signed, so that 0xFFFFFFFF appears as the familiar -1 of a static control.
    SCOPED_TRACE(testing::Message() << "control " << static_cast<std::int32_t>(e.id));
    // Each item starts on a four-byte boundary, while the strings before it can end on any even
    // offset.
    r.AlignDword();
    EXPECT_EQ(r.U32(), 0u) << "helpID";
    EXPECT_EQ(r.U32(), 0u) << "extended style";
    EXPECT_EQ(r.U32(), e.style);
    EXPECT_EQ(r.S16(), e.x);
    EXPECT_EQ(r.S16(), e.y);
    EXPECT_EQ(r.S16(), e.cx);
    EXPECT_EQ(r.S16(), e.cy);
    EXPECT_EQ(r.U32(), e.id);
    // Class names are compared without case by the system; the resource
    // compiler writes this one in capitals.
    const std::wstring cls = r.SzOrOrdinal();
    EXPECT_EQ(_wcsicmp(cls.c_str(), e.cls.c_str()), 0) << std::string(cls.begin(), cls.end());
    EXPECT_EQ(r.SzOrOrdinal(), e.text);
    // A nonzero count would announce that many extra bytes before the next item.
    EXPECT_EQ(r.U16(), 0) << "no creation data";
  }
}

// Every string id around and inside both blocks loads what the portable
// table gives: the same texts byte for byte, and nothing where it has none.
TEST_F(ProgramResources, StringTablesMatchTheirSource) {
  int with_text = 0;
  for (int id = 100; id < 300; ++id) {
    SCOPED_TRACE(testing::Message() << "string id " << id);
    const wchar_t* raw = nullptr;
    // Length 0 asks for a pointer to the text in the resource itself.
    const int length = ::LoadStringW(module_, static_cast<UINT>(id), reinterpret_cast<LPWSTR>(&raw), 0);
    // The text inside the resource is not null-terminated, so the returned length has to delimit
    // it. Length 0, for an id without a string, leaves an empty text.
    const std::wstring loaded = length > 0 ? std::wstring(raw, static_cast<std::size_t>(length)) : std::wstring();
    EXPECT_EQ(loaded, LoadStringResource(id));
    if (!loaded.empty()) ++with_text;
  }
  // Two empty tables would agree on every id above; the count proves that both language blocks are
  // really there and complete.
  EXPECT_EQ(with_text, 2 * kTextCount);
}

TEST_F(ProgramResources, Icon152IsOne32x32ImageOf32Bits) {
  const std::vector<std::uint8_t> group = Resource(RT_GROUP_ICON, 152);
  // The header takes 6 bytes and the entry 14. In the whole record, width and height are at 6 and
  // 7, the bit depth at 12, the image size at 14 and the image id at 18.
  ASSERT_EQ(group.size(), 6u + 14u) << "header and one entry";
  EXPECT_EQ(GetLe16(&group[2]), 1) << "type: icon";
  EXPECT_EQ(GetLe16(&group[4]), 1) << "one image";
  EXPECT_EQ(group[6], 32);
  EXPECT_EQ(group[7], 32);
  EXPECT_EQ(GetLe16(&group[12]), 32) << "bits per pixel";
  // The group only describes the image; the pixels are a separate RT_ICON resource under this id.
  const std::uint16_t image_id = GetLe16(&group[18]);
  const std::vector<std::uint8_t> image = Resource(RT_ICON, image_id);
  ASSERT_EQ(image.size(), GetLe32(&group[14]));
  EXPECT_EQ(GetLe32(&image[0]), 40u) << "BITMAPINFOHEADER";
  EXPECT_EQ(GetLe32(&image[4]), 32u);
  // An icon's bitmap header counts both parts on top of each other: 32 rows of colour and 32 of
  // mask.
  EXPECT_EQ(GetLe32(&image[8]), 64u) << "colour and mask";
  EXPECT_EQ(GetLe16(&image[14]), 32);
  EXPECT_NE(::LoadIconW(module_, MAKEINTRESOURCEW(152)), nullptr);
}

TEST_F(ProgramResources, VersionRecord) {
  const std::wstring path = win32_testing::ProgramPath();
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &ignored);
  ASSERT_GT(size, 0u);
  // The pointers that VerQueryValueW hands out below point into this buffer, so it has to live to
  // the end of the test.
  std::vector<std::uint8_t> info(size);
  ASSERT_TRUE(::GetFileVersionInfoW(path.c_str(), 0, size, info.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwFileVersionLS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00010000u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x00000001u);

  WORD* translation = nullptr;
  ASSERT_TRUE(::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                               &length));
  // Four bytes are exactly one pair of language and code page.
  ASSERT_EQ(length, 4u);
  EXPECT_EQ(translation[0], 0x0804);
  EXPECT_EQ(translation[1], 0x04B0);

  struct Value {
    const wchar_t* name;
    const wchar_t* expected;
  } values[] = {
      {L"InternalName", L"update"},
      {L"OriginalFilename", L"update.EXE"},
      {L"FileVersion", L"1, 0, 0, 1"},
      {L"ProductVersion", L"1, 0, 0, 1"},
  };
  for (const Value& v : values) {
    wchar_t* text = nullptr;
    // The block name is the translation pair above written in hexadecimal, 0x0804 then 0x04B0. If
    // the two differ, the strings are not found.
    const std::wstring query = std::wstring(L"\\StringFileInfo\\080404b0\\") + v.name;
    ASSERT_TRUE(::VerQueryValueW(info.data(), query.c_str(), reinterpret_cast<void**>(&text), &length)) << v.name;
    EXPECT_EQ(std::wstring(text), v.expected);
  }
}

TEST_F(ProgramResources, ManifestDeclaresNoDependencies) {
  // 1 is the id under which Windows looks for the manifest of an executable.
  const std::vector<std::uint8_t> bytes = Resource(RT_MANIFEST, 1);
  ASSERT_FALSE(bytes.empty());
  const std::string manifest(bytes.begin(), bytes.end());
  EXPECT_NE(manifest.find("<assembly"), std::string::npos);
  // Without the closing bracket the search also finds an element that carries attributes.
  EXPECT_EQ(manifest.find("<dependency"), std::string::npos) << "no newer common controls: the classic look";
  // asInvoker starts the program with the rights of its caller, without an elevation prompt.
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
}

}  // namespace
