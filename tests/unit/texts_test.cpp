#include <gtest/gtest.h>

#include <string>

#include "app/texts.h"
#include "app/version_change.h"
#include "platform/language.h"
#include "protocol/constants.h"

namespace {

class TextsTest : public ::testing::Test {
 protected:
  void UseLanguage(std::uint16_t lang) {
    platform::SetUiLanguageOverride([lang] { return lang; });
  }
  void TearDown() override { platform::SetUiLanguageOverride(nullptr); }
};

TEST_F(TextsTest, ButtonTextFollowsTheLanguageOfEachLookup) {
  struct Case {
    std::uint16_t lang;
    const wchar_t* expected;
  } cases[] = {
      {0x0804, L"USB 升级"},
      {0x0409, L"USB Update"},
      {0x0404, L"USB Update"},  // other Chinese variants get English
      {0x0C04, L"USB Update"},
  };
  for (const Case& c : cases) {
    UseLanguage(c.lang);
    EXPECT_EQ(LookupText(12), c.expected) << std::hex << c.lang;
  }
}

TEST_F(TextsTest, TitleIsTheSameInBothLanguages) {
  for (std::uint16_t lang : {0x0804, 0x0409}) {
    UseLanguage(lang);
    EXPECT_EQ(LookupText(6), L"Varnix Update v2.30");
  }
}

TEST_F(TextsTest, EnglishInstructionsKeepTheirSpacesLineBreaksAndQuotes) {
  UseLanguage(0x0409);
  const std::wstring text = LookupText(14);
  EXPECT_EQ(text,
            L"1. Press and hold L+R+HOME to power on               controller, LED on the top will blink in red."
            L"\r\n\r\n2. Connect to PC via USB cable.\r\n\r\n3. Click \"USB Update\" button and select firmware"
            L"     file.");
  EXPECT_NE(text.find(L"on" + std::wstring(15, L' ') + L"controller"), std::wstring::npos);
  EXPECT_NE(text.find(L"firmware" + std::wstring(5, L' ') + L"file"), std::wstring::npos);
  // Index 13 is the same text in English but not in Chinese.
  EXPECT_EQ(LookupText(13), text);
  UseLanguage(0x0804);
  EXPECT_EQ(LookupText(13), L"请升级到最新版本");
  EXPECT_EQ(LookupText(14).substr(0, 6), L"1. 按住 ");
}

TEST_F(TextsTest, StringIdsOutsideTheBlocksAreEmpty) {
  EXPECT_EQ(LoadStringResource(129), L"搜索");
  EXPECT_EQ(LoadStringResource(146), L"固件不匹配！");
  EXPECT_EQ(LoadStringResource(238), L"Search");
  EXPECT_EQ(LoadStringResource(255), L"The Firmware not recognized!");
  for (int id : {128, 147, 159, 224, 237, 256}) EXPECT_EQ(LoadStringResource(id), L"") << id;
  UseLanguage(0x0409);
  EXPECT_EQ(LookupText(18), L"");
  EXPECT_EQ(LookupText(-1), L"");
}

// Texts added later have blocks of their own (Chinese 200 + index, English
// 300 + index), so the first two keep their ids and nothing lands between.
TEST_F(TextsTest, AddedTextsHaveBlocksOfTheirOwn) {
  EXPECT_EQ(LoadStringResource(301), L"更新成功。");
  EXPECT_EQ(LoadStringResource(401), L"Firmware updated!");
  for (int id : {299, 303, 399, 403}) EXPECT_EQ(LoadStringResource(id), L"") << id;
  UseLanguage(0x0409);
  EXPECT_EQ(LookupText(kTextUnconfirmedLabel), L"Sent, not confirmed");
  UseLanguage(0x0804);
  EXPECT_EQ(LookupText(kTextUnconfirmedLabel), L"已发送，未确认");
}

// "Upgraded" only where the version went up: a release after its betas, a
// controller without firmware or of unknown version; "updated" otherwise.
TEST_F(TextsTest, UpgradedOnlyWhenTheVersionGoesUp) {
  struct Case {
    std::uint32_t package, device;
    int text;
  } cases[] = {
      {140, 137, kTextUpgraded},     {137, 140, kTextUpdated},          {140, 140, kTextUpdated},
      {140, 0x2008C, kTextUpgraded}, {0x2008C, 140, kTextUpdated},      {0x3008C, 0x2008C, kTextUpgraded},
      {140, VERSION_NO_FIRMWARE, kTextUpgraded}, {140, VERSION_UNKNOWN, kTextUpgraded},
  };
  for (const Case& c : cases) EXPECT_EQ(ConfirmedUpdateText(c.package, c.device), c.text) << c.package << " " << c.device;
}

// Both forms of the confirmation line come from one value: the dialog's
// prints the controller's word as it is (an unknown one too), the
// terminal's names it in words and adds the relation the JSON carries.
TEST_F(TextsTest, VersionChangeInBothForms) {
  const TerminalVersionWords words{"unknown", "no valid firmware", "downgrade", "same version"};
  struct Case {
    std::uint32_t package, device;
    const char* relation;
    const wchar_t* dialog;
    const char* terminal;
  } cases[] = {
      {140, 137, "upgrade", L"New firmware 1.40 and current is 1.37\n", "New firmware 1.40 and current is 1.37"},
      {137, 140, "downgrade", L"New firmware 1.37 and current is 1.40\n",
       "New firmware 1.37 and current is 1.40 (downgrade)"},
      {140, 140, "same", L"New firmware 1.40 and current is 1.40\n",
       "New firmware 1.40 and current is 1.40 (same version)"},
      {140, VERSION_UNKNOWN, "unknown", L"New firmware 1.40 and current is 231.30 beta23130\n",
       "New firmware 1.40 and current is unknown"},
      {137, VERSION_NO_FIRMWARE, "unknown", L"New firmware 1.37 and current is 655.35 beta65535\n",
       "New firmware 1.37 and current is no valid firmware"},
      // A release comes after every beta of its number.
      {0x2008C, 137, "upgrade", L"New firmware 1.40 beta2 and current is 1.37\n",
       "New firmware 1.40 beta2 and current is 1.37"},
      {140, 0x2008C, "upgrade", L"New firmware 1.40 and current is 1.40 beta2\n",
       "New firmware 1.40 and current is 1.40 beta2"},
      {0x2008C, 140, "downgrade", L"New firmware 1.40 beta2 and current is 1.40\n",
       "New firmware 1.40 beta2 and current is 1.40 (downgrade)"},
      {0x2008C, 0x3008C, "downgrade", L"New firmware 1.40 beta2 and current is 1.40 beta3\n",
       "New firmware 1.40 beta2 and current is 1.40 beta3 (downgrade)"},
      {0x3008C, 0x3008C, "same", L"New firmware 1.40 beta3 and current is 1.40 beta3\n",
       "New firmware 1.40 beta3 and current is 1.40 beta3 (same version)"},
      {1000, 502, "upgrade", L"New firmware 10.00 and current is 5.02\n", "New firmware 10.00 and current is 5.02"},
  };
  UseLanguage(0x0409);
  for (const Case& c : cases) {
    const VersionChange change = DescribeVersionChange(c.package, c.device);
    EXPECT_STREQ(RelationKey(change.relation), c.relation) << std::hex << c.package << " " << c.device;
    EXPECT_EQ(ConfirmationText(change), c.dialog) << std::hex << c.package << " " << c.device;
    EXPECT_EQ(TerminalConfirmationText(change, words), c.terminal) << std::hex << c.package << " " << c.device;
  }
}

// The dialog's words follow the language of the moment; the terminal's
// own words are the ones it is given, placed after the dialog's.
TEST_F(TextsTest, VersionChangeInChinese) {
  const TerminalVersionWords words{"未知", "没有有效固件", "降级", "相同版本"};
  UseLanguage(0x0804);
  EXPECT_EQ(ConfirmationText(DescribeVersionChange(0x2008C, 140)), L"升级新固件 1.40 beta2 当前版本为 1.40\n");
  EXPECT_EQ(TerminalConfirmationText(DescribeVersionChange(137, 140), words), "升级新固件 1.37 当前版本为 1.40 (降级)");
  EXPECT_EQ(TerminalConfirmationText(DescribeVersionChange(137, VERSION_NO_FIRMWARE), words),
            "升级新固件 1.37 当前版本为 没有有效固件");
}

TEST(LanguageTest, LocaleNamesMapToLanguageIds) {
  struct Case {
    const char* name;
    std::uint16_t lang;
  } cases[] = {
      {"zh_CN.UTF-8", 0x0804}, {"zh_CN", 0x0804},  {"zh_CN@pinyin", 0x0804}, {"zh_TW.UTF-8", 0x0409},
      {"zh_HK", 0x0409},       {"en_US.UTF-8", 0x0409}, {"C", 0x0409},       {"", 0x0409},
      {"zh_CNX", 0x0409},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::LanguageFromLocaleName(c.name), c.lang) << c.name;
}

}  // namespace
