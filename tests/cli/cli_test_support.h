// What the terminal program's in-process tests share: a stop request at a
// chosen moment of the emulated time, and reading back an output file.
#pragma once

#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

#include "cli/backend.h"
#include "cli/stop_signal.h"
#include "cli/stop_target.h"

namespace testing_support {

// A stop request as the signal watcher makes it, at a chosen moment of the
// emulated time.
class TimedStop final : public cli::StopSource {
 public:
  int First() const override { return first_.load(); }
  int NoticeFd() const override { return -1; }

  void Arm(cli::Backend& backend, int at_ms) {
    clock_ = backend.clock;
    thread_ = clock_->Spawn([this, at_ms] {
      {
        std::unique_lock<std::mutex> lock(clock_->Mutex());
        clock_->WaitUntil(lock, [this] { return cancelled_; }, clock_->Now() + platform::MsToUs(at_ms));
        if (cancelled_) return;
      }
      first_.store(SIGINT);
      cli::StopTarget(1);
    });
  }
  void Disarm() {
    if (!clock_) return;
    {
      std::lock_guard<std::mutex> lock(clock_->Mutex());
      cancelled_ = true;
    }
    clock_->NotifyAll();
    clock_->Join(thread_);
    clock_ = nullptr;
  }

 private:
  std::atomic<int> first_{0};
  platform::Clock* clock_ = nullptr;
  std::thread thread_;
  bool cancelled_ = false;  // guarded by the clock's mutex
};

// Everything written to `f` (a temporary file standing in for an output
// stream); closes it.
inline std::string ReadAll(std::FILE* f) {
  std::fflush(f);
  std::rewind(f);
  std::string s;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
  std::fclose(f);
  return s;
}

}  // namespace testing_support
