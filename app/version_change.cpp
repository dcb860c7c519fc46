/*
 * Compares the package's version word with the controller's once, in DescribeVersionChange, and
 * words the resulting value in three forms: a fixed key, the dialog's question and the terminal's
 * line. The wording functions take the relation as stored and do not compare again, which is what
 * keeps them in agreement.
 */
#include "app/version_change.h"

#include "app/texts.h"
#include "firmware/package.h"
#include "platform/trace.h"
#include "platform/utf.h"
#include "protocol/constants.h"
#include "protocol/version_word.h"

VersionChange DescribeVersionChange(std::uint32_t package_version, std::uint32_t device_version) {
  VersionChange change;
  change.package_version = package_version;
  change.device_version = device_version;
  // These two words are markers, not versions, so they are sorted out before the comparison, which
  // would otherwise be asked to rank them.
  if (device_version == VERSION_UNKNOWN || device_version == VERSION_NO_FIRMWARE) {
    change.relation = VersionRelation::kUnknown;
  } else {
    const int order = CompareVersionWords(package_version, device_version);
    change.relation = order < 0 ? VersionRelation::kDowngrade : order == 0 ? VersionRelation::kSame
                                                                           : VersionRelation::kUpgrade;
  }
  return change;
}

const char* RelationKey(VersionRelation relation) {
  switch (relation) {
    case VersionRelation::kUpgrade:
      return "upgrade";
    case VersionRelation::kDowngrade:
      return "downgrade";
    case VersionRelation::kSame:
      return "same";
    case VersionRelation::kUnknown:
      break;
  }
  return "unknown";
}

std::wstring ConfirmationText(const VersionChange& change) {
  // The low 16 bits hold the version times 100, the high 16 the beta number: 0x0002008C gives 140
  // / 100.0 = 1.40 and beta 2.
  const double n = (change.package_version & 0xFFFF) / 100.0;
  const double d = (change.device_version & 0xFFFF) / 100.0;
  const int nb = static_cast<int>(change.package_version >> 16);
  const int db = static_cast<int>(change.device_version >> 16);
  const std::wstring new_firmware = LookupText(kTextNewFirmware);
  const std::wstring current_is = LookupText(kTextCurrentIs);
  const wchar_t* nf = new_firmware.c_str();
  const wchar_t* ci = current_is.c_str();
  // A beta number of 0 means no beta, so each of the four forms prints only the beta numbers that
  // are there.
  if (nb != 0 && db != 0) return platform::Format(L"%ls %.02f beta%d %ls %.02f beta%d\n", nf, n, nb, ci, d, db);
  if (nb != 0) return platform::Format(L"%ls %.02f beta%d %ls %.02f\n", nf, n, nb, ci, d);
  if (db != 0) return platform::Format(L"%ls %.02f %ls %.02f beta%d\n", nf, n, ci, d, db);
  return platform::Format(L"%ls %.02f %ls %.02f\n", nf, n, ci, d);
}

std::string TerminalConfirmationText(const VersionChange& change, const TerminalVersionWords& words) {
  std::string current;
  if (change.device_version == VERSION_UNKNOWN)
    current = words.unknown;
  else if (change.device_version == VERSION_NO_FIRMWARE)
    current = words.no_firmware;
  else
    current = platform::ToUtf8(VersionText(change.device_version));
  std::string text = platform::ToUtf8(LookupText(kTextNewFirmware)) + " " +
                     platform::ToUtf8(VersionText(change.package_version)) + " " +
                     platform::ToUtf8(LookupText(kTextCurrentIs)) + " " + current;
  // An upgrade or an unknown relation gets no suffix.
  if (change.relation == VersionRelation::kDowngrade) text += " (" + words.downgrade + ")";
  if (change.relation == VersionRelation::kSame) text += " (" + words.same_version + ")";
  return text;
}
