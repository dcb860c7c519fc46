/*
 * Turns the text of a recording into a Recording. LoadRecording reads the file whole and hands it
 * to ParseRecording, which goes line by line: the head must be the first line that is neither
 * blank nor a comment, and an interface line must come before the events that name it. Each event
 * goes to its own interface's list in file order. The result is built in a local value and moved
 * to *out at the very end, so a failure leaves *out as it was.
 */
#include "emulator/recording_file.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "platform/recording_bus.h"

namespace sim {

namespace {

// Drops the dot and reads the remaining digits as one number, so "12.345" gives 12345. At least
// one digit must stand before the dot and exactly three after it; a sign or a second dot fails the
// digit test.
bool ParseTime(const std::string& text, platform::Micros* out) {
  // "12.345" milliseconds, kept exact in microseconds.
  const std::size_t dot = text.find('.');
  if (dot == std::string::npos || dot == 0 || text.size() - dot - 1 != 3) return false;
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == dot) continue;
    // The limit is tested before the multiplication, so value * 10 + 9 cannot wrap.
    if (text[i] < '0' || text[i] > '9' || value > (~std::uint64_t{0}) / 20) return false;
    value = value * 10 + static_cast<std::uint64_t>(text[i] - '0');
  }
  *out = static_cast<platform::Micros>(value);
  return true;
}

// Reads two hexadecimal halves of four characters each, such as "1a2b:3c4d". Both outputs are
// written only after both halves have parsed.
bool ParseIds(const std::string& text, std::uint16_t* vid, std::uint16_t* pid) {
  if (text.size() != 9 || text[4] != ':') return false;
  const std::string v = text.substr(0, 4), p = text.substr(5);
  char* end = nullptr;
  const unsigned long vendor = std::strtoul(v.c_str(), &end, 16);
  // strtoul stops at the first character it cannot use, so a half with anything else in it leaves
  // *end on something other than the terminator.
  if (*end) return false;
  const unsigned long product = std::strtoul(p.c_str(), &end, 16);
  if (*end) return false;
  *vid = static_cast<std::uint16_t>(vendor);
  *pid = static_cast<std::uint16_t>(product);
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool ParseRecording(const std::string& text, Recording* out, std::string* error) {
  Recording r;
  std::istringstream lines(text);
  std::string line;
  int number = 0;
  auto fail = [&](const std::string& why) {
    *error = "line " + std::to_string(number) + ": " + why;
    return false;
  };
  while (std::getline(lines, line)) {
    // Blank lines and comments count too, so the number in a message is the line's place in the
    // file.
    ++number;
    // The loader opens the file in binary, so a CRLF ending arrives with its '\r'.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string first;
    words >> first;
    // Format 0 doubles as the sign that no head has been accepted yet.
    if (r.format == 0) {
      std::string second;
      int format = 0;
      if (first == "varnix-update" && (words >> second) && second == "recording" && (words >> format)) {
        if (format > platform::kRecordingFormat) {
          *error = "recording format " + std::to_string(format) + " is newer than this program reads (" +
                   std::to_string(platform::kRecordingFormat) + "): replay it with a newer varnix-update";
          return false;
        }
        if (format < 1) return fail("unknown recording format " + std::to_string(format));
        r.format = format;
        continue;
      }
      if (line.find(" ms  ") != std::string::npos) {
        *error = "this recording has no head: it was made by an older varnix-update, whose recordings keep "
                 "neither the controller's ids nor refused writes, and cannot be replayed; record it again";
        return false;
      }
      return fail("not a varnix-update recording");
    }
    if (first == "program") {
      // Takes the rest of the line, so a program name with blanks in it stays whole.
      std::getline(words >> std::ws, r.program);
    } else if (first == "maker-vendor-id") {
      std::string v;
      words >> v;
      r.maker_vendor_id = static_cast<std::uint16_t>(std::strtoul(v.c_str(), nullptr, 16));
    } else if (first == "interface") {
      RecordedInterface in;
      std::string tag, ids, key;
      words >> tag >> ids;
      if (tag.size() < 2 || tag[0] != '#') return fail("an interface needs its #number");
      in.number = std::atoi(tag.c_str() + 1);
      // Keeps interface N at index N - 1, which the event lines rely on to find their list.
      if (in.number != static_cast<int>(r.interfaces.size()) + 1) return fail("interfaces are numbered 1, 2, ... in order");
      in.ids_known = ParseIds(ids, &in.vendor_id, &in.product_id);
      if (!in.ids_known && ids != "????:????") return fail("bad ids '" + ids + "'");
      while (words >> key) {
        std::string value;
        words >> value;
        if (key == "serial") in.serial = value;
        else if (key == "path") in.path = value;
      }
      r.interfaces.push_back(std::move(in));
    } else {
      RecordedEvent e;
      e.line = number;
      std::string unit, kind, tag;
      if (!ParseTime(first, &e.time)) return fail("expected a time such as 12.345, found '" + first + "'");
      words >> unit >> kind >> tag;
      if (unit != "ms") return fail("expected 'ms' after the time");
      if (kind == "OUT") e.kind = RecordedEvent::Kind::kOut;
      else if (kind == "IN") e.kind = RecordedEvent::Kind::kIn;
      else if (kind == "REFUSED") e.kind = RecordedEvent::Kind::kRefused;
      else if (kind == "GONE") e.kind = RecordedEvent::Kind::kGone;
      else if (kind == "BACK") e.kind = RecordedEvent::Kind::kBack;
      else return fail("unknown event '" + kind + "'");
      if (tag.size() < 2 || tag[0] != '#') return fail("expected the interface's #number");
      const int which = std::atoi(tag.c_str() + 1);
      // atoi gives 0 for a tag without a number, which the lower bound refuses.
      if (which < 1 || which > static_cast<int>(r.interfaces.size()))
        return fail("interface " + tag + " was not named before");
      const bool has_bytes = e.kind == RecordedEvent::Kind::kOut || e.kind == RecordedEvent::Kind::kIn ||
                             e.kind == RecordedEvent::Kind::kRefused;
      std::size_t count = 0;
      std::string byte;
      while (words >> byte) {
        // Tested before the store, so count stays a valid index; GONE and BACK take no bytes at
        // all.
        if (!has_bytes || count == platform::kReportSize) return fail("too many bytes");
        if (byte.size() != 2 || HexDigit(byte[0]) < 0 || HexDigit(byte[1]) < 0) return fail("bad byte '" + byte + "'");
        e.bytes[count++] = static_cast<std::uint8_t>(HexDigit(byte[0]) * 16 + HexDigit(byte[1]));
      }
      if (has_bytes && count != platform::kReportSize)
        return fail("a report has " + std::to_string(platform::kReportSize) + " bytes, this one " + std::to_string(count));
      r.interfaces[static_cast<std::size_t>(which - 1)].events.push_back(e);
    }
  }
  if (r.format == 0) {
    *error = "empty: not a varnix-update recording";
    return false;
  }
  if (r.interfaces.empty()) {
    *error = "the recording names no interface: nothing was exchanged";
    return false;
  }
  *out = std::move(r);
  return true;
}

bool LoadRecording(const std::string& file, Recording* out, std::string* error) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    *error = "cannot read " + file + ": " + std::strerror(errno);
    return false;
  }
  std::ostringstream all;
  all << in.rdbuf();
  std::string why;
  if (!ParseRecording(all.str(), out, &why)) {
    *error = file + ": " + why;
    return false;
  }
  return true;
}

}  // namespace sim
