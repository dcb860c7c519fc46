// UpdateSession: one controller, one update. It owns everything one update
// needs: the report channel and its buffers, the version word, the transfer
// state, the selected record and its image; it is given the clock and an
// observer by reference. Nothing of it is shared with another session, so
// several controllers can be updated side by side. Its operations are
// defined with their subsystem (firmware/, protocol/appmode/,
// protocol/bootmode/); front ends hear about the update through
// UpdateObserver and never reach into it for texts or controls.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "firmware/package.h"
#include "hid/hid.h"
#include "platform/clock.h"

// Version word meaning "none known yet".
constexpr std::uint32_t VERSION_UNKNOWN = 0x5A5A5A5A;
// Version word of a device that holds no valid firmware.
constexpr std::uint32_t VERSION_NO_FIRMWARE = 0xFFFFFFFF;

// Application-mode message types and commands.
constexpr std::uint8_t FIRMWARE_PACKET = 0x16;
constexpr std::uint8_t DEVICE_INFO = 0x19;
constexpr std::uint8_t GET_DEVICE_INFO = 0x1A;
constexpr std::uint8_t REQUEST_RESEND = 0x1D;
constexpr std::uint8_t SET_FIRMWARE_DATA = 0;
constexpr std::uint8_t SET_FIRMWARE_HEADER = 1;
constexpr std::uint8_t SET_FIRMWARE_END = 2;
constexpr std::uint8_t GET_FIRMWARE_VERSION = 4;
// Sub-codes of a device FIRMWARE_PACKET.
constexpr std::uint8_t GET_FIRMWARE_DATA = 0x14;
constexpr std::uint8_t FIRMWARE_ERROR_A = 0x15;
constexpr std::uint8_t FIRMWARE_ERROR_B = 0x18;
constexpr int APP_DATA_CHUNK = 32;
constexpr int FRAGMENT_MAX = 39;

// Boot-mode command codes.
constexpr std::uint16_t BOOT_CMD_WRITE_PLAIN = 2;
constexpr std::uint16_t BOOT_CMD_WRITE_IMAGE = 3;
constexpr std::uint16_t BOOT_CMD_ERASE = 4;
constexpr std::uint16_t BOOT_CMD_READ = 5;
constexpr std::uint16_t BOOT_CMD_FINISH = 7;
constexpr std::uint16_t BOOT_CMD_GET_PID = 8;
constexpr std::uint32_t BOOT_DATA_MAX = 46;

// Minimum versions for boot loader 0x105 in application mode.
constexpr std::uint32_t MIN_VERSION_HW01 = 137;
constexpr std::uint32_t MIN_VERSION_HW2 = 502;
constexpr std::uint16_t BOOT_VERSION_WITH_MINIMUM = 0x105;

// Bounds on waits that would otherwise never end. Each is far above what a
// working controller needs (the protocol's own time-outs are the scale).
// Connect-time version probe: failed reads (200 ms each) before giving up.
constexpr int kProbeMaxFailedReads = 15;
// Application-mode update: time without any report from the device.
constexpr std::uint32_t kAppSilenceLimitMs = 5000;
// Boot mode: sends of one chunk (each up to 20 reads) before the flashing fails.
constexpr int kBootChunkMaxSends = 5;

// Verify after write (terminal front end): how long an application-mode
// controller may take to come back after the closing command before its
// version is read again. It restarts in well under a second.
constexpr std::uint32_t kAppVerifyWaitMs = 10000;

// What reading the result back showed.
enum class VerifyResult : int {
  kNotRun = 0,   // verification off, or the update did not get that far
  kVerified,     // the device holds what was written
  kNotVerified,  // the device did not let us read it back (not a failure)
  kMismatch,     // the device holds something else: the update failed
};

// How the last update ended, for front ends that report it (exit codes).
enum class UpdateOutcome : int {
  kNone = 0,       // no update has ended yet
  kSucceeded,      // the success message was shown
  kCancelled,      // the user closed the file dialog or chose Cancel
  kRefused,        // the package or version was refused (no device write after the refusal)
  kFailed,         // the device or the package failed during the update
};

// What a front end hears of an update. Questions return their answer (the
// update waits for it); everything else is a notice the front end may show
// in its own time.
class UpdateObserver {
 public:
  // Messages the user is told; the update goes on once they were seen.
  enum class Notice {
    kUpdateFailure,  // the update failed
    kUseBootMode,    // this firmware type is updated from the boot loader
    kNotRecognized,  // the package has no record this controller takes
    kUpgraded,       // the update succeeded
  };
  enum class Phase { kErase, kWrite, kVerify };

  virtual ~UpdateObserver() = default;

  // The controller was examined: its version word (VERSION_NO_FIRMWARE when
  // it holds none), its personality and, for a boot loader, its product id.
  virtual void OnDeviceExamined(std::uint32_t version_word, bool boot_loader, std::uint32_t product_id) = 0;
  // Questions: the package to flash (none: cancelled), and whether to go
  // from the controller's version to the package's.
  virtual std::optional<std::wstring> AskPackage() = 0;
  virtual bool AskConfirmation(std::uint32_t package_version, std::uint32_t device_version) = 0;
  virtual void Tell(Notice notice) = 0;
  // Share of the image done in a phase, 0 to 100.
  virtual void OnProgress(Phase phase, int percent) = 0;
  // Application mode: the whole image is with the controller.
  virtual void OnImageSent() = 0;
  // The update succeeded (after Tell(kUpgraded)).
  virtual void OnSucceeded() = 0;
  // The update failed; `present`: the controller is still there.
  virtual void OnFailed(bool present) = 0;
  // The update's worker is done with the controller.
  virtual void OnIdle() = 0;
};

int SendShortPacket(CHid& hid, std::uint8_t type, std::uint8_t parameter);
void DumpHex(const std::uint8_t* bytes, std::uint16_t count);
// Worker bodies; `param` is the UpdateSession.
unsigned Usb_UpdateThread(void* param);
unsigned BootUpdateThread(void* param);

class UpdateSession {
 public:
  UpdateSession(platform::HidBus& bus, platform::Clock& clock, UpdateObserver& observer);
  virtual ~UpdateSession();
  UpdateSession(const UpdateSession&) = delete;
  UpdateSession& operator=(const UpdateSession&) = delete;

  // --- Used directly, without a dialog (protocol/update_session.cpp) ---
  // Looks for the controller on the session's bus and examines it (its
  // version word and, for a boot loader, its product and memory layout);
  // false when none is there.
  bool Examine();
  // Runs one whole update on the calling thread with the protocol of the
  // controller's personality; its questions go to the observer. The outcome.
  UpdateOutcome Run();
  // Asks a running update to stop at its next step.
  void RequestStop() { m_stopRequested.store(true, std::memory_order_release); }

  // --- Selection (firmware/select_firmware.cpp) ---
  int SelectFirmware();

  // --- Application mode (protocol/appmode/) ---
  std::int32_t SendFirmwarePacket(std::uint8_t command, const std::uint8_t* data, std::int32_t n);
  std::int32_t SendFirmwareHeader();
  std::int32_t SendFirmwareData(const std::uint8_t* data, std::int32_t n);
  void ProbeDevice();
  void OnDeviceMessage(const std::uint8_t* message, std::uint8_t length);
  void ParseDeviceInfo(const std::uint8_t* body, std::uint16_t body_length);
  void OnFirmwarePacket(const std::uint8_t* body);
  void StopTransfer();
  void OnUpdateFailed();
  // The success message, label and outcome of an application-mode update.
  void AnnounceSuccess();
  // The worker's body (Usb_UpdateThread runs it on the session it is given).
  void RunAppUpdate();
  // One read and its handling; shared by the probe and the worker. Returns
  // the read's result (0 when a report arrived).
  std::uint32_t ReadingStep();

  // --- Boot mode (protocol/bootmode/) ---
  void BootSendCommand(const std::uint8_t* data, std::uint32_t count, std::uint32_t flash_addr,
                       std::uint32_t total_len, std::uint16_t cmd, std::uint16_t cmd_params, bool withCrc);
  static std::uint16_t BootCrc16(const std::uint8_t* bytes, std::int32_t count);
  int BootGetPID(std::uint8_t* out, std::uint32_t count);
  int BootReadFlash(std::uint8_t* out, std::uint32_t count, std::uint32_t address);
  int BootEraseFlash(std::uint32_t address, std::uint32_t length);
  int BootEraseFlashPoll(std::uint32_t address, std::uint32_t length);
  int BootWriteFlash(const std::uint8_t* data, std::uint32_t address, std::uint32_t count,
                     std::uint32_t total, bool imageForm);
  int BootFinish();
  void BootProbe();
  void BootUpdate();
  int BootWriteVersion();
  // What the flash holds where a chunk without an answer was sent.
  enum class ChunkOnFlash { kWritten, kErased, kUnknown };
  ChunkOnFlash BootChunkOnFlash(const std::uint8_t* chunk, std::uint32_t address, std::uint32_t n);

  // --- Beyond the dialog ---
  // True while a worker thread runs (from its start until RefreshUpdateButton).
  bool UpdateRunning() const { return m_updateRunning.load(std::memory_order_acquire); }
  UpdateOutcome LastOutcome() const { return m_lastOutcome.load(std::memory_order_acquire); }
  // Why the last update failed, for front ends (empty when it did not).
  std::wstring LastFailure() const;
  // The front end is ending: workers stop at their next step.
  bool StopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }
  // Verify after write, set before the update starts; unset means on. A
  // failure must never show as a success: a boot-mode flash is read back,
  // and an application-mode controller, whose data requests carry nothing
  // that tells a repeated one from a fresh one, is asked its version again.
  std::optional<bool> m_verifyAfterWrite;
  bool VerifyBootFlash() const { return m_verifyAfterWrite.value_or(true); }
  bool VerifyAppUpdate() const { return m_verifyAfterWrite.value_or(true); }
  VerifyResult LastVerify() const { return m_lastVerify.load(std::memory_order_acquire); }
  // Reads the written image and version word back (boot mode).
  VerifyResult VerifyBootImage(std::uint32_t* first_bad);
  // Waits for the controller to come back and compares its version (application mode).
  VerifyResult VerifyAppVersion(std::uint32_t* reported);
  platform::Clock& Clock() const { return clock_; }
  UpdateObserver& Observer() const { return observer_; }

  // The controller's report channel, with this session's own buffers.
  CHid m_hid;
  // One update's state, shared by the front end's thread and the worker.
  std::atomic<int> m_bIdle{0};
  std::atomic<int> m_updateState{0};
  std::atomic<std::uint32_t> m_firmwareType{0};
  std::atomic<std::uint32_t> cur_devVersion{0};
  std::uint8_t m_packetBuffer[128] = {};
  std::uint32_t desVersion = 0;
  std::uint32_t m_imageLength = 0;
  std::uint32_t m_flashAddress = 0;
  std::uint32_t read_pos = 0;
  std::int32_t offset_pos = 0;
  firmware_Header m_firmwareHeader;
  std::wstring m_firmwarePath;
  // The selected record's image, read once by the selection; the transfer
  // streams it through m_file.
  std::vector<std::uint8_t> m_image;
  ImageStream m_file;
  std::uint32_t m_imageBase = 0;
  std::uint32_t m_versionAddress = 0;
  std::uint16_t m_boot_version = 0;
  std::uint8_t m_darazov_hw_type = 0;
  std::uint32_t m_devicePid = 0;
  // Application mode: this run's transfer has sent the whole image. Only
  // then does the closing request mean that our update succeeded.
  std::atomic<bool> m_imageSent{false};
  // Application mode: this run has taken the device information (and made
  // its selection); a repeat of it is ignored.
  std::atomic<bool> m_deviceInfoTaken{false};
  // Resume (terminal front end, boot mode): image bytes a failed flash had
  // confirmed, to continue from. BootUpdate checks them by reading back and
  // falls back to a full erase and flash on any difference. 0: from the start.
  std::uint32_t m_resumeFrom = 0;
  // Image bytes the boot loader has confirmed in the current or last flash
  // since its erase (or since the checked resume point).
  std::atomic<std::uint32_t> m_confirmedBytes{0};
  // True once the confirmed bytes up to `resume_from` read back as written.
  bool ResumePointHolds(std::uint32_t resume_from, std::uint32_t* start);

  void SetOutcome(UpdateOutcome outcome, const std::wstring& why = std::wstring());

 protected:
  platform::Clock& clock_;
  UpdateObserver& observer_;
  std::atomic<bool> m_updateRunning{false};
  std::atomic<bool> m_stopRequested{false};
  // Set by the front end's thread when a controller arrived or went away
  // while a worker ran; the worker probes again before it writes anything.
  std::atomic<bool> m_controllerChanged{false};
  // The controller the last boot-mode probe examined.
  std::wstring m_probedPath;

 private:
  std::atomic<UpdateOutcome> m_lastOutcome{UpdateOutcome::kNone};
  mutable std::mutex outcome_mutex_;
  std::wstring m_lastFailure;
  std::atomic<VerifyResult> m_lastVerify{VerifyResult::kNotRun};
  // Application mode: the closing command went out and the success is
  // announced only once the version has been read back.
  bool m_verifyPending = false;
  // Application mode: virtual time of the last report received.
  platform::Micros m_lastReportAt = 0;
};
