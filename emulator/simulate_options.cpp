/*
 * Reads a controller description such as "app:version=1.37,late=3@500", builds the device model it
 * describes and plugs it into the emulated bus. ParseSimulateOptions splits the text into a kind
 * and items; a Parser writes each item into the SimulateOptions, trying the fault keys first and
 * then the keys of the chosen kind. MakeSimulatedDevice turns the finished options into models
 * and, when a restart is wanted, wraps the model in a RestartingDevice. PlugSimulatedDevice comes
 * last and gives a composite device two interfaces. Keys that are not given keep the defaults of
 * SimulateOptions.
 */
#include "emulator/simulate_options.h"

#include <cctype>
#include <charconv>
#include <initializer_list>
#include <set>
#include <string>
#include <vector>

#include "emulator/emulated_bus.h"

namespace sim {

namespace {

constexpr std::uint16_t kUpdaterProductId = 0x5750;
constexpr std::uint16_t kBootLoaderProductId = 0x3208;
constexpr std::uint32_t kNoFirmware = 0xFFFFFFFF;
// The 'error' key accepts these two codes and no other.
constexpr std::uint8_t kErrorA = 0x15;
constexpr std::uint8_t kErrorB = 0x18;

// Text of blanks alone gives an empty string. The cast matters: isspace is undefined for a
// negative char.
std::string Trim(const std::string& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Decimal or 0x-hexadecimal, the whole text, at most `max`.
bool ParseNumber(const std::string& text, std::uint64_t max, std::uint64_t* out) {
  const char* first = text.data();
  const char* last = first + text.size();
  int base = 10;
  // A bare "0x" is too short for this branch and then fails as a decimal number at the x.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    first += 2;
    base = 16;
  }
  if (first == last) return false;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(first, last, value, base);
  // from_chars takes no sign, blank or prefix here and reports overflow itself; the end test
  // refuses trailing text, as in "12ms". *out is written only on success.
  if (ec != std::errc() || end != last || value > max) return false;
  *out = value;
  return true;
}

// Digits only, at most `max`.
bool ParseDecimal(const std::string& text, std::uint64_t max, std::uint64_t* out) {
  if (text.empty()) return false;
  for (char c : text)
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  return ParseNumber(text, max, out);
}

// One comma-separated piece of the text. has_value tells "key" from "key=", whose value is present
// but empty.
struct Item {
  std::string key;
  std::string value;
  bool has_value = false;
};

// Writes items into the options one at a time. ApplyFault, ApplyApp and ApplyBoot return whether
// they know the key, not whether its value was good; a bad value sets ok_ to false through Fail.
// Apply puts the two together, so a known key with a bad value reports that value and not an
// unknown key.
class Parser {
 public:
  Parser(SimulateOptions* desc, std::string* error) : desc_(*desc), error_(*error) {}

  bool Apply(const Item& item) {
    // Keys are compared, not values, so "drop=2,drop=3" is refused rather than letting the last
    // one win.
    if (!seen_.insert(item.key).second) return Fail("'" + item.key + "' is given twice");
    if (item.key == "composite") {
      if (item.has_value) return Fail("'composite' takes no value");
      desc_.composite = true;
      return true;
    }
    if (ApplyFault(item)) return ok_;
    if (!ok_) return false;
    // Only the chosen kind's keys are tried, so a boot key such as pid given to an app ends as
    // unknown.
    if (desc_.kind == SimulateOptions::Kind::kApp ? ApplyApp(item) : ApplyBoot(item)) return ok_;
    if (!ok_) return false;
    return Fail("unknown key '" + item.key + "' for " + KindName() + " (known: " + KnownKeys() + ")");
  }

 private:
  std::string KindName() const { return desc_.kind == SimulateOptions::Kind::kApp ? "app" : "boot"; }
  // These lists are text for the message and are not derived from the branches below, so a new key
  // has to be added in both places. refuse_reads and swap appear for boot alone because ApplyFault
  // refuses them for app.
  std::string KnownKeys() const {
    const std::string faults =
        "silent, slow, foreign, wrong_header, error, refuse, unplug, drop, late, duplicate, other_command, chatty, "
        "restart, lose" +
        std::string(desc_.kind == SimulateOptions::Kind::kBoot ? ", refuse_reads, swap" : "");
    return (desc_.kind == SimulateOptions::Kind::kApp
                ? "version, fw, hw, boot, vid, erase_ms, old_version, end_restart, loose, old_version_after_end, "
                  "no_version_after_end, pace, resend, ignored, probe_version, after_end, jitter, draws, "
                : "pid, version, erase_ms, flash_size, header, refusal, guarded, jitter, draws, finish_restart, finish_silent, "
                  "lose_write, ") +
           faults + ", composite";
  }
  Faults& TheFaults() { return desc_.kind == SimulateOptions::Kind::kApp ? desc_.app.faults : desc_.boot.faults; }
  Envelope& TheEnvelope() {
    return desc_.kind == SimulateOptions::Kind::kApp ? desc_.app.envelope : desc_.boot.envelope;
  }

  // Always returns false, so that callers can return it directly. ok_ is not set back to true, and
  // ParseSimulateOptions stops at the first failure.
  bool Fail(const std::string& message) {
    error_ = message;
    ok_ = false;
    return false;
  }
  bool BadValue(const Item& item, const std::string& expected) {
    return Fail("bad value '" + item.value + "' for '" + item.key + "': expected " + expected);
  }
  bool NeedsValue(const Item& item, const std::string& expected) {
    if (item.has_value && !item.value.empty()) return true;
    Fail("'" + item.key + "' needs a value: expected " + expected);
    return false;
  }
  // Sets *out from the item's number; false (and ok_ false) when bad.
  bool Number(const Item& item, std::uint64_t min, std::uint64_t max, const std::string& expected,
              std::uint64_t* out) {
    if (!NeedsValue(item, expected)) return false;
    // A number below min has already been stored in *out when it is refused, so the callers use it
    // only after a true result.
    if (!ParseNumber(item.value, max, out) || *out < min) return BadValue(item, expected);
    return true;
  }
  // Sets *out to the value named by the item, from `names` (matched
  // without regard to case); the message lists them when none matches.
  template <typename T>
  void Choice(const Item& item, std::initializer_list<std::pair<const char*, T>> names, T* out) {
    std::string expected;
    std::size_t i = 0;
    for (const auto& name : names) {
      // i is raised between the two tests: with three names the second sees 2 and gets ", ", the
      // third sees 3 and gets " or ", which makes "repeat, ignore or mixed".
      if (i++) expected += i == names.size() ? " or " : ", ";
      expected += name.first;
    }
    if (!NeedsValue(item, expected)) return;
    const std::string v = Lower(item.value);
    for (const auto& name : names) {
      if (v == name.first) {
        *out = name.second;
        return;
      }
    }
    BadValue(item, expected);
  }
  // A count with a default of 1 when given bare ("foreign" = every answer).
  bool EveryN(const Item& item, std::uint32_t* out) {
    // Tests has_value and not the text: "foreign" means 1, while "foreign=" goes on to Number and
    // is refused.
    if (!item.has_value) {
      *out = 1;
      return true;
    }
    std::uint64_t n = 0;
    if (!Number(item, 1, UINT32_MAX, "a count of 1 or more", &n)) return false;
    *out = static_cast<std::uint32_t>(n);
    return true;
  }

  // True when the key is a fault knob (ok_ tells whether its value was good).
  bool ApplyFault(const Item& item) {
    Faults& f = TheFaults();
    std::uint64_t n = 0;
    const std::string& k = item.key;
    if (k == "silent") {
      if (item.has_value) Fail("'silent' takes no value");
      else f.silent = true;
    } else if (k == "slow") {
      if (Number(item, 0, UINT32_MAX, "milliseconds", &n)) f.slow_ms = static_cast<std::uint32_t>(n);
    } else if (k == "foreign") {
      EveryN(item, &f.foreign_every);
    } else if (k == "wrong_header") {
      EveryN(item, &f.wrong_header_every);
    } else if (k == "drop") {
      if (Number(item, 1, UINT32_MAX, "every Nth answer, N of 1 or more", &n)) f.drop_every = static_cast<std::uint32_t>(n);
    } else if (k == "late") {
      // late=N or late=N@MS: every Nth answer comes MS (default 250) later.
      const std::string expected = "N or N@MS: every Nth answer, MS milliseconds late";
      // True although the value is missing: the key was known, and Fail has already set ok_.
      if (!NeedsValue(item, expected)) return true;
      const std::size_t at = item.value.find('@');
      // The delay starts from the present setting, so "late=3" changes only the count, while
      // "late=3@500" sets both.
      std::uint64_t every = 0, ms = f.late_ms;
      if (!ParseNumber(item.value.substr(0, at), UINT32_MAX, &every) || every == 0 ||
          (at != std::string::npos && !ParseNumber(item.value.substr(at + 1), UINT32_MAX, &ms)))
        return BadValue(item, expected), true;
      f.late_every = static_cast<std::uint32_t>(every);
      f.late_ms = static_cast<std::uint32_t>(ms);
    } else if (k == "duplicate") {
      EveryN(item, &f.duplicate_every);
    } else if (k == "other_command") {
      EveryN(item, &f.other_command_every);
    } else if (k == "chatty") {
      if (Number(item, 1, UINT32_MAX, "milliseconds between reports, 1 or more", &n))
        f.chatty_ms = static_cast<std::uint32_t>(n);
    } else if (k == "lose") {
      if (Number(item, 1, UINT32_MAX, "every Nth output report, N of 1 or more", &n))
        TheEnvelope().lose_report_every = static_cast<std::uint32_t>(n);
    } else if (k == "refuse_reads") {
      // Bare: the image area; =outside_version: all but the version word; =all.
      const std::string v = Lower(item.value);
      // The bare key and "image" set a fault flag; the wider forms are kept in the envelope.
      // "refuse_reads=" matches none of these and is refused.
      if (desc_.kind != SimulateOptions::Kind::kBoot) Fail("'refuse_reads' is a boot loader setting");
      else if (!item.has_value || v == "image") f.refuse_image_reads = true;
      else if (v == "outside_version") TheEnvelope().refuse_reads = Envelope::RefuseReads::kOutsideVersionWord;
      else if (v == "all") TheEnvelope().refuse_reads = Envelope::RefuseReads::kAll;
      else BadValue(item, "image, outside_version or all");
    } else if (k == "restart") {
      const std::string expected = "N or N@MS: after N output reports, back MS later";
      if (!NeedsValue(item, expected)) return true;
      const std::size_t at = item.value.find('@');
      std::uint64_t after = 0, ms = desc_.restart_ms;
      if (!ParseNumber(item.value.substr(0, at), UINT32_MAX, &after) || after == 0 ||
          (at != std::string::npos && !ParseNumber(item.value.substr(at + 1), UINT32_MAX, &ms)))
        return BadValue(item, expected), true;
      desc_.restart_after = static_cast<std::uint32_t>(after);
      desc_.restart_ms = static_cast<std::uint32_t>(ms);
    } else if (k == "swap") {
      const std::string expected = "N@PID or N@PID@MS: after N output reports, a boot loader of product PID";
      if (desc_.kind != SimulateOptions::Kind::kBoot) return Fail("'swap' is a boot loader setting"), true;
      if (!NeedsValue(item, expected)) return true;
      const std::size_t at = item.value.find('@');
      // Stays npos when there is no first '@', so the search does not start from npos + 1, which
      // would be 0.
      const std::size_t at2 = at == std::string::npos ? at : item.value.find('@', at + 1);
      std::uint64_t after = 0, pid = 0, ms = desc_.restart_ms;
      // For "5@0x3208@800" the marks are at 1 and 8, so the product is the 6 characters between
      // them: restart after 5 reports, product 0x3208, back 800 ms later. The missing '@' is
      // tested first, because the later parts are cut relative to it.
      if (at == std::string::npos || !ParseNumber(item.value.substr(0, at), UINT32_MAX, &after) || after == 0 ||
          !ParseNumber(item.value.substr(at + 1, at2 == std::string::npos ? std::string::npos : at2 - at - 1),
                       0xFFFF, &pid) ||
          (at2 != std::string::npos && !ParseNumber(item.value.substr(at2 + 1), UINT32_MAX, &ms)))
        return BadValue(item, expected), true;
      // restart and swap share these two fields, so when both keys are given the later one sets
      // the count, and the time too if it carries @MS.
      desc_.restart_after = static_cast<std::uint32_t>(after);
      desc_.restart_ms = static_cast<std::uint32_t>(ms);
      desc_.swap_pid = static_cast<std::uint32_t>(pid);
    } else if (k == "refuse") {
      if (Number(item, 1, UINT32_MAX, "the first refused report, 1 or more", &n)) f.refuse_from = static_cast<std::uint32_t>(n);
    } else if (k == "unplug") {
      if (Number(item, 1, UINT32_MAX, "a number of reports, 1 or more", &n)) f.unplug_after = static_cast<std::uint32_t>(n);
    } else if (k == "error") {
      const std::string expected = "CODE@PERCENT with CODE 0x15 or 0x18 and PERCENT 0 to 100";
      if (!NeedsValue(item, expected)) return true;
      const std::size_t at = item.value.find('@');
      std::uint64_t code = 0, percent = 0;
      // The code may be written either way, 0x15 or 21, but the percentage in decimal only.
      // "0x15@50" gives code 0x15 at 50 percent.
      if (at == std::string::npos || !ParseNumber(item.value.substr(0, at), 0xFF, &code) ||
          (code != kErrorA && code != kErrorB) || !ParseDecimal(item.value.substr(at + 1), 100, &percent)) {
        BadValue(item, expected);
        return true;
      }
      f.error_code = static_cast<std::uint8_t>(code);
      f.error_percent = static_cast<std::uint32_t>(percent);
    } else {
      return false;
    }
    return true;
  }

  bool Version(const Item& item, std::uint32_t* out) {
    const std::string expected = "a version such as 1.37 or 1.40b2, none, or a 0x word";
    if (!NeedsValue(item, expected)) return false;
    std::uint64_t raw = 0;
    if (Lower(item.value) == "none") {
      *out = kNoFirmware;
    } else if (item.value.size() > 2 && item.value[0] == '0' && (item.value[1] == 'x' || item.value[1] == 'X')) {
      // A text that starts with 0x is judged as a word alone; a bad one is refused and not tried
      // as a version.
      if (!ParseNumber(item.value, UINT32_MAX, &raw)) return BadValue(item, expected);
      *out = static_cast<std::uint32_t>(raw);
    } else if (!ParseVersionText(item.value, out)) {
      return BadValue(item, expected);
    }
    return true;
  }

  // Settings go partly to the config itself and partly to its envelope, so similar keys can end in
  // different places: old_version fills the envelope, old_version_after_end the config.
  bool ApplyApp(const Item& item) {
    AppUpdaterConfig& a = desc_.app;
    std::uint64_t n = 0;
    const std::string& k = item.key;
    if (k == "version") {
      Version(item, &a.firmware_version);
    } else if (k == "fw") {
      // fw=mixed: 1 or 200, drawn per DEVICE_INFO (taken alike).
      if (item.has_value && Lower(item.value) == "mixed") a.envelope.mixed_firmware_type = true;
      else if (Number(item, 0, 0xFF, "a firmware type, 0 to 255", &n))
        a.firmware_type = static_cast<std::uint8_t>(n);
    } else if (k == "hw") {
      if (Number(item, 0, 0xFF, "a hardware type, 0 to 255", &n)) a.hardware_type = static_cast<std::uint8_t>(n);
    } else if (k == "boot") {
      if (Number(item, 0, 0xFFFF, "a boot loader version, 0 to 0xFFFF", &n)) a.boot_version = static_cast<std::uint16_t>(n);
    } else if (k == "vid") {
      // Kept in the options and not in the app config, because it is needed for plugging in:
      // MakeSimulatedDevice passes it on, and falls back on the maker's id when the key is absent.
      if (Number(item, 0, 0xFFFF, "a USB vendor id, 0 to 0xFFFF", &n)) desc_.vendor_id = static_cast<std::uint16_t>(n);
    } else if (k == "erase_ms") {
      // Both the config and its envelope hold an erase time, and they are set together so that
      // they agree.
      if (Number(item, 0, UINT32_MAX, "milliseconds", &n)) a.erase_ms = a.envelope.erase_ms = static_cast<std::uint32_t>(n);
    } else if (k == "old_version") {
      // old_version=MS: the old version for MS after the end; =replug: until re-plugged.
      if (!NeedsValue(item, "milliseconds or replug")) return true;
      if (Lower(item.value) == "replug") a.envelope.old_version_until_replug = true;
      else if (Number(item, 1, UINT32_MAX, "milliseconds or replug", &n)) a.envelope.old_version_ms = static_cast<std::uint32_t>(n);
    } else if (k == "end_restart") {
      if (Number(item, 1, UINT32_MAX, "milliseconds, 1 or more", &n))
        a.envelope.restart_after_end_ms = static_cast<std::uint32_t>(n);
    } else if (k == "loose") {
      // loose=mixed: drawn per answer, over the wider set of unread bytes.
      if (item.has_value && Lower(item.value) == "mixed") a.envelope.loose_mixed = true;
      else if (item.has_value) Fail("'loose' takes no value");
      else a.envelope.loose_fields = true;
    } else if (k == "old_version_after_end") {
      // Bare: until the updater is plugged in again.
      if (!item.has_value) a.old_version_until_replug = true;
      else if (Number(item, 1, UINT32_MAX, "milliseconds, or nothing for until re-plugged", &n))
        a.old_version_after_end_ms = static_cast<std::uint32_t>(n);
    } else if (k == "pace") {
      // Busy for up to MS before each data request, drawn per request.
      if (Number(item, 1, UINT32_MAX, "milliseconds, 1 or more", &n)) a.envelope.pace_ms = static_cast<std::uint32_t>(n);
    } else if (k == "resend") {
      Choice<Envelope::ResendAnswer>(item,
                                     {{"repeat", Envelope::ResendAnswer::kRepeat},
                                      {"ignore", Envelope::ResendAnswer::kIgnore},
                                      {"mixed", Envelope::ResendAnswer::kMixed}},
                                     &a.envelope.resend_answer);
    } else if (k == "ignored") {
      if (Number(item, 1, 100, "a percentage of answers, 1 to 100", &n))
        a.envelope.ignored_percent = static_cast<std::uint32_t>(n);
    } else if (k == "probe_version") {
      // A table of one name: the value has to be spelled out as "any", and the bare key is
      // refused.
      Choice<bool>(item, {{"any", true}}, &a.envelope.any_probe_version);
    } else if (k == "after_end") {
      Choice<bool>(item, {{"any", true}}, &a.envelope.any_after_end);
    } else if (k == "jitter") {
      if (Number(item, 1, UINT32_MAX, "milliseconds, 1 or more", &n)) a.envelope.jitter_ms = static_cast<std::uint32_t>(n);
    } else if (k == "draws") {
      if (Number(item, 0, UINT32_MAX, "a seed for the per-answer draws", &n))
        a.envelope.draw_seed = static_cast<std::uint32_t>(n);
    } else if (k == "no_version_after_end") {
      if (item.has_value) Fail("'no_version_after_end' takes no value");
      else a.no_version_after_end = true;
    } else {
      return false;
    }
    return true;
  }

  bool ApplyBoot(const Item& item) {
    BootLoaderConfig& b = desc_.boot;
    std::uint64_t n = 0;
    const std::string& k = item.key;
    if (k == "version") {
      Version(item, &b.version_word);
    } else if (k == "pid") {
      // This is the product id in the loader's config, up to 32 bits. The USB product id comes
      // from a constant in MakeSimulatedDevice and does not change with it.
      if (Number(item, 0, UINT32_MAX, "a product id", &n)) b.product_id = static_cast<std::uint32_t>(n);
    } else if (k == "erase_ms") {
      if (Number(item, 0, UINT32_MAX, "milliseconds", &n)) b.erase_ms = static_cast<std::uint32_t>(n);
    } else if (k == "flash_size") {
      // Large enough to hold the version word of every layout, at most 64 MiB.
      if (Number(item, 0x20000, 64u << 20, "bytes, 0x20000 to 0x4000000", &n)) b.flash_size = static_cast<std::uint32_t>(n);
    } else if (k == "header") {
      Choice<Envelope::HeaderFill>(item,
                                   {{"echo", Envelope::HeaderFill::kEcho},
                                    {"zero", Envelope::HeaderFill::kZero},
                                    {"next", Envelope::HeaderFill::kNextAddress},
                                    {"noise", Envelope::HeaderFill::kNoise},
                                    {"mixed", Envelope::HeaderFill::kMixed}},
                                   &b.envelope.header_fill);
    } else if (k == "refusal") {
      // The form of every refusal; `mixed` draws one per answer.
      Choice<Envelope::RefusalForm>(item,
                                    {{"ff", Envelope::RefusalForm::kParamsFF},
                                     {"cmd", Envelope::RefusalForm::kCmdOne},
                                     {"other", Envelope::RefusalForm::kOtherCode},
                                     {"both", Envelope::RefusalForm::kBoth},
                                     {"silent", Envelope::RefusalForm::kSilent},
                                     {"mixed", Envelope::RefusalForm::kMixed}},
                                    &b.envelope.refusal_form);
    } else if (k == "guarded") {
      // What the reads kept from the host (refuse_reads) are answered with.
      Choice<Envelope::GuardedReads>(item,
                                     {{"refuse", Envelope::GuardedReads::kRefuse},
                                      {"zero", Envelope::GuardedReads::kZeros},
                                      {"ff", Envelope::GuardedReads::kOnes},
                                      {"noise", Envelope::GuardedReads::kNoise},
                                      {"mixed", Envelope::GuardedReads::kMixed}},
                                     &b.envelope.guarded_reads);
    } else if (k == "lose_write") {
      // The Nth image write is lost on the way: neither programmed nor answered.
      if (Number(item, 1, UINT32_MAX, "the Nth image write, N of 1 or more", &n))
        b.lose_image_write = static_cast<std::uint32_t>(n);
    } else if (k == "jitter") {
      if (Number(item, 1, UINT32_MAX, "milliseconds, 1 or more", &n)) b.envelope.jitter_ms = static_cast<std::uint32_t>(n);
    } else if (k == "draws") {
      if (Number(item, 0, UINT32_MAX, "a seed for the per-answer draws", &n))
        b.envelope.draw_seed = static_cast<std::uint32_t>(n);
    } else if (k == "finish_restart") {
      if (Number(item, 1, UINT32_MAX, "milliseconds, 1 or more", &n))
        b.envelope.finish_restart_ms = static_cast<std::uint32_t>(n);
    } else if (k == "finish_silent") {
      if (item.has_value) Fail("'finish_silent' takes no value");
      else b.envelope.finish_unanswered = true;
    } else {
      return false;
    }
    return true;
  }

  SimulateOptions& desc_;
  std::string& error_;
  std::set<std::string> seen_;
  bool ok_ = true;
};

}  // namespace

// Packs a version into one word: hundredths in the low 16 bits, the beta number in the high 16.
// "1.40b2" gives 140 | 2 << 16 = 0x0002008C. Without a beta the high half is 0, so "1.40b0" gives
// the same word as "1.40". *word is written only on success.
bool ParseVersionText(const std::string& text_in, std::uint32_t* word) {
  const std::string text = Lower(Trim(text_in));
  // major[.minor][b|beta|' beta'N]
  std::size_t i = 0;
  // Reads a run of digits at i and moves i past it; false when there is none.
  auto digits = [&](std::string* out) {
    const std::size_t from = i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
    *out = text.substr(from, i - from);
    return !out->empty();
  };
  std::string major, minor, beta;
  if (!digits(&major)) return false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    // Refuses "1." and more than two decimals, which hundredths could not hold.
    if (!digits(&minor) || minor.size() > 2) return false;
  }
  if (i < text.size()) {
    std::size_t j = i;
    while (j < text.size() && text[j] == ' ') ++j;
    // The longer word goes first: testing "b" first would take the start of "beta2" and then fail
    // on "eta2".
    if (text.compare(j, 4, "beta") == 0) j += 4;
    else if (text.compare(j, 1, "b") == 0) j += 1;
    else return false;
    i = j;
    // A beta needs its number directly behind it and nothing after: "1.40b" and "1.40 beta 2" are
    // refused.
    if (!digits(&beta) || i != text.size()) return false;
  }
  std::uint64_t maj = 0, min = 0, b = 0;
  if (!ParseDecimal(major, 655, &maj)) return false;
  if (!minor.empty()) {
    ParseDecimal(minor, 99, &min);
    if (minor.size() == 1) min *= 10;  // "1.4" is 1.40
  }
  if (!beta.empty() && !ParseDecimal(beta, 0xFFFF, &b)) return false;
  const std::uint64_t hundredths = maj * 100 + min;
  // 655.35 gives 65535 and passes; 655.36 passes the test on the major but is refused here, before
  // it could run into the beta bits.
  if (hundredths > 0xFFFF) return false;
  *word = static_cast<std::uint32_t>(hundredths | (b << 16));
  return true;
}

bool ParseSimulateOptions(const std::string& text, SimulateOptions* out, std::string* error) {
  const std::size_t colon = text.find(':');
  const std::string kind = Lower(Trim(text.substr(0, colon)));
  // Filled locally and copied to *out at the end, so a failure leaves *out as it was.
  SimulateOptions desc;
  if (kind == "app") {
    desc.kind = SimulateOptions::Kind::kApp;
  } else if (kind == "boot") {
    desc.kind = SimulateOptions::Kind::kBoot;
  } else {
    *error = kind.empty() ? "empty controller kind: expected app or boot"
                          : "unknown controller kind '" + kind + "': expected app or boot";
    return false;
  }
  // A kind alone, such as "app", is enough and takes the defaults; "app:" has one empty item and
  // is refused.
  if (colon != std::string::npos) {
    Parser parser(&desc, error);
    const std::string rest = text.substr(colon + 1);
    std::size_t from = 0;
    while (true) {
      const std::size_t comma = rest.find(',', from);
      const std::string raw = Trim(rest.substr(from, comma == std::string::npos ? std::string::npos : comma - from));
      if (raw.empty()) {
        *error = "empty item in '" + text + "'";
        return false;
      }
      Item item;
      // Splits at the first '='. The key is lowered here, while the value keeps its case for the
      // messages and is lowered where names are compared.
      const std::size_t eq = raw.find('=');
      item.key = Lower(Trim(raw.substr(0, eq)));
      if (eq != std::string::npos) {
        item.has_value = true;
        item.value = Trim(raw.substr(eq + 1));
      }
      if (item.key.empty()) {
        *error = "item '" + raw + "' has no key";
        return false;
      }
      if (!parser.Apply(item)) return false;
      if (comma == std::string::npos) break;
      // After a trailing comma this is the end of rest, where substr still works and yields an
      // empty item, so "app:silent," is refused.
      from = comma + 1;
    }
  }
  *out = desc;
  return true;
}

// out.app or out.boot keeps the typed model, while out.device is what gets plugged and may be a
// wrapper around that model.
SimulatedDevice MakeSimulatedDevice(const SimulateOptions& desc, std::uint16_t maker_vendor_id) {
  SimulatedDevice out;
  if (desc.kind == SimulateOptions::Kind::kApp) {
    out.app = std::make_shared<AppUpdater>(desc.app);
    out.device = out.app;
    // Only the app kind can replace the maker's vendor id; a boot loader uses it as it stands.
    out.vendor_id = desc.vendor_id.value_or(maker_vendor_id);
    out.product_id = kUpdaterProductId;
  } else {
    out.boot = std::make_shared<BootLoader>(desc.boot);
    out.device = out.boot;
    out.vendor_id = maker_vendor_id;
    out.product_id = kBootLoaderProductId;
  }
  out.composite = desc.composite;
  if (desc.restart_after != 0) {
    if (desc.swap_pid) {
      BootLoaderConfig other = desc.boot;
      other.product_id = *desc.swap_pid;
      // The newcomer shares the rest of the boot config, envelope included, but starts without
      // faults; otherwise a fault such as unplug would be handed on to it.
      other.faults = Faults{};
      out.newcomer = std::make_shared<BootLoader>(other);
    }
    // The model built above is passed in as the inner device before out.device is replaced.
    // newcomer is null without a swap.
    out.device = std::make_shared<RestartingDevice>(out.device, desc.restart_after,
                                                    platform::MsToUs(desc.restart_ms), out.newcomer);
  }
  return out;
}

// A composite device is two plugs on one port with one serial, told apart by the interface number;
// ordinal keeps several devices distinct, with 1 giving sim-composite-1 and VX1001.
std::wstring PlugSimulatedDevice(EmulatedBus& bus, const SimulatedDevice& made, unsigned ordinal) {
  if (!made.composite) return bus.Plug(made.device, made.vendor_id, made.product_id);
  PlugOptions gamepad;
  gamepad.port = L"sim-composite-" + std::to_wstring(ordinal);
  gamepad.serial = L"VX" + std::to_wstring(1000 + ordinal);
  gamepad.interface_number = 0;
  gamepad.input_report_bytes = 8;
  gamepad.output_report_bytes = 0;
  bus.Plug(nullptr, made.vendor_id, made.product_id, gamepad);
  // Copied from the gamepad so that port and serial are the same for both.
  PlugOptions channel = gamepad;
  channel.interface_number = 1;
  channel.input_report_bytes = 64;
  channel.output_report_bytes = 64;
  return bus.Plug(made.device, made.vendor_id, made.product_id, channel);
}

// Lets the inner device handle the report first, so the report that completes the count still
// reaches it before the restart is asked for. Refused reports count too.
bool RestartingDevice::OnOutputReport(const Report& report, DeviceIo& io) {
  const bool taken = inner_->OnOutputReport(report, io);
  // Equality makes the request when the count is reached; later reports raise reports_ beyond it.
  // An after_reports_ of 0 turns this off.
  if (after_reports_ != 0 && ++reports_ == after_reports_) io.RequestRestart(after_, replacement_);
  return taken;
}

}  // namespace sim
