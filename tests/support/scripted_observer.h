// An observer for tests that drive an UpdateSession without a dialog. It
// answers the questions from a script, as the scripted dialog host answers
// the file dialog and the confirmation box: each question takes the next
// queued answer; with none queued the package question is cancelled and the
// confirmation is accepted (the box's OK). Made with a standing package,
// it answers as a user who picked that package and says yes to everything.
// It keeps everything it was told, in order. Safe to read from the test's
// thread while a worker reports.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "protocol/update_observer.h"

namespace testing_support {

class ScriptedObserver final : public UpdateObserver {
 public:
  struct Confirmation {
    std::uint32_t package_version;
    std::uint32_t device_version;
  };
  struct Progress {
    Phase phase;
    int percent;
  };

  ScriptedObserver() = default;
  // The package question, with none queued, is answered with `package`.
  explicit ScriptedObserver(std::wstring package) : standing_package_(std::move(package)) {}

  // --- Script ---
  void QueuePackage(std::optional<std::wstring> path) {
    std::lock_guard<std::mutex> lock(mutex_);
    packages_.push_back(std::move(path));
  }
  void QueueConfirmation(bool yes) {
    std::lock_guard<std::mutex> lock(mutex_);
    confirmations_.push_back(yes);
  }
  // Run on the worker while the question is asked, before it is answered
  // (the user doing something while the file dialog or the box is up).
  void SetPackageHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    package_hook_ = std::move(hook);
  }
  void SetConfirmationHook(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    confirmation_hook_ = std::move(hook);
  }

  // --- What it was told ---
  std::vector<Notice> Notices() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notices_;
  }
  int Told(Notice notice) {
    std::lock_guard<std::mutex> lock(mutex_);
    int count = 0;
    for (Notice n : notices_) count += n == notice ? 1 : 0;
    return count;
  }
  // Every progress report, in order.
  std::vector<Progress> ProgressReports() {
    std::lock_guard<std::mutex> lock(mutex_);
    return progress_;
  }
  // The write phase's percentages, in order: what a progress bar showed.
  std::vector<int> WritePercents() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<int> out;
    for (const Progress& p : progress_)
      if (p.phase == Phase::kWrite) out.push_back(p.percent);
    return out;
  }
  // The last write percentage (-1 before the first): where the bar stands.
  int LastPercent() {
    const std::vector<int> percents = WritePercents();
    return percents.empty() ? -1 : percents.back();
  }
  // The phases reported, each change once.
  std::vector<Phase> Phases() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Phase> out;
    for (const Progress& p : progress_)
      if (out.empty() || out.back() != p.phase) out.push_back(p.phase);
    return out;
  }
  std::vector<Confirmation> Confirmations() {
    std::lock_guard<std::mutex> lock(mutex_);
    return confirmations_asked_;
  }
  int PackagesAsked() {
    std::lock_guard<std::mutex> lock(mutex_);
    return packages_asked_;
  }
  // Each examination: the version word and whether it was a boot loader.
  std::vector<std::pair<std::uint32_t, bool>> Examined() {
    std::lock_guard<std::mutex> lock(mutex_);
    return examined_;
  }
  // The last examination's version word and personality.
  std::optional<std::uint32_t> ExaminedVersion() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (examined_.empty()) return std::nullopt;
    return examined_.back().first;
  }
  bool ExaminedBoot() {
    std::lock_guard<std::mutex> lock(mutex_);
    return !examined_.empty() && examined_.back().second;
  }
  int ImageSent() {
    std::lock_guard<std::mutex> lock(mutex_);
    return image_sent_;
  }
  int Succeeded() {
    std::lock_guard<std::mutex> lock(mutex_);
    return succeeded_;
  }
  // Each failure: whether the controller was still there.
  std::vector<bool> Failures() {
    std::lock_guard<std::mutex> lock(mutex_);
    return failures_;
  }
  int Idle() {
    std::lock_guard<std::mutex> lock(mutex_);
    return idle_;
  }
  std::vector<bool> ResumeRefusals() {
    std::lock_guard<std::mutex> lock(mutex_);
    return resume_refusals_;
  }

  // --- UpdateObserver ---
  void OnDeviceExamined(std::uint32_t version_word, bool boot_loader, std::uint32_t) override {
    std::lock_guard<std::mutex> lock(mutex_);
    examined_.emplace_back(version_word, boot_loader);
  }
  std::optional<std::wstring> AskPackage() override {
    RunHook(package_hook_);
    std::lock_guard<std::mutex> lock(mutex_);
    ++packages_asked_;
    if (packages_.empty()) return standing_package_;
    std::optional<std::wstring> answer = std::move(packages_.front());
    packages_.pop_front();
    return answer;
  }
  bool AskConfirmation(std::uint32_t package_version, std::uint32_t device_version) override {
    RunHook(confirmation_hook_);
    std::lock_guard<std::mutex> lock(mutex_);
    confirmations_asked_.push_back(Confirmation{package_version, device_version});
    if (confirmations_.empty()) return true;
    const bool answer = confirmations_.front();
    confirmations_.pop_front();
    return answer;
  }
  void Tell(Notice notice) override {
    std::lock_guard<std::mutex> lock(mutex_);
    notices_.push_back(notice);
  }
  void OnProgress(Phase phase, int percent) override {
    std::lock_guard<std::mutex> lock(mutex_);
    progress_.push_back(Progress{phase, percent});
  }
  void OnImageSent() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++image_sent_;
  }
  void OnSucceeded() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++succeeded_;
  }
  void OnFailed(bool present) override {
    std::lock_guard<std::mutex> lock(mutex_);
    failures_.push_back(present);
  }
  void OnIdle() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++idle_;
  }
  void OnResumeRefused(bool unreadable) override {
    std::lock_guard<std::mutex> lock(mutex_);
    resume_refusals_.push_back(unreadable);
  }

 private:
  void RunHook(const std::function<void()>& which) {
    std::function<void()> hook;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      hook = which;
    }
    if (hook) hook();
  }

  std::mutex mutex_;
  const std::optional<std::wstring> standing_package_;
  std::deque<std::optional<std::wstring>> packages_;
  std::deque<bool> confirmations_;
  std::function<void()> package_hook_;
  std::function<void()> confirmation_hook_;
  std::vector<Notice> notices_;
  std::vector<Progress> progress_;
  std::vector<Confirmation> confirmations_asked_;
  std::vector<std::pair<std::uint32_t, bool>> examined_;
  std::vector<bool> failures_;
  std::vector<bool> resume_refusals_;
  int packages_asked_ = 0;
  int image_sent_ = 0;
  int succeeded_ = 0;
  int idle_ = 0;
};

}  // namespace testing_support
