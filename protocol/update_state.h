// UpdateState: what the selection and the two protocols share for one
// controller's update: the version word, the transfer state, the selected
// record and its image, the memory layout, the stop and change flags and
// the outcome. One per controller; the protocol objects are given it by
// reference and own no copy of it, and two controllers never share one.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firmware/package.h"
#include "firmware/record_rules.h"
#include "protocol/constants.h"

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

  // --- Running and stopping ---
  // True while a worker thread runs (from its start until RefreshUpdateButton).
  bool UpdateRunning() const { return m_updateRunning.load(std::memory_order_acquire); }
  // Asks a running update to stop at its next step.
  void RequestStop() { m_stopRequested.store(true, std::memory_order_release); }
  // The front end is ending: workers stop at their next step.
  bool StopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }

  // What the front end allows (verify after write, --force and the like),
  // from the update's request. A failure must never show as a success:
  // a boot-mode flash is read back, and an application-mode controller,
  // whose data requests carry nothing that tells a repeated one from a
  // fresh one, is asked its version again.
  UpdatePolicy m_policy;
  bool VerifyBootFlash() const { return m_policy.verify_after_write; }
  bool VerifyAppUpdate() const { return m_policy.verify_after_write; }

  // The record the selection returned, taken by the protocol that asked for
  // it: the transfer starts at its first byte.
  void TakeFirmware(SelectedFirmware selected);

  // One update's state, shared by the front end's thread and the worker.
  std::atomic<int> m_bIdle{0};
  std::atomic<std::uint32_t> cur_devVersion{0};
  std::uint8_t m_packetBuffer[128] = {};
  std::uint32_t desVersion = 0;
  std::uint32_t m_imageLength = 0;
  std::uint32_t m_flashAddress = 0;
  std::uint32_t read_pos = 0;
  std::int32_t offset_pos = 0;
  firmware_Header m_firmwareHeader;
  // Where the caller's own walk of this package found the record of each
  // product looked up by pid (m_devicePid): the lookup takes it from there
  // instead of walking the headers again. -1: not known, walk. Only the
  // terminal, which checks every header before it starts, sets it.
  std::int64_t m_knownRecordOffset = -1;
  // The selected record's image, read once by the selection; the transfer
  // streams it through m_file.
  std::vector<std::uint8_t> m_image;
  ImageStream m_file;
  // Resume (terminal front end, boot mode): image bytes a failed flash had
  // confirmed, to continue from. BootUpdate checks them by reading back and
  // falls back to a full erase and flash on any difference. 0: from the start.
  std::uint32_t m_resumeFrom = 0;
  // Image bytes the boot loader has confirmed in the current or last flash
  // since its erase (or since the checked resume point).
  std::atomic<std::uint32_t> m_confirmedBytes{0};

  // Set by whoever runs the worker, for its whole run.
  std::atomic<bool> m_updateRunning{false};
  std::atomic<bool> m_stopRequested{false};
  // Set by the front end's thread when a controller arrived or went away
  // while a worker ran; the worker probes again before it writes anything.
  std::atomic<bool> m_controllerChanged{false};

 private:
  std::atomic<UpdateOutcome> m_lastOutcome{UpdateOutcome::kNone};
  mutable std::mutex outcome_mutex_;
  std::wstring m_lastFailure;
  FailureCause m_lastFailureCause = FailureCause::kOther;
  std::atomic<VerifyResult> m_lastVerify{VerifyResult::kNotRun};
};
