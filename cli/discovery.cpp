/*
 * Narrows the found controllers to the ones a command works on, trying --all first, then --device,
 * then a lone controller, and last a numbered question. The list and the prompts go to the error
 * stream, and failures end through Output::Outcome with an exit code and a key. `chosen` is
 * cleared before the first branch, so it never keeps entries from an earlier call.
 */
#include "cli/discovery.h"

#include <cstdio>
#include <cstdlib>

#include "cli/cli_texts.h"
#include "cli/output.h"
#include "cli/tty.h"
#include "platform/native_path.h"


namespace cli {

int ChooseControllers(const Options& o, platform::HidBus& bus, std::vector<Controller>* chosen) {
  Output& out = Out();
  const std::vector<Controller> found = FindControllers(bus);
  chosen->clear();
  if (o.all) {
    *chosen = found;
    return kExitDone;
  }
  if (!o.device.empty()) {
    for (const Controller& c : found)
      if (platform::NarrowPath(c.path) == o.device) {
        chosen->push_back(c);
        return kExitDone;
      }
    out.Error(Text(Tx::kNoControllerAt, o.device));
    return out.Outcome(kExitNoController, "no-controller", "no controller at " + o.device);
  }
  // An empty search reaches this branch only without --device; with --device it has already ended
  // as kExitNoController.
  if (found.size() <= 1) {
    *chosen = found;
    return kExitDone;
  }
  std::fprintf(out.errors, "%s\n", Text(Tx::kSeveral).c_str());
  for (std::size_t i = 0; i < found.size(); ++i)
    std::fprintf(out.errors, "  %zu. %s  %s  %04x:%04x\n", i + 1, platform::NarrowPath(found[i].path).c_str(),
                 PersonalityName(found[i].personality).c_str(), found[i].vendor_id, found[i].product_id);
  // The list is printed before this test, so a script that is turned away still sees the paths it
  // can pass to --device.
  if (o.json || o.yes || !isatty(fileno(stdin))) {
    out.Error(Text(Tx::kChooseWithDevice));
    return out.Outcome(kExitUsage, "usage", "several controllers are attached; choose one with --device PATH");
  }
  // Asked again until a number of the list is given; the end of input
  // (Ctrl-D) cancels.
  for (;;) {
    std::fprintf(out.errors, "%s", Text(Tx::kWhichController, std::to_string(found.size())).c_str());
    std::fflush(out.errors);
    std::string line;
    int c;
    while ((c = std::fgetc(stdin)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // Only an end of input on an empty line cancels. Characters typed before it still count as an
    // answer, and if they are refused, the next round reads the end again and stops here.
    if (c == EOF && line.empty()) {
      std::fprintf(out.errors, "\n");
      out.Error(Text(Tx::kNoneChosen));
      return out.Outcome(kExitCancelled, "cancelled", "no controller was chosen");
    }
    char* end = nullptr;
    const unsigned long n = std::strtoul(line.c_str(), &end, 10);
    while (end && (*end == ' ' || *end == '\t' || *end == '\r')) ++end;
    // "2" followed by blanks or a carriage return picks found[1], while "2x" stops at the x and is
    // refused. An empty line leaves `end` at the start, and an overflowing number becomes the
    // largest value, which is above the list's size.
    if (end != line.c_str() && end && *end == '\0' && n >= 1 && n <= found.size()) {
      chosen->push_back(found[n - 1]);
      return kExitDone;
    }
    std::fprintf(out.errors, "%s\n", Text(Tx::kNotInList, line, std::to_string(found.size())).c_str());
  }
}

}  // namespace cli
