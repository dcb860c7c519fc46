// Where the terminal's words go: the human text (standard output, or
// standard error under --json; nothing but errors under -q), errors on
// standard error, and the JSON lines. Plus the small renderings several
// commands share (hex, personality, version words).
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "app/version_change.h"
#include "cli/json.h"
#include "hid/hid.h"

namespace cli {

struct Output {
  std::FILE* human = stdout;
  std::FILE* errors = stderr;
  bool quiet = false;
  JsonOut json;
  // Runs once, just before the next outcome line; may change its exit code.
  std::function<void(int* code)> before_outcome;

  // A line of human text (dropped under -q).
  void Line(const std::string& text);
  // "varnix-update: TEXT" on the error stream, under -q too.
  void Error(const std::string& text);
  // The last JSON line of every command; returns `code`.
  int Outcome(int code, const char* result, const std::string& message = std::string(),
              const char* verify = nullptr);
};

// The program's one output, set up by main before any command runs.
Output& Out();

std::string Hex(std::uint32_t value, int digits);
std::string PersonalityName(Personality p);
const char* PersonalityKey(bool boot);
// The controller's version word as the terminal shows it: "1.37",
// "unknown" (never read) or "no valid firmware".
std::string DeviceVersionText(std::uint32_t word);
// The words of the terminal's confirmation line, in its language.
TerminalVersionWords TerminalWords();
// null for an unknown version, "none" for no valid firmware.
void AddVersion(JsonLine& line, const char* key, std::uint32_t word);
// No controller: says so, and on a real bus names the nodes this user may
// not open (the usual cause).
void PrintNoControllerHint(bool simulated);

}  // namespace cli
