/*
 * Opens a package and sums it up in one walk: the record count, the verdict of the walk, and where
 * the first record of each alternate-layout pid lies. RecordFor later picks a record from that
 * summary without walking the package again.
 */
#include "cli/package_scan.h"

#include "cli/options.h"
#include "cli/output.h"

namespace cli {

std::optional<std::int64_t> PackageScan::RecordFor(std::uint32_t pid) const {
  // Other pids take the record at offset 0, whatever pid it carries; an alternate-layout pid needs
  // an exact match.
  if (!IsAltLayoutPid(pid)) return records == 0 ? std::nullopt : std::optional<std::int64_t>(0);
  for (const auto& [record_pid, offset] : by_pid)
    if (record_pid == pid) return offset;
  return std::nullopt;
}

PackageScan ScanPackage(const PackageFile& pkg, const std::function<void(const PackageRecord&)>& each) {
  PackageScan scan;
  scan.problem = WalkPackage(pkg.map, [&](const PackageRecord& record) {
    ++scan.records;
    const std::uint32_t pid = record.header.pid;
    if (IsAltLayoutPid(pid)) {
      // The first record of a pid wins: with two at offsets 0 and 500, 0 is kept.
      bool seen = false;
      for (const auto& entry : scan.by_pid) seen = seen || entry.first == pid;
      if (!seen) scan.by_pid.emplace_back(pid, record.offset);
    }
    if (each) each(record);
    return true;
  });
  return scan;
}

// On false the outcome is already printed and *code is the value to return. True does not vouch
// for the records: scan->problem still has to be looked at, as CommandInfo does.
bool OpenPackage(const std::string& arg, PackageFile* pkg, PackageScan* scan, int* code) {
  std::string why;
  if (LoadPackage(arg, pkg, &why) != LoadResult::kOk) {
    Out().Error(arg + ": " + why);
    *code = Out().Outcome(kExitRefused, "refused", arg + ": " + why);
    return false;
  }
  *scan = ScanPackage(*pkg);
  return true;
}

}  // namespace cli
