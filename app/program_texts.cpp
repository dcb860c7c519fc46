/*
 * Words the busy-controller notice in Chinese or English, asking for the interface language at
 * each call, so nothing is cached between calls.
 */
#include "app/program_texts.h"

#include "platform/language.h"

namespace {
bool Chinese() { return platform::GetUserDefaultUILanguage() == platform::kLangZhCN; }
}  // namespace

std::wstring ControllerBusyReason() {
  return Chinese() ? L"手柄正被另一个程序使用" : kControllerBusyOutcome;
}

std::wstring ControllerBusyMessage() {
  return Chinese() ? L"手柄正被另一个程序使用。请先关闭那个程序，再重试。"
                   : L"The controller is in use by another program. Close that program, then try again.";
}
