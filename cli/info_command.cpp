// info PACKAGE: the records of a package, from their headers only.
#include <cstdio>

#include "cli/cli_texts.h"
#include "cli/commands.h"
#include "cli/output.h"
#include "platform/utf.h"

namespace cli {

// Walks the package again to print it: scan already holds the count and the verdict. Needs one
// operand in o.args, which ParseOptions checks for info. The JSON goes out through several Write
// calls, each locked on its own, so no other JSON line may be emitted between the first and the
// last.
int CommandInfo(const Options& o, const PackageFile& pkg, const PackageScan& scan) {
  Output& out = Out();
  const std::string& name = o.args[0];
  out.Line(name + ": " + Text(scan.records == 1 ? Tx::kPackageSizeOne : Tx::kPackageSize,
                              std::to_string(pkg.map.Size()), std::to_string(scan.records)));
  if (scan.records != 0 && !out.quiet) out.Line(Text(Tx::kInfoColumns));
  // The JSON line is written a record at a time: a package of 100 000
  // records never stands in memory as one string.
  JsonLine head("package");
  head.Add("path", platform::ToUtf8(pkg.path)).Add("size", static_cast<std::int64_t>(pkg.map.Size()));
  std::string text = head.Text();
  // Text() closes the object; dropping its "}" leaves it open for the records array.
  text.pop_back();
  out.json.Write(text + ",\"records\":[");
  std::size_t i = 0;
  WalkPackage(pkg.map, [&](const PackageRecord& record) {
    const firmware_Header& h = record.header;
    const std::string version = platform::ToUtf8(VersionText(h.version));
    if (!out.quiet)
      std::fprintf(out.human, "  %-3zu %10lld  0x%04x   %-14s 0x%08x  %10u\n", i,
                   static_cast<long long>(record.offset), h.pid, version.c_str(), h.address, h.length);
    JsonLine r(nullptr);
    r.Add("index", static_cast<std::int64_t>(i))
        .Add("offset", static_cast<std::int64_t>(record.offset))
        .Add("pid", Hex(h.pid, 4))
        .Add("version", version)
        .Add("version_word", static_cast<std::int64_t>(h.version))
        .Add("address", Hex(h.address, 8))
        .Add("length", static_cast<std::int64_t>(h.length));
    std::string item = r.Text();
    // The comma goes before each record but the first, so the array never ends in one and a
    // package without records gives [].
    if (i) item.insert(item.begin(), ',');
    out.json.Write(item);
    ++i;
    return true;
  });
  JsonLine tail(nullptr);
  tail.Add("valid", scan.problem.ok);
  if (!scan.problem.ok) tail.Add("problem", platform::ToUtf8(scan.problem.message));
  text = tail.Text();
  // {"valid":true} becomes ,"valid":true}, which continues the object that head opened and closes
  // it.
  text[0] = ',';
  out.json.Write("]" + text + "\n");
  // The records walked are already printed by now; the package is still refused, with exit code 4.
  if (!scan.problem.ok) {
    out.Error(name + ": " + Reason(scan.problem.message));
    return out.Outcome(kExitRefused, "refused", Reason(scan.problem.message));
  }
  return out.Outcome(kExitDone, "done");
}

}  // namespace cli
