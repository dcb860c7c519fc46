/*
 * Holds the program's single output and the renderings its commands share. Commands get it from
 * Out(), print through Line and Error, and finish by returning what Outcome gives back, since a
 * hook may have changed the exit code on the way. People see versions and personalities as words
 * in the chosen language, while the JSON lines get fixed keys, null or "none".
 */
#include "cli/output.h"

#include "cli/cli_texts.h"
#include "platform/trace.h"
#include "platform/utf.h"
#include "protocol/constants.h"
#include "firmware/package.h"
#if defined(VARNIX_HAVE_LINUX_BACKEND)
#include "platform/linux/linux_hid_bus.h"
#endif

namespace cli {

Output& Out() {
  static Output out;
  return out;
}

void Output::Line(const std::string& text) {
  if (quiet) return;
  std::fprintf(human, "%s\n", text.c_str());
  std::fflush(human);
}

void Output::Error(const std::string& text) {
  std::fprintf(errors, "varnix-update: %s\n", text.c_str());
  std::fflush(errors);
}

int Output::Outcome(int code, const char* result, const std::string& message, const char* verify) {
  if (before_outcome) {
    // Taken out and cleared before it runs, so an Outcome call made inside the hook does not run
    // it again. The explicit null is needed: a moved-from std::function has an unspecified value.
    const std::function<void(int*)> before = std::move(before_outcome);
    before_outcome = nullptr;
    const int was = code;
    before(&code);
    // A hook that leaves the code alone keeps the caller's result; one that turns 0 into 1 makes
    // "done" into "failed". The message stays as it was.
    if (code != was) result = "failed";
  }
  JsonLine line("outcome");
  line.Add("result", result).Add("exit_code", std::int64_t{code});
  if (verify) line.Add("verify", verify);
  if (!message.empty()) line.Add("message", message);
  json.Emit(line);
  // Kept in the trace too: standard output may have no reader left (a
  // closed pipe, a terminal that went away) when the run ends.
  TRACE_PLAIN(L"outcome %ls exit_code %d\n", platform::FromUtf8(result).c_str(), code);
  return code;
}

// digits is the least width: Hex(0x3009, 8) gives 0x00003009. The buffer has room for 13 digits.
std::string Hex(std::uint32_t value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%0*x", digits, value);
  return text;
}

std::string PersonalityName(Personality p) {
  switch (p) {
    case Personality::kAppUpdater:
      return Text(Tx::kAppUpdaterName);
    case Personality::kBootLoader:
      return Text(Tx::kBootLoaderName);
    default:
      return Text(Tx::kRefused);
  }
}

const char* PersonalityKey(bool boot) { return boot ? "boot-loader" : "app-updater"; }

std::string DeviceVersionText(std::uint32_t word) {
  // The two marker words are caught first, so VersionText is not called with either.
  if (word == VERSION_UNKNOWN) return Text(Tx::kCurrentUnknown);
  if (word == VERSION_NO_FIRMWARE) return Text(Tx::kNoValidFirmware);
  return platform::ToUtf8(VersionText(word));
}

TerminalVersionWords TerminalWords() {
  return TerminalVersionWords{Text(Tx::kCurrentUnknown), Text(Tx::kNoValidFirmware), Text(Tx::kDowngrade),
                              Text(Tx::kSameVersion)};
}

void AddVersion(JsonLine& line, const char* key, std::uint32_t word) {
  if (word == VERSION_UNKNOWN)
    line.AddNull(key);
  else if (word == VERSION_NO_FIRMWARE)
    line.Add(key, "none");
  else
    line.Add(key, platform::ToUtf8(VersionText(word)));
}

void PrintNoControllerHint(bool simulated) {
  Output& out = Out();
  out.Error(Text(Tx::kNoController));
  // The error above is printed under -q as well; the hints below are not.
  if (simulated || out.quiet) return;
#if defined(VARNIX_HAVE_LINUX_BACKEND)
  // A controller that is there but closed to this user is the usual case.
  for (const platform::HidrawNode& node : platform::ListHidrawNodes()) {
    // Only nodes that failed to open go on, and their ids must be known for the test that follows.
    if (!node.ids_known || node.open_errno == 0) continue;
    if (ClassifyIds(node.vendor_id, node.product_id) == Personality::kRefused) continue;
    char ids[16];
    std::snprintf(ids, sizeof ids, "%04x:%04x", node.vendor_id, node.product_id);
    std::fprintf(out.errors, "%s\n",
                 Text(Tx::kCannotOpenNode, node.devnode, ids, ErrnoText(node.open_errno)).c_str());
  }
#endif
  // fputs adds no line end, so the text has to bring its own.
  std::fputs(Text(Tx::kNoControllerHint).c_str(), out.errors);
}

}  // namespace cli
