// Ctrl-C and SIGTERM for the terminal program, and SIGHUP (the terminal
// went away). The signals stay blocked in every thread and one watcher
// thread takes them from a descriptor in a single poll() with no time-out:
// waiting costs no wake-ups, and no handler runs on a thread that would
// have to look at a flag.
//
// A lost reader is not a request to stop: SIGHUP is handed to the owner as
// a hang-up (count 0) and is no stop signal, and SIGPIPE is ignored
// (IgnoreLostReaders), so that a write to a closed pipe fails and is
// dropped. Stopping a flash mid-image is the worse outcome for the
// controller.
#pragma once

#include <atomic>
#include <functional>
#include <thread>

namespace cli {

// Whether, and by which signal, the user asked to stop.
class StopSource {
 public:
  virtual ~StopSource() = default;
  // The first signal taken (SIGINT or SIGTERM), 0 while none came.
  virtual int First() const = 0;
  // Readable once a signal came (poll it beside an input); -1 where there is none.
  virtual int NoticeFd() const = 0;
};

class StopSignals final : public StopSource {
 public:
  // Blocks SIGINT, SIGTERM and SIGHUP in the calling thread; call first in
  // main, before any thread starts (they inherit the mask).
  static void BlockInThisThread();
  // SIGPIPE ignored, and standard input, output and error opened on the
  // null device where they are closed: otherwise the first file the
  // program opens (a controller's node, the trace) would take the number
  // of a closed one and receive its lines. Call first in main.
  static void IgnoreLostReaders();

  // `on_signal(signal, count)` runs on the watcher thread for each signal:
  // `count` is how many stop signals (SIGINT, SIGTERM) came so far, 0 for
  // SIGHUP, which is no stop.
  explicit StopSignals(std::function<void(int signal, int count)> on_signal);
  ~StopSignals() override;
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The first signal taken (SIGINT or SIGTERM), 0 while none came.
  int First() const override { return first_.load(); }
  // Readable once a signal came (poll it beside an input); -1 where there is none.
  int NoticeFd() const override { return notice_[0]; }

  // Exit code for a stop by `signal`: 130 for SIGINT, 143 for SIGTERM.
  static int ExitCodeFor(int signal);

 private:
  void Take(int signal);
  std::function<void(int, int)> on_signal_;
  std::atomic<int> first_{0};
  std::atomic<int> count_{0};
  int notice_[2] = {-1, -1};
  int quit_[2] = {-1, -1};
  int signal_fd_ = -1;
  std::thread watcher_;
};

}  // namespace cli
