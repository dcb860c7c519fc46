#include <cstddef>
#include <string>

#include "app/texts.h"
#include "protocol/constants.h"
#include "protocol/version_word.h"
#include "platform/language.h"
#include "platform/trace.h"

namespace {
struct TextPair {
  int index;
  const wchar_t* zh;
  const wchar_t* en;
};
constexpr TextPair kTexts[] = {
#define VARNIX_TEXT(index, zh, en) {index, zh, en},
#include "app/resources/texts.inc"
#undef VARNIX_TEXT
};

constexpr bool FirstBlockComplete() {
  int n = 0;
  for (const TextPair& t : kTexts) {
    if (t.index < kTextCount && t.index != n) return false;
    if (t.index < kTextCount) ++n;
  }
  return n == kTextCount;
}
static_assert(FirstBlockComplete(), "one pair per text index 0..17, in order");

int ZhId(int index) { return index < kTextCount ? kZhStringBase + index : kAddedZhStringBase + index; }
int EnId(int index) { return index < kTextCount ? kEnStringBase + index : kAddedEnStringBase + index; }
}  // namespace

std::wstring LoadStringResource(int id) {
  for (const TextPair& t : kTexts) {
    if (ZhId(t.index) == id) return t.zh;
    if (EnId(t.index) == id) return t.en;
  }
  return std::wstring();  // an id without text gives an empty string
}

std::wstring LookupText(int index) {
  const bool zh = platform::GetUserDefaultUILanguage() == platform::kLangZhCN;
  if (index >= kAddedTextFirst) return LoadStringResource(zh ? ZhId(index) : EnId(index));
  // Not range-checked: an index next to the blocks gives "".
  return LoadStringResource((zh ? kZhStringBase : kEnStringBase) + index);
}

int ConfirmedUpdateText(std::uint32_t package_version, std::uint32_t device_version) {
  if (device_version == VERSION_UNKNOWN || device_version == VERSION_NO_FIRMWARE) return kTextUpgraded;
  return CompareVersionWords(package_version, device_version) > 0 ? kTextUpgraded : kTextUpdated;
}

std::wstring ConfirmationText(std::uint32_t package_version, std::uint32_t device_version) {
  const double n = (package_version & 0xFFFF) / 100.0;
  const double d = (device_version & 0xFFFF) / 100.0;
  const int nb = static_cast<int>(package_version >> 16);
  const int db = static_cast<int>(device_version >> 16);
  const std::wstring new_firmware = LookupText(kTextNewFirmware);
  const std::wstring current_is = LookupText(kTextCurrentIs);
  const wchar_t* nf = new_firmware.c_str();
  const wchar_t* ci = current_is.c_str();
  if (nb != 0 && db != 0) return platform::Format(L"%ls %.02f beta%d %ls %.02f beta%d\n", nf, n, nb, ci, d, db);
  if (nb != 0) return platform::Format(L"%ls %.02f beta%d %ls %.02f\n", nf, n, nb, ci, d);
  if (db != 0) return platform::Format(L"%ls %.02f %ls %.02f beta%d\n", nf, n, ci, d, db);
  return platform::Format(L"%ls %.02f %ls %.02f\n", nf, n, ci, d);
}
