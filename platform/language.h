// The user interface language, as a Windows language id (0x0804: Chinese as
// used in the People's Republic of China). Asked anew at every text lookup.
#pragma once

#include <cstdint>
#include <functional>

namespace platform {

constexpr std::uint16_t kLangZhCN = 0x0804;
constexpr std::uint16_t kLangEnUS = 0x0409;

// Overrides the system's answer (tests, --lang); an empty function restores it.
void SetUiLanguageOverride(std::function<std::uint16_t()> lang);

// GetUserDefaultUILanguage on Windows; LC_ALL, LC_MESSAGES, LANG elsewhere.
std::uint16_t GetUserDefaultUILanguage();

// The mapping used off Windows: a locale name such as "zh_CN.UTF-8" gives
// 0x0804; other names, and "C" or empty, give 0x0409.
std::uint16_t LanguageFromLocaleName(const char* name);

}  // namespace platform
