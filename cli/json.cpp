/*
 * Builds a JSON object as text and writes it to a stream. A JsonLine starts as "{" and grows by a
 * key and a value per Add call; Text() puts the closing brace on a copy, so more can be added
 * afterwards. JsonOut writes whole lines or pieces under a lock.
 */
#include "cli/json.h"

namespace cli {

std::string JsonLine::Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char esc[8];
          std::snprintf(esc, sizeof esc, "\\u%04x", c);
          out += esc;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  return out + "\"";
}

void JsonLine::Key(const char* key) {
  // A size of 1 is the bare "{", so the first key gets no comma.
  if (body_.size() > 1) body_ += ",";
  body_ += Quote(key) + ":";
}

JsonLine& JsonLine::Add(const char* key, const std::string& value) {
  Key(key);
  body_ += Quote(value);
  return *this;
}
JsonLine& JsonLine::Add(const char* key, std::int64_t value) {
  Key(key);
  body_ += std::to_string(value);
  return *this;
}
JsonLine& JsonLine::Add(const char* key, bool value) {
  Key(key);
  body_ += value ? "true" : "false";
  return *this;
}
JsonLine& JsonLine::AddNull(const char* key) {
  Key(key);
  body_ += "null";
  return *this;
}
// The text goes in unchecked, so it must already be valid JSON.
JsonLine& JsonLine::AddRaw(const char* key, const std::string& json) {
  Key(key);
  body_ += json;
  return *this;
}

void JsonOut::Emit(const JsonLine& line) {
  if (!enabled) return;
  std::lock_guard<std::mutex> lock(mutex_);
  const std::string text = line.Text() + "\n";
  std::fwrite(text.data(), 1, text.size(), out);
  std::fflush(out);
}

void JsonOut::Write(const std::string& text) {
  if (!enabled) return;
  std::lock_guard<std::mutex> lock(mutex_);
  std::fwrite(text.data(), 1, text.size(), out);
  // Pieces may wait in the stdio buffer until the one that ends the line.
  if (!text.empty() && text.back() == '\n') std::fflush(out);
}

}  // namespace cli
