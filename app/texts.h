// The dialog's texts by index, in the user interface language of the moment.
#pragma once

#include <cstdint>
#include <string>

constexpr int kTextCount = 18;
constexpr int kZhStringBase = 129;  // Chinese texts: string ids 129..146
constexpr int kEnStringBase = 238;  // English texts: string ids 238..255
// Texts added later, from index 100 on, in blocks of their own so that the
// first ones keep their ids: Chinese at 200 + index, English at 300 + index.
constexpr int kAddedTextFirst = 100;
constexpr int kAddedZhStringBase = 200;
constexpr int kAddedEnStringBase = 300;

// String resource by id; empty when the id holds no text.
std::wstring LoadStringResource(int id);
// Text `index` (not range-checked: an index without text gives "").
std::wstring LookupText(int index);

// Text indices used by the program.
enum TextIndex : int {
  kTextFileType = 3,
  kTextUpgraded = 4,
  kTextNewFirmware = 5,
  kTextTitle = 6,
  kTextUpdateFailure = 7,
  kTextUseBootMode = 11,
  kTextButton = 12,
  kTextInstructions = 14,
  kTextCurrentIs = 15,
  kTextNotRecognized = 17,
  // The firmware was sent, the controller did not confirm it (message box).
  kTextUnconfirmed = 100,
  // A confirmed update that is no upgrade (a downgrade, a re-flash).
  kTextUpdated = 101,
  // The success label's text after an unconfirmed update.
  kTextUnconfirmedLabel = 102,
};

// The text shown for an update the controller confirmed: "Firmware
// upgraded!" when the version went up (or the old one was not known),
// "Firmware updated!" for a downgrade or the same version again.
int ConfirmedUpdateText(std::uint32_t package_version, std::uint32_t device_version);
