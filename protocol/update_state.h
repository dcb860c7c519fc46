// UpdateState: what the front end's thread and an update's worker share for
// one controller: the version word, what the front end asked for, the
// running, stop and change flags and how the update ended. One per
// controller, owned by its session; the selection and the protocol object
// are given it by reference, and two controllers never share one. What
// only one protocol uses (the record it sends, the memory layout, the
// transfer state) is that protocol object's own.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firmware/record_rules.h"
#include "protocol/constants.h"
#include "protocol/update_request.h"

// What reading the result back showed.
enum class VerifyResult : int {
  kNotRun = 0,   // verification off, or the update did not get that far
  kVerified,     // the device holds what was written
  kNotVerified,  // the device did not confirm it: no answer, the old version
                 // until the end of the wait, or a refused read-back (not a failure)
  kMismatch,     // the device holds something else: the update failed
};

// What a failure came from, where front ends word it themselves.
enum class FailureCause : int {
  kOther = 0,     // see LastFailure()
  kDisconnected,  // the controller went away during the update
};

// How the last update ended, for front ends that report it (exit codes).
enum class UpdateOutcome : int {
  kNone = 0,       // no update has ended yet
  kSucceeded,      // the whole image went out and the controller confirmed it
                   // (or verification was turned off)
  kUnconfirmed,    // the whole image went out but the controller did not confirm it:
                   // neither a success nor a failure (LastVerify() says kNotVerified)
  kCancelled,      // the user closed the file dialog or chose Cancel
  kRefused,        // the package or version was refused (no device write after the refusal)
  kFailed,         // the device or the package failed during the update
};

class UpdateState {
 public:
  UpdateState() = default;
  UpdateState(const UpdateState&) = delete;
  UpdateState& operator=(const UpdateState&) = delete;

  // --- Outcome ---
  void SetOutcome(UpdateOutcome outcome, const std::wstring& why = std::wstring(),
                  FailureCause cause = FailureCause::kOther);
  UpdateOutcome LastOutcome() const { return m_lastOutcome.load(std::memory_order_acquire); }
  // Why the last update failed, for front ends (empty when it did not).
  std::wstring LastFailure() const;
  FailureCause LastFailureCause() const;
  VerifyResult LastVerify() const { return m_lastVerify.load(std::memory_order_acquire); }
  void SetLastVerify(VerifyResult result) { m_lastVerify.store(result, std::memory_order_release); }
  // Image bytes the boot loader has confirmed in the current or last flash
  // since its erase (or since the checked resume point).
  std::uint32_t ConfirmedBytes() const { return m_confirmedBytes.load(); }
  void SetConfirmedBytes(std::uint32_t bytes) { m_confirmedBytes.store(bytes); }

  // --- Running and stopping ---
  // True while a worker thread runs (from its start until RefreshUpdateButton).
  bool UpdateRunning() const { return m_updateRunning.load(std::memory_order_acquire); }
  void SetRunning(bool running) { m_updateRunning.store(running, std::memory_order_release); }
  // Asks a running update to stop at its next step.
  void RequestStop() { m_stopRequested.store(true, std::memory_order_release); }
  // The front end is ending: workers stop at their next step.
  bool StopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }
  // The update's loop has nothing more to do (the transfer ended, failed
  // or was never started).
  bool Idle() const { return m_bIdle.load() != 0; }
  void SetIdle(bool idle) { m_bIdle.store(idle ? 1 : 0); }
  // A controller arrived or went away while a worker ran (set by the front
  // end's thread); the worker probes again before it writes anything.
  void NoteControllerChanged() { m_controllerChanged.store(true, std::memory_order_release); }
  bool TakeControllerChanged() { return m_controllerChanged.exchange(false, std::memory_order_acq_rel); }
  void ClearControllerChanged() { m_controllerChanged.store(false, std::memory_order_release); }

  // --- The controller ---
  // The version word of the controller examined last (VERSION_UNKNOWN
  // while not known), shown by front ends and asked about at the question.
  std::uint32_t DeviceVersion() const { return cur_devVersion.load(); }
  void SetDeviceVersion(std::uint32_t version) { cur_devVersion.store(version); }

  // --- What the front end asked for ---
  // Set before a worker starts, read by it. A failure must never show as a
  // success: a boot-mode flash is read back, and an application-mode
  // controller, whose data requests carry nothing that tells a repeated
  // one from a fresh one, is asked its version again.
  void SetRequest(const UpdateRequest& request) { m_request = request; }
  const UpdatePolicy& Policy() const { return m_request.policy; }
  bool VerifyBootFlash() const { return m_request.policy.verify_after_write; }
  bool VerifyAppUpdate() const { return m_request.policy.verify_after_write; }
  // Image bytes a failed flash had confirmed, to continue from (0: from
  // the start); checked by reading back first.
  std::uint32_t ResumeFrom() const { return m_request.resume_from; }
  // Where the caller's own walk of the package found the record (-1: not
  // known, walk).
  std::int64_t KnownRecordOffset() const { return m_request.known_record_offset; }

 private:
  std::atomic<int> m_bIdle{0};
  std::atomic<std::uint32_t> cur_devVersion{0};
  std::atomic<std::uint32_t> m_confirmedBytes{0};
  std::atomic<bool> m_updateRunning{false};
  std::atomic<bool> m_stopRequested{false};
  std::atomic<bool> m_controllerChanged{false};
  UpdateRequest m_request;

  std::atomic<UpdateOutcome> m_lastOutcome{UpdateOutcome::kNone};
  mutable std::mutex outcome_mutex_;
  std::wstring m_lastFailure;
  FailureCause m_lastFailureCause = FailureCause::kOther;
  std::atomic<VerifyResult> m_lastVerify{VerifyResult::kNotRun};
};
