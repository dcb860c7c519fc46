// The program's version, as --version, doctor, reports and recordings say it.
#pragma once

namespace cli {
constexpr const char kProgramVersion[] = "2.30";
}  // namespace cli
