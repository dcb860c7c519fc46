// One JSON object per line on standard output (--json). Every object has
// "schema" (the version of this format, 1) and "event".
#pragma once

#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace cli {

class JsonLine {
 public:
  // A line of the stream; with a null event, a plain object to nest.
  explicit JsonLine(const char* event) {
    if (event) Add("schema", std::int64_t{1}).Add("event", std::string(event));
  }
  JsonLine& Add(const char* key, const std::string& value);
  JsonLine& Add(const char* key, const char* value) { return Add(key, std::string(value)); }
  JsonLine& Add(const char* key, std::int64_t value);
  JsonLine& Add(const char* key, bool value);
  JsonLine& AddNull(const char* key);
  // Pre-formatted JSON (an array or object).
  JsonLine& AddRaw(const char* key, const std::string& json);
  std::string Text() const { return body_ + "}"; }

  static std::string Quote(const std::string& utf8);

 private:
  void Key(const char* key);
  std::string body_ = "{";
};

// Writes lines to `out` (standard output) when enabled; thread-safe.
class JsonOut {
 public:
  bool enabled = false;
  std::FILE* out = stdout;
  void Emit(const JsonLine& line);
  // Part of a line, for one written in pieces; the caller ends it with "\n".
  void Write(const std::string& text);

 private:
  std::mutex mutex_;
};

}  // namespace cli
