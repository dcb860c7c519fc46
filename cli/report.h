// report DIR [FILE...]: one folder to attach to a bug report: doctor's
// findings (text and JSON), the program's versions and build settings, and
// the recording and trace of the failed run (the files given), copied.
#pragma once

#include "cli/backend.h"
#include "cli/options.h"

namespace cli {

int CommandReport(const Options& o, Backend& backend);

// After a failed flash run with --record or --trace-file: where they are,
// and the command that gathers them into a report.
void PrintReportHint(const Options& o);

}  // namespace cli
