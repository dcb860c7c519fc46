/*
 * Turns a text index into a string id of the current language's block, then finds that id by a
 * linear search through one table compiled in from texts.inc. The wording for a confirmed update
 * is chosen here too, as an index to look up.
 */
#include <cstddef>
#include <string>

#include "app/texts.h"
#include "app/version_change.h"
#include "platform/language.h"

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

// n is the index expected next: pairs below 18 must come as 0, 1, 2 and so on, while added ones
// (100 and up) are passed over wherever they stand.
constexpr bool FirstBlockComplete() {
  int n = 0;
  for (const TextPair& t : kTexts) {
    if (t.index < kTextCount && t.index != n) return false;
    if (t.index < kTextCount) ++n;
  }
  return n == kTextCount;
}
static_assert(FirstBlockComplete(), "one pair per text index 0..17, in order");

// Index 4 gives 129 + 4 = 133; index 100 gives 200 + 100 = 300.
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
  const VersionRelation relation = DescribeVersionChange(package_version, device_version).relation;
  return relation == VersionRelation::kDowngrade || relation == VersionRelation::kSame ? kTextUpdated
                                                                                         : kTextUpgraded;
}
