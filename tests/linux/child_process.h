// Runs a program as a child process with its output captured, every wait
// bounded: the terminal program under test, in the same emulated system.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace umock {

class ChildProcess {
 public:
  // Starts argv[0] with standard input from /dev/null.
  explicit ChildProcess(const std::vector<std::string>& argv);
  ~ChildProcess();  // kills the child if it still runs
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool Started() const { return pid_ > 0; }
  // Reads output until standard output holds `text`; false after `limit`.
  bool WaitForOutput(const std::string& text, std::chrono::milliseconds limit);
  // Waits for the end; the exit code, or -1 when it had to be killed after
  // `limit`, or 128 + the signal that ended it.
  int Wait(std::chrono::milliseconds limit);
  void Signal(int sig);
  // This side stops reading standard output or error (a `| head -1` that
  // has had its line, a terminal that went away): the child's later writes
  // there fail with EPIPE. What it wrote before stays in Out() and Err().
  void CloseOut();
  void CloseErr();

  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  // Takes what is there to read, waiting at most `wait_ms` for it.
  void Drain(int wait_ms);

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
};

}  // namespace umock
