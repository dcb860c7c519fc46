// The terminal's commands; each returns the exit code, having written its
// JSON outcome.
#pragma once

#include "cli/backend.h"
#include "cli/files.h"
#include "cli/options.h"
#include "cli/package_scan.h"

namespace cli {

class StopSource;

// list: every attached controller, examined on its own.
int CommandList(const Options& o, Backend& backend);
// info PACKAGE: its records.
int CommandInfo(const Options& o, const PackageFile& pkg, const PackageScan& scan);
// flash PACKAGE: one controller, or each of them with --all, on one path.
int CommandFlash(const Options& o, Backend& backend, const PackageFile& pkg, const PackageScan& scan,
                 const StopSource& stop);
// doctor: every HID interface and why it is or is not taken (cli/doctor.h).
int CommandDoctor(const Options& o, Backend& backend);

}  // namespace cli
