// How a change of firmware version is worded, for every front end: the two
// version words and how they relate, as one value, and each front end's
// form of the confirmation line built from it, so that the dialog's
// question, the terminal's line and the terminal's JSON cannot disagree
// about what the change is.
#pragma once

#include <cstdint>
#include <string>

enum class VersionRelation {
  kUpgrade,
  kDowngrade,
  kSame,
  // The controller's version was never read, or it holds no valid firmware:
  // nothing to compare with.
  kUnknown,
};

struct VersionChange {
  std::uint32_t package_version = 0;
  std::uint32_t device_version = 0;
  VersionRelation relation = VersionRelation::kUnknown;
};

VersionChange DescribeVersionChange(std::uint32_t package_version, std::uint32_t device_version);

// The relation as the terminal's JSON names it: "upgrade", "downgrade",
// "same" or "unknown".
const char* RelationKey(VersionRelation relation);

// The dialog's question: "New firmware 1.40 and current is 1.37\n", with
// the beta numbers where there are any, in the texts of the moment. The
// controller's word is printed as it is, whatever it means.
std::wstring ConfirmationText(const VersionChange& change);

// The terminal's own words (UTF-8, in the terminal's language, which may
// differ from the dialog texts' for a Chinese variant other than 0x0804).
struct TerminalVersionWords {
  std::string unknown;      // the controller's version was never read
  std::string no_firmware;  // the controller holds no valid firmware
  std::string downgrade;
  std::string same_version;
};

// The terminal's line, without a line break: "New firmware 1.37 and current
// is 1.40 (downgrade)"; the controller's version in words where it has none.
std::string TerminalConfirmationText(const VersionChange& change, const TerminalVersionWords& words);
