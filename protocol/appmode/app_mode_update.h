// The application-mode protocol: message framing and the device-paced
// update, for one controller. Given the controller's channel, the clock,
// the observer, the controller's update state and the selection by
// reference; owns the record it sends and the bookkeeping of its own run.
#pragma once

#include <atomic>
#include <cstdint>

#include "firmware/select_firmware.h"
#include "hid/hid.h"
#include "platform/clock.h"
#include "protocol/controller_info.h"
#include "protocol/controller_personality.h"
#include "protocol/firmware_transfer.h"
#include "protocol/update_observer.h"
#include "protocol/update_state.h"

// A message of one parameter byte (GET_DEVICE_INFO, REQUEST_RESEND), in one
// report.
int SendShortPacket(CHid& hid, std::uint8_t type, std::uint8_t parameter);

class AppModeUpdate final : public ControllerPersonality {
 public:
  AppModeUpdate(CHid& hid, platform::Clock& clock, UpdateObserver& observer, UpdateState& state,
                FirmwareSelection& selection)
      : m_hid(hid), clock_(clock), observer_(observer), state_(state), selection_(selection) {}
  AppModeUpdate(const AppModeUpdate&) = delete;
  AppModeUpdate& operator=(const AppModeUpdate&) = delete;

  // --- As the session's personality ---
  bool BootLoader() const override { return false; }
  void Probe() override { ProbeDevice(); }
  void RunUpdate() override { RunAppUpdate(); }
  const FirmwareTransfer& Transfer() const override { return m_transfer; }
  // An updater does not report its product id; a boot-mode probe of the
  // same controller may have learned it (the package's record for the
  // alternative layout is found by it). None: 0.
  std::uint32_t KnownProduct() const override { return m_product; }
  void CarryProduct(std::uint32_t pid) override { m_product = pid; }
  void ForgetController() override { m_product = 0; }
  void ClearTransfer() override;

  // --- Framing (framing.cpp) ---
  std::int32_t SendFirmwarePacket(std::uint8_t command, const std::uint8_t* data, std::int32_t n);
  std::int32_t SendFirmwareHeader();
  std::int32_t SendFirmwareData(const std::uint8_t* data, std::int32_t n);

  // --- The flow (flow.cpp) ---
  // Asks an opened updater its version and reads until it answers, within
  // bounds; the answer goes to cur_devVersion and the observer.
  void ProbeDevice();
  void OnDeviceMessage(const std::uint8_t* message, std::uint8_t length);
  void ParseDeviceInfo(const std::uint8_t* body, std::uint16_t body_length);
  void OnFirmwarePacket(const std::uint8_t* body);
  void StopTransfer();
  void OnUpdateFailed();
  // The end of a transfer that sent the whole image: verified (or with
  // verification off) the success message, label and outcome; otherwise
  // the sent-but-not-confirmed message and outcome.
  void AnnounceSuccess(VerifyResult verified = VerifyResult::kNotRun);
  // The worker's body.
  void RunAppUpdate();
  // One read and its handling; shared by the probe and the worker. Returns
  // the read's result (0 when a report arrived).
  std::uint32_t ReadingStep();
  // Waits for the controller to come back and report the new version: the
  // old version, or another one, on the way is waited out; no new version
  // within kAppVerifyWaitMs, or a failure sub-code in answer, is
  // kNotVerified (the plain sequence asks nothing after the end, so no
  // answer to it can fail the update).
  VerifyResult VerifyAppVersion(std::uint32_t* reported);

  // The transfer state (1: started, 2: sending, 3: the last data went out,
  // or idle) and what
  // the device information told: its firmware type, boot version and
  // hardware type (the selection's minimum-version rule needs the last two).
  int TransferState() const { return m_updateState.load(); }
  void ResetTransferState() override { m_updateState.store(3); }
  std::uint32_t FirmwareType() const { return m_firmwareType.load(); }
  // The read time-out of the phase that runs: the probe's until a record is
  // chosen, the transfer's from then on.
  std::uint32_t ReadTimeout() const { return m_readTimeout.load(); }
  // What the probe and the device information learned, as a value.
  ControllerInfo Info() const override;
  // The record of the current or last transfer, for tests that start one
  // part-way.
  FirmwareTransfer& Transfer() { return m_transfer; }

 private:
  friend struct AppModeStateAccess;  // tests prime a transfer mid-way


  CHid& m_hid;
  platform::Clock& clock_;
  UpdateObserver& observer_;
  UpdateState& state_;
  FirmwareSelection& selection_;
  // The closing command went out and the success is announced only once
  // the version has been read back.
  bool m_verifyPending = false;
  // Virtual time of the last report that moved the update on.
  platform::Micros m_lastReportAt = 0;
  // The start command went out and no data request has come yet: the
  // controller erases, under the longer bound kAppEraseLimitMs.
  bool m_awaitingErase = false;
  // The updater has asked for data this update: its requests may then be
  // paced, under the longer bound kAppPaceLimitMs.
  bool m_dataFlows = false;
  // Start commands sent again this update (a repeated DEVICE_INFO before
  // the first data request).
  int m_headerResends = 0;
  // The controller's version when the start command went out: reported
  // again after the end, it means the new firmware has not started yet.
  std::uint32_t m_versionBefore = VERSION_UNKNOWN;
  // A failure sub-code the controller answered with while its version was
  // awaited (named in the unconfirmed outcome).
  std::uint8_t m_errorAfterEnd = 0;
  std::uint32_t m_product = 0;
  // The record this run sends, as the selection chose it.
  FirmwareTransfer m_transfer;
  // The chunk of the image being sent.
  std::uint8_t m_packetBuffer[128] = {};
  // One update's transfer state, shared by the front end's thread (which
  // resets it) and the worker.
  std::atomic<int> m_updateState{0};
  std::atomic<std::uint32_t> m_firmwareType{0};
  std::atomic<std::uint32_t> m_readTimeout{kReadTimeoutOpenMs};
  // From the device information.
  std::uint16_t m_boot_version = 0;
  std::uint8_t m_darazov_hw_type = 0;
  // This run's transfer has sent the whole image. Only then does the
  // closing request mean that our update succeeded.
  std::atomic<bool> m_imageSent{false};
  // This run has taken the device information (and made its selection);
  // a repeat of it is ignored.
  std::atomic<bool> m_deviceInfoTaken{false};
  // The last report read: its length byte, then the message.
  std::uint8_t m_recvBuffer[kReportPayloadSize] = {};
};
