// Trace lines to a file (--trace-file) or standard error (--trace),
// remembering whether every one was written.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "platform/trace.h"

namespace cli {

class FileTraceSink final : public platform::TraceSink {
 public:
  FileTraceSink(std::FILE* f, bool owns) : f_(f), owns_(owns) {}
  ~FileTraceSink() override { Close(); }
  void Write(const std::wstring& text) override;
  // False when a line could not be written in full.
  bool Close();

 private:
  std::mutex mutex_;
  std::FILE* f_;
  bool owns_;
  bool failed_ = false;
};

}  // namespace cli
