// The one walk over a package's record headers that the terminal makes:
// the record count, the first problem, and where the record of each product
// looked up by pid lies, so that nothing walks the headers again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "cli/files.h"
#include "firmware/package.h"

namespace cli {

struct PackageScan {
  std::size_t records = 0;
  PackageProblem problem;
  // The first record of each product whose record is looked up by pid
  // (the alternate-layout loaders), in the order met.
  std::vector<std::pair<std::uint32_t, std::int64_t>> by_pid;

  // The offset of the record a boot loader of product `pid` gets: the
  // first one with its pid for the loaders that look theirs up, else the
  // first record; nullopt when the package has none for it.
  std::optional<std::int64_t> RecordFor(std::uint32_t pid) const;
};

// Walks every header of `pkg` once. `each`, when given, sees every record.
PackageScan ScanPackage(const PackageFile& pkg, const std::function<void(const PackageRecord&)>& each = nullptr);

// Opens the package named on the command line and scans it; on failure
// reports it (exit 4, JSON outcome) and returns false with *code set.
bool OpenPackage(const std::string& arg, PackageFile* pkg, PackageScan* scan, int* code);

}  // namespace cli
