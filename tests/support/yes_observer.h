// An observer that answers the questions as a user who says yes would and
// keeps what it was told. Safe to read from the test's thread while a
// session's worker reports to it.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/update_observer.h"

namespace testing_support {

class YesObserver final : public UpdateObserver {
 public:
  explicit YesObserver(std::wstring package) : package_(std::move(package)) {}

  void OnDeviceExamined(std::uint32_t version_word, bool boot_loader, std::uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    examined_version_ = version_word;
    examined_boot_ = boot_loader;
  }
  std::optional<std::wstring> AskPackage() override { return package_; }
  bool AskConfirmation(std::uint32_t, std::uint32_t) override { return true; }
  void Tell(Notice notice) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(notice);
  }
  // The share of the image written, as a progress bar shows it, and the
  // phases in the order they came.
  void OnProgress(Phase phase, int percent) override {
    if (phase == Phase::kWrite) last_percent_.store(percent);
    std::lock_guard<std::mutex> lock(mutex_);
    if (phases_.empty() || phases_.back() != phase) phases_.push_back(phase);
  }
  void OnImageSent() override {}
  void OnSucceeded() override { succeeded_.fetch_add(1); }
  void OnFailed(bool) override {}
  void OnIdle() override { idle_.fetch_add(1); }
  void OnResumeRefused(bool unreadable) override {
    std::lock_guard<std::mutex> lock(mutex_);
    resume_refusals_.push_back(unreadable);
  }

  std::optional<std::uint32_t> ExaminedVersion() {
    std::lock_guard<std::mutex> lock(mutex_);
    return examined_version_;
  }
  bool ExaminedBoot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return examined_boot_;
  }
  std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  // How often `notice` was told.
  int Told(Notice notice) {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (Notice n : notices_) count += n == notice ? 1 : 0;
    return count;
  }
  // How often the update was reported succeeded, and the worker idle.
  int Succeeded() const { return succeeded_.load(); }
  int Idle() const { return idle_.load(); }
  int LastPercent() const { return last_percent_.load(); }
  // The phases reported, each change once.
  std::vector<Phase> Phases() {
    std::lock_guard<std::mutex> lock(mutex_);
    return phases_;
  }
  // Each refused resume: whether the check could not read the flash.
  std::vector<bool> ResumeRefusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resume_refusals_;
  }

 private:
  const std::wstring package_;
  std::mutex mutex_;
  std::optional<std::uint32_t> examined_version_;
  bool examined_boot_ = false;
  std::vector<Notice> notices_;
  std::vector<Phase> phases_;
  std::vector<bool> resume_refusals_;
  std::atomic<int> succeeded_{0};
  std::atomic<int> idle_{0};
  std::atomic<int> last_percent_{-1};
};

}  // namespace testing_support
