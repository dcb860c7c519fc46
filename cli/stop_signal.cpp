/*
 * Delivers termination signals to one callback, and keeps the process-wide action that a stop
 * request runs. On Linux a watcher thread reads blocked signals from a signalfd; on Windows the
 * console's handler thread does that part, and both end in Take. The signals have to be blocked
 * before the watcher starts, or their default action would end the process before the descriptor
 * yields them. The stop target is separate state under its own mutex, so it can be set or cleared
 * while signals arrive.
 */
#include "cli/stop_signal.h"

#include <csignal>

#ifdef _WIN32
#include <windows.h>
#else
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/signalfd.h>
#include <unistd.h>
#endif

namespace cli {

int StopSignals::ExitCodeFor(int signal) { return 128 + signal; }

void StopSignals::Take(int signal) {
#ifdef SIGHUP
  if (signal == SIGHUP) {
    if (on_signal_) on_signal_(signal, 0);
    return;
  }
#endif
  // The swap succeeds only while first_ is 0: SIGINT followed by SIGTERM leaves first_ at 2 while
  // count goes from 1 to 2.
  int expected = 0;
  first_.compare_exchange_strong(expected, signal);
  const int count = count_.fetch_add(1) + 1;
#ifndef _WIN32
  // One byte is enough: ReadAnswer polls the pipe without reading it, so the descriptor stays
  // readable for later prompts too. first_ is already set when a poller wakes.
  if (count == 1) {
    const char byte = 1;
    (void)!::write(notice_[1], &byte, 1);
  }
#endif
  if (on_signal_) on_signal_(signal, count);
}

#ifdef _WIN32

namespace {
std::atomic<StopSignals*> g_active{nullptr};
std::function<void(int)> g_take;
BOOL WINAPI OnConsoleControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT && type != CTRL_CLOSE_EVENT) return FALSE;
  // Closing the console counts as SIGTERM, so ExitCodeFor gives 143 for it and 130 for Ctrl-C.
  if (g_active.load() && g_take) g_take(type == CTRL_CLOSE_EVENT ? SIGTERM : SIGINT);
  return TRUE;
}
}  // namespace

void StopSignals::BlockInThisThread() {}

// A console has no SIGPIPE, and a closed standard handle stays invalid.
void StopSignals::IgnoreLostReaders() {}

StopSignals::StopSignals(std::function<void(int, int)> on_signal) : on_signal_(std::move(on_signal)) {
  // The console runs its handler on a thread of its own.
  g_take = [this](int signal) { Take(signal); };
  g_active.store(this);
  SetConsoleCtrlHandler(OnConsoleControl, TRUE);
}

StopSignals::~StopSignals() {
  SetConsoleCtrlHandler(OnConsoleControl, FALSE);
  g_active.store(nullptr);
}

#else

namespace {
sigset_t StopSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}
}  // namespace

void StopSignals::BlockInThisThread() {
  const sigset_t set = StopSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StopSignals::IgnoreLostReaders() {
  std::signal(SIGPIPE, SIG_IGN);
  for (int fd = 0; fd <= 2; ++fd) {
    // Ascending order matters: lower numbers have been filled by the time fd is tested, so open()
    // hands out fd itself.
    if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    // The lowest free number is this one.
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0 && null_fd != fd) ::close(null_fd);
  }
}

StopSignals::StopSignals(std::function<void(int, int)> on_signal) : on_signal_(std::move(on_signal)) {
  const sigset_t set = StopSet();
  signal_fd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  if (::pipe2(notice_, O_CLOEXEC) != 0) notice_[0] = notice_[1] = -1;
  if (::pipe2(quit_, O_CLOEXEC) != 0) quit_[0] = quit_[1] = -1;
  watcher_ = std::thread([this] {
    pollfd fds[2] = {{signal_fd_, POLLIN, 0}, {quit_[0], POLLIN, 0}};
    for (;;) {
      if (::poll(fds, 2, -1) < 0) continue;
      // Tested before the signal descriptor, so a shutdown wins over a signal that is pending at
      // the same moment.
      if (fds[1].revents) return;
      if (fds[0].revents & POLLIN) {
        signalfd_siginfo info;
        if (::read(signal_fd_, &info, sizeof info) == static_cast<ssize_t>(sizeof info))
          Take(static_cast<int>(info.ssi_signo));
      } else if (fds[0].revents) {
        return;  // no signal descriptor: nothing to watch
      }
    }
  });
}

StopSignals::~StopSignals() {
  const char byte = 0;
  (void)!::write(quit_[1], &byte, 1);
  // The byte ends the endless poll; joining before the closes keeps the watcher off descriptor
  // numbers that may be reused.
  if (watcher_.joinable()) watcher_.join();
  for (int fd : {signal_fd_, notice_[0], notice_[1], quit_[0], quit_[1]})
    if (fd >= 0) ::close(fd);
}

#endif

}  // namespace cli

#include <mutex>

#include "cli/stop_target.h"
#include "platform/clock.h"
#include "platform/trace.h"

namespace cli {
namespace {
std::mutex g_target_mutex;
std::function<void()> g_target;
platform::Clock* g_target_clock = nullptr;
bool g_target_finishes = false;
}  // namespace

void SetStopTarget(std::function<void()> stop, platform::Clock* clock, bool finish_after_hang_up) {
  std::lock_guard<std::mutex> lock(g_target_mutex);
  // Evaluated before the move below, which may leave stop empty.
  g_target_finishes = stop && finish_after_hang_up;
  g_target = std::move(stop);
  g_target_clock = clock;
}

bool StopTarget(int count) {
  std::lock_guard<std::mutex> lock(g_target_mutex);
  if (count > 1 || !g_target) return false;
  {
    // Under the clock's lock, so that a thread between testing the stop
    // and starting to wait cannot miss the wake-up.
    std::lock_guard<std::mutex> clock_lock(g_target_clock->Mutex());
    // Runs with both mutexes held, so the target must neither call SetStopTarget nor lock the
    // clock's mutex: either would deadlock.
    g_target();
  }
  g_target_clock->NotifyAll();
  return true;
}

bool HangUpTarget() {
  std::lock_guard<std::mutex> lock(g_target_mutex);
  if (!g_target || !g_target_finishes) return false;
  TRACE_PLAIN(L"SIGHUP: the terminal is gone; the flash goes on to its end\n");
  return true;
}
}  // namespace cli
