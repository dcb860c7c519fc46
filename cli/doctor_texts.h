// doctor's words, in English and Chinese after the language of the texts.
#pragma once

#include <string>

#include "cli/doctor.h"

namespace cli {

// One line's text for an interface (after its path and ids).
std::string VerdictText(const InterfaceFinding& f);
// The indented lines that say how to fix what the verdict names (empty when
// nothing is to be fixed); `system` gives the udev rule and the groups.
std::string FixText(const InterfaceFinding& f, const SystemFacts& system);
// "udev rule: ...", "user: ...", "program: ...", "system: ..." lines.
std::string ChecksText(const Diagnosis& d);
std::string InterfacesHeading();
std::string NoInterfacesText();
std::string ResultText(const Diagnosis& d);
// The JSON key of a verdict.
const char* VerdictKey(Verdict v);
// A system error by its symbolic name (EACCES), the same in every language.
std::string ErrnoName(int error);

}  // namespace cli
