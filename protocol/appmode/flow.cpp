// The device-paced application-mode update: the connect-time version probe,
// the worker's read loop and the handling of each message the device sends.
#include "protocol/appmode/app_mode_update.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ios>

#include "platform/trace.h"
#include "protocol/bytes.h"

namespace {

// Offsets within a received message (lead byte first).
constexpr std::size_t kMsgLeadOffset = 0;
constexpr std::size_t kMsgTypeOffset = 1;
constexpr std::size_t kMsgBodyLengthOffset = 2;
constexpr std::size_t kMsgBodyOffset = 4;

// DEVICE_INFO body: three device words, three boot loader words, then (at
// 36) firmware type, hardware type and boot loader version in one word.
constexpr std::size_t kInfoDeviceSerialOffset = 0;
constexpr std::size_t kInfoBootSerialOffset = 12;
constexpr std::size_t kInfoTypeWordOffset = 36;

// Device FIRMWARE_PACKET body: sub-code, two unread bytes, version word.
constexpr std::size_t kPacketSubCodeOffset = 0;
constexpr std::size_t kPacketVersionOffset = 3;

// Firmware types the application-mode updater can take an update for.
constexpr std::uint32_t kFirmwareTypeApp = 1;
constexpr std::uint32_t kFirmwareTypeAppAlt = 200;

// A chatty device that never sends its version still ends the probe; the
// failed-read bound alone would not stop it.
constexpr int kProbeMaxReads = 4 * kProbeMaxFailedReads;

// Verify after write: reads per version request, and the pause before
// looking for the restarted controller again. A controller that has just
// started may drop the first request: asked again after 1 s of silence, so
// the 10 s wait holds several requests.
constexpr int kVerifyReadsPerAsk = 5;
constexpr std::uint32_t kVerifyRetryMs = 100;

// A start command sent again for a repeated DEVICE_INFO before the first
// data request, at most this many times in one update.
constexpr int kMaxHeaderResends = 8;

// Transfer states of m_updateState.
constexpr int kStateStart = 1;
constexpr int kStateSending = 2;
constexpr int kStateFinishing = 3;

// Result of fetching the next chunk of the image from the package.
constexpr std::int32_t kChunkReadFailed = -1;

// Reads the next chunk into m_packetBuffer: at most APP_DATA_CHUNK bytes and
// never past the image, so the device gets no bytes of the next record.
// kChunkReadFailed when the image is not complete but the package gives
// nothing more (changed or cut short under us).
std::int32_t ReadChunk(FirmwareTransfer& transfer, std::uint8_t* chunk) {
  const std::uint32_t length = transfer.ImageLength();
  const std::uint32_t left = length > transfer.Sent() ? length - transfer.Sent() : 0;
  const std::uint32_t want = std::min<std::uint32_t>(APP_DATA_CHUNK, left);
  if (want == 0) return 0;
  if (!transfer.StreamOpen()) return kChunkReadFailed;
  const std::size_t got = transfer.ReadStream(chunk, want);
  if (got == 0) return kChunkReadFailed;
  return static_cast<std::int32_t>(got);
}

// A received message that moves an update on: the first device information
// of the run, or a data request or failure report of the transfer. A repeat
// of the device information is ignored, so it moves nothing: a device whose
// start command was lost answers every resend with one.
bool AdvancesUpdate(const std::uint8_t* message, bool device_info_taken_before) {
  if (message[kMsgLeadOffset] != 0) return false;
  if (message[kMsgTypeOffset] == DEVICE_INFO) return !device_info_taken_before;
  if (message[kMsgTypeOffset] != FIRMWARE_PACKET) return false;
  const std::uint8_t sub_code = message[kMsgBodyOffset + kPacketSubCodeOffset];
  return sub_code == GET_FIRMWARE_DATA || sub_code == FIRMWARE_ERROR_A || sub_code == FIRMWARE_ERROR_B;
}

// Progress in percent; 64-bit so that images above 42 MB do not wrap.
int ProgressPercent(std::uint32_t done, std::uint32_t total) {
  if (total == 0) return 100;
  return static_cast<int>(std::min<std::uint64_t>(100, std::uint64_t{done} * 100 / total));
}

}  // namespace

std::uint32_t AppModeUpdate::ReadingStep() {
  const std::uint32_t result = m_hid.ReadReport(m_recvBuffer, sizeof m_recvBuffer, m_readTimeout.load());
  if (result == 0) {
    TRACE_PLAIN(L" %d Bytes received from sender\n", m_recvBuffer[0]);
    OnDeviceMessage(m_recvBuffer + 1, m_recvBuffer[0]);
  } else {
    TRACE_PLAIN(L"recv() failed with error code 0x%x\n", result);
    SendShortPacket(m_hid, REQUEST_RESEND, 0);
  }
  return result;
}

void AppModeUpdate::ProbeDevice() {
  m_readTimeout.store(kReadTimeoutOpenMs);
  state_.SetDeviceVersion(VERSION_UNKNOWN);
  SendFirmwarePacket(GET_FIRMWARE_VERSION, nullptr, 0);
  // This holds the dialog's thread, so a silent device must not keep it.
  int reads = 0;
  int failed = 0;
  while (state_.DeviceVersion() == VERSION_UNKNOWN) {
    ++reads;
    if (ReadingStep() != 0) ++failed;
    if (state_.DeviceVersion() != VERSION_UNKNOWN) break;
    if (failed >= kProbeMaxFailedReads || reads >= kProbeMaxReads) {
      TRACE_PLAIN(L"no version report after %d reads (%d failed), version unknown\n", reads, failed);
      break;
    }
  }
}

void AppModeUpdate::RunAppUpdate() {
  m_readTimeout.store(kReadTimeoutOpenMs);  // until a record is chosen
  m_imageSent.store(false);
  m_deviceInfoTaken.store(false);
  m_verifyPending = false;
  m_awaitingErase = false;
  m_dataFlows = false;
  m_versionBefore = VERSION_UNKNOWN;
  m_errorAfterEnd = 0;
  state_.SetLastVerify(VerifyResult::kNotRun);
  const int sent = SendShortPacket(m_hid, GET_DEVICE_INFO, 0);
  if (sent == 0) {
    TRACE_PLAIN(L"send() failed with error code %d\n", static_cast<int>(platform::LastSystemError()));
    state_.SetOutcome(UpdateOutcome::kFailed, L"the controller did not take the device information request");
    // The button was disabled for this run; a controller that is still
    // there must stay updatable without waiting for a device change.
    observer_.OnIdle();
    return;
  }
  TRACE_PLAIN(L"send() is OK!\n");
  TRACE_PLAIN(L"Bytes Sent: %d\n", sent);

  platform::Clock& clock = clock_;
  m_lastReportAt = clock.Now();
  for (;;) {
    const platform::Micros started = clock.Now();
    const bool device_info_taken = m_deviceInfoTaken.load();
    const std::uint32_t result = ReadingStep();
    if (result == 0) {
      // Taken after the handling, so the time the user spent in the file
      // dialog or a message box does not count as the device's silence.
      // Only a message the update acts on counts: a device that answers
      // every resend with garbage is as stuck as a silent one.
      if (AdvancesUpdate(m_recvBuffer + 1, device_info_taken)) m_lastReportAt = clock.Now();
    } else {
      // A removed device fails its reads at once; count such a read as the
      // full time-out so that the loop neither spins nor stops time.
      const platform::Micros until = started + platform::MsToUs(m_readTimeout.load());
      std::unique_lock<std::mutex> lock(clock.Mutex());
      clock.WaitUntil(lock, [] { return false; }, until);
    }
    if (state_.Idle() || state_.StopRequested()) break;
    // Checked after every read, not only a failed one: a device that keeps
    // sending reports that move nothing is as stuck as a silent one.
    // A controller that is gone is not pacing: its wait stays short.
    const bool data_flows = m_dataFlows && m_hid.ReadOpen();
    const std::uint32_t limit_ms = m_awaitingErase ? kAppEraseLimitMs : data_flows ? kAppPaceLimitMs : kAppSilenceLimitMs;
    if (clock.Now() - m_lastReportAt >= platform::MsToUs(limit_ms)) {
      if (m_awaitingErase) {
        TRACE_PLAIN(L"no data request within %u ms of the start command, update abandoned\n", limit_ms);
        state_.SetOutcome(UpdateOutcome::kFailed,
                          platform::Format(L"the controller did not ask for data within %u ms of the start "
                                           L"(it may still be erasing)",
                                           limit_ms));
      } else {
        TRACE_PLAIN(L"no report from the device for %u ms, update abandoned\n", limit_ms);
        state_.SetOutcome(UpdateOutcome::kFailed,
                          platform::Format(L"no report from the controller for %u ms", limit_ms));
      }
      OnUpdateFailed();
      break;
    }
  }
  m_awaitingErase = false;
  if (m_verifyPending) {
    m_verifyPending = false;
    std::uint32_t reported = 0;
    const VerifyResult verified = VerifyAppVersion(&reported);
    state_.SetLastVerify(verified);
    if (!state_.StopRequested()) AnnounceSuccess(verified);
  }
  if (state_.StopRequested() && state_.LastOutcome() == UpdateOutcome::kNone) {
    StopTransfer();
    state_.SetOutcome(UpdateOutcome::kFailed, L"the dialog was closed before the update ended");
  }
  // However the update ended, nothing of it may speak for a later report:
  // a stale closing request after a re-plug must not announce a success.
  m_imageSent.store(false);
  m_verifyPending = false;
  observer_.OnIdle();
  TRACE_PLAIN(L"Exit Usb_UpdateThread\n");
}

ControllerInfo AppModeUpdate::Info() const {
  ControllerInfo info;
  info.version = state_.DeviceVersion();
  info.boot_version = m_boot_version;
  info.hw_type = m_darazov_hw_type;
  info.product_id = m_product;
  return info;
}

void AppModeUpdate::OnDeviceMessage(const std::uint8_t* message, std::uint8_t /*length*/) {
  if (message[kMsgLeadOffset] != 0) return;
  switch (message[kMsgTypeOffset]) {
    case DEVICE_INFO: {
      // One selection per update: a repeated device information (an answer
      // sent twice, or repeated for a resend request while the first was on
      // its way) must not open the file dialog a second time.
      if (state_.UpdateRunning() && m_deviceInfoTaken.exchange(true)) {
        // Before the first data request a repeat is what an updater whose
        // start command was lost answers a resend request with: the same
        // start command goes again (no new selection), as the plain
        // sequence's selection would send it; nothing of the image has gone
        // out yet, so nothing is written twice. The erase wait still counts
        // from the first start command, and the repeat is no progress.
        if (m_awaitingErase && m_updateState.load() == kStateStart && m_headerResends < kMaxHeaderResends) {
          ++m_headerResends;
          TRACE_PLAIN(L"DEVICE_INFO repeated before the first data request: the start command again\n");
          SendFirmwareHeader();
          return;
        }
        TRACE_PLAIN(L"DEVICE_INFO repeated, ignored\n");
        return;
      }
      ParseDeviceInfo(message + kMsgBodyOffset, GetLe16(message + kMsgBodyLengthOffset));
      const std::uint32_t type = m_firmwareType.load();
      if (type == kFirmwareTypeApp || type == kFirmwareTypeAppAlt) {
        std::optional<SelectedFirmware> selected = selection_.SelectFirmware(Info());
        if (!selected) {
          state_.SetIdle(true);
          return;
        }
        m_transfer.Take(std::move(*selected));
        m_readTimeout.store(kReadTimeoutTransferMs);
        // The start command: the device answers it with its first data request.
        if (m_hid.BootMode() == 0) {
          m_imageSent.store(false);
          m_updateState.store(kStateStart);
          m_versionBefore = state_.DeviceVersion();
          m_headerResends = 0;
          SendFirmwareHeader();
          TRACE_PLAIN(L"desVersion is %d\n", static_cast<int>(m_transfer.Version()));
          // The updater erases before its first data request; that wait
          // has a bound of its own, and the user is told what runs.
          m_awaitingErase = true;
          TRACE_PLAIN(L"waiting for the controller to erase its flash (up to %u ms)\n", kAppEraseLimitMs);
          observer_.OnProgress(UpdateObserver::Phase::kErase, 0);
        }
        return;
      }
      StopTransfer();
      if (state_.UpdateRunning())
        state_.SetOutcome(UpdateOutcome::kRefused,
                          platform::Format(L"firmware type %u is updated from the boot loader", type));
      observer_.Tell(UpdateObserver::Notice::kUseBootMode);
      return;
    }
    case FIRMWARE_PACKET:
      OnFirmwarePacket(message + kMsgBodyOffset);
      return;
    default:
      return;
  }
}

void AppModeUpdate::ParseDeviceInfo(const std::uint8_t* body, std::uint16_t /*body_length*/) {
  std::uint32_t dev[3];
  std::uint32_t boot[3];
  for (std::size_t i = 0; i < 3; ++i) {
    dev[i] = GetLe32(body + kInfoDeviceSerialOffset + 4 * i);
    boot[i] = GetLe32(body + kInfoBootSerialOffset + 4 * i);
  }
  const std::uint32_t word = GetLe32(body + kInfoTypeWordOffset);
  m_boot_version = static_cast<std::uint16_t>(word >> 16);
  m_darazov_hw_type = static_cast<std::uint8_t>(word >> 8);
  m_firmwareType.store(word & 0xFF);
  const std::uint32_t type = m_firmwareType.load();

  TRACE_PLAIN(L"firmware type %d\n", type);
  TRACE_PLAIN(L"serial %x %x %x\n", dev[0], dev[1], dev[2]);
  TRACE_PLAIN(L"serial %x %x %x\n", boot[0], boot[1], boot[2]);
  TRACE_DLG(L"Boot serial %x %x %x\n", boot[0], boot[1], boot[2]);
  TRACE_DLG(L"dev serial %x %x %x\n", dev[0], dev[1], dev[2]);
  TRACE_DLG(L"firmware type %d\n", type);
  TRACE_DLG(L"m_boot_version 0x%x\n", static_cast<unsigned>(m_boot_version));
  TRACE_DLG(L"m_darazov_hw_type %d\n", static_cast<int>(m_darazov_hw_type));
}

void AppModeUpdate::OnFirmwarePacket(const std::uint8_t* body) {
  switch (body[kPacketSubCodeOffset]) {
    case GET_FIRMWARE_DATA:
      break;
    case FIRMWARE_ERROR_A:
    case FIRMWARE_ERROR_B:
      if (state_.UpdateRunning())
        state_.SetOutcome(UpdateOutcome::kFailed, platform::Format(L"the controller reported a failure (0x%02x)",
                                                                   body[kPacketSubCodeOffset]));
      OnUpdateFailed();
      return;
    case GET_FIRMWARE_VERSION:
      state_.SetDeviceVersion(GetLe32(body + kPacketVersionOffset));
      TRACE_PLAIN(L"cur_devVersion 0x%x\n", state_.DeviceVersion());
      observer_.OnDeviceExamined(state_.DeviceVersion(), false, 0);
      return;
    default:
      return;
  }

  // GET_FIRMWARE_DATA: the device asks for the next step of the transfer.
  switch (m_updateState.load()) {
    case kStateStart: {
      if (m_awaitingErase) {
        m_awaitingErase = false;
        TRACE_PLAIN(L"the controller asks for data: erase done\n");
        observer_.OnProgress(UpdateObserver::Phase::kErase, 100);
      }
      // The selected record's image, read by the selection.
      m_transfer.OpenStream();
      m_updateState.store(kStateSending);
      m_dataFlows = true;
      const std::int32_t readCnt = ReadChunk(m_transfer, m_packetBuffer);
      if (readCnt == kChunkReadFailed) break;
      SendFirmwareData(m_packetBuffer, readCnt);
      TRACE_PLAIN(L"update file is 0x%x\n", m_transfer.ImageLength());
      m_transfer.SetSent(m_transfer.Sent() + static_cast<std::uint32_t>(readCnt));
      return;
    }
    case kStateSending: {
      if (!m_transfer.StreamOpen()) {
        // A late request after the transfer was stopped: nothing to send.
        TRACE_PLAIN(L"GET_FIRMWARE_DATA with no transfer under way, ignored\n");
        return;
      }
      const std::int32_t readCnt = ReadChunk(m_transfer, m_packetBuffer);
      if (readCnt == kChunkReadFailed) break;
      SendFirmwareData(m_packetBuffer, readCnt);
      m_transfer.SetSent(m_transfer.Sent() + static_cast<std::uint32_t>(readCnt));
      TRACE_PLAIN(L"\nSET_FIRMWARE_DATA read_pos %d offset 0x%x\n\n", readCnt, m_transfer.Sent());
      observer_.OnProgress(UpdateObserver::Phase::kWrite, ProgressPercent(m_transfer.Sent(), m_transfer.ImageLength()));
      if (m_transfer.Sent() >= m_transfer.ImageLength()) {
        m_transfer.CloseStream();
        TRACE_PLAIN(L"update successful\n");
        m_imageSent.store(true);
        m_updateState.store(kStateFinishing);
        observer_.OnImageSent();
      }
      return;
    }
    case kStateFinishing: {
      // The device may rely on the closing command, so it always gets one;
      // but only a transfer of this run that sent the whole image is a success.
      SendFirmwarePacket(SET_FIRMWARE_END, nullptr, 0);
      state_.SetIdle(true);
      if (!m_imageSent.exchange(false)) {
        TRACE_PLAIN(L"SET_FIRMWARE_END sent with no transfer of ours under way\n");
        if (state_.UpdateRunning())
          state_.SetOutcome(UpdateOutcome::kFailed, L"the controller asked to finish a transfer that had not run");
        return;
      }
      if (state_.VerifyAppUpdate()) {
        m_verifyPending = true;  // announced once the version has been read back
        return;
      }
      AnnounceSuccess(VerifyResult::kNotRun);
      return;
    }
    default:
      return;
  }

  // The image in memory ended before the length the device was given.
  TRACE_PLAIN(L"the package file ended at image byte %u of %u, update abandoned\n", m_transfer.Sent(),
              m_transfer.ImageLength());
  if (state_.UpdateRunning())
    state_.SetOutcome(UpdateOutcome::kFailed, platform::Format(L"the package file ended at image byte %u of %u",
                                                               m_transfer.Sent(), m_transfer.ImageLength()));
  OnUpdateFailed();
}

void AppModeUpdate::AnnounceSuccess(VerifyResult verified) {
  // Without the controller's word the user must not read a success: the
  // image may be sent whole and still not run (no version answer, or the
  // old version until the wait ended).
  if (verified == VerifyResult::kNotVerified) {
    observer_.Tell(UpdateObserver::Notice::kSentNotConfirmed);
    observer_.OnSucceeded();
    state_.SetOutcome(UpdateOutcome::kUnconfirmed,
                      m_errorAfterEnd != 0
                          ? platform::Format(L"the firmware was sent, but the controller answered the version "
                                             L"request after the end with a failure (0x%02x)",
                                             m_errorAfterEnd)
                          : std::wstring(L"the firmware was sent, but the controller did not confirm the new version"));
    return;
  }
  observer_.Tell(UpdateObserver::Notice::kUpgraded);
  observer_.OnSucceeded();
  state_.SetOutcome(UpdateOutcome::kSucceeded);
}

VerifyResult AppModeUpdate::VerifyAppVersion(std::uint32_t* reported) {
  platform::Clock& clock = clock_;
  const platform::Micros until = clock.Now() + platform::MsToUs(kAppVerifyWaitMs);
  auto wait_until = [&clock](platform::Micros when) {
    std::unique_lock<std::mutex> lock(clock.Mutex());
    clock.WaitUntil(lock, [] { return false; }, when);
  };
  observer_.OnProgress(UpdateObserver::Phase::kVerify, 0);
  m_errorAfterEnd = 0;
  // The old version, when we know it, may be reported while the new
  // firmware starts: asked again until the new one comes or time is up.
  // Without it, any other version may be that old one: not a mismatch.
  const bool old_known = m_versionBefore != VERSION_UNKNOWN && m_versionBefore != m_transfer.Version();
  int old_answers = 0;
  // The controller restarts after the closing command: look for it again,
  // reopen it and ask its version, until it answers or the time is up.
  while (!state_.StopRequested() && clock.Now() < until) {
    // Followed where it comes back (another node after its restart), and
    // not kept open while it is away, so that the system can free its node.
    const bool back = m_hid.FollowDevice() && m_hid.FollowedBootMode() == 0;
    if (!back) m_hid.CloseChannel();
    if (back && m_hid.OpenFollowed()) {
      m_readTimeout.store(kReadTimeoutOpenMs);  // a reopened controller is asked as at the probe
      SendFirmwarePacket(GET_FIRMWARE_VERSION, nullptr, 0);
      for (int reads = 0; reads < kVerifyReadsPerAsk && clock.Now() < until; ++reads) {
        const platform::Micros started = clock.Now();
        if (m_hid.ReadReport(m_recvBuffer, sizeof m_recvBuffer, m_readTimeout.load()) != 0) {
          if (!m_hid.ReadOpen()) break;  // gone: looked for again after the pause
          // A vanished device fails at once; count the full time-out.
          wait_until(started + platform::MsToUs(m_readTimeout.load()));
          continue;
        }
        const std::uint8_t* msg = m_recvBuffer + 1;
        if (msg[kMsgLeadOffset] != 0 || msg[kMsgTypeOffset] != FIRMWARE_PACKET) continue;
        const std::uint8_t sub_code = msg[kMsgBodyOffset + kPacketSubCodeOffset];
        if (sub_code == FIRMWARE_ERROR_A || sub_code == FIRMWARE_ERROR_B) {
          // The transfer may have failed after all (a repeated data request
          // can make us close a transfer the controller has not finished),
          // but the plain sequence asks nothing after the end, so an
          // updater that took the image may answer this question any way:
          // not confirmed, never a failure.
          m_errorAfterEnd = sub_code;
          TRACE_PLAIN(L"verify: the controller answered with a failure (0x%02x) after the end, not verified\n",
                      sub_code);
          return VerifyResult::kNotVerified;
        }
        if (sub_code != GET_FIRMWARE_VERSION) continue;
        *reported = GetLe32(msg + kMsgBodyOffset + kPacketVersionOffset);
        state_.SetDeviceVersion(*reported);
        if (*reported == m_transfer.Version()) {
          TRACE_PLAIN(L"verify: cur_devVersion 0x%x, desVersion 0x%x\n", *reported, m_transfer.Version());
          return VerifyResult::kVerified;
        }
        // The version reported after the end is tied to nothing in the
        // protocol (the plain sequence only shows it): a version that is
        // neither the old nor the new one proves nothing wrong, and is asked
        // again like the old one until the new one comes or time is up.
        if (old_known && *reported != m_versionBefore && old_answers == 0)
          TRACE_PLAIN(L"verify: cur_devVersion 0x%x, desVersion 0x%x: neither the old nor the new version\n",
                      *reported, m_transfer.Version());
        if (old_answers++ == 0)
          TRACE_PLAIN(L"verify: the controller still reports 0x%x, asking again until the new version\n",
                      *reported);
        break;  // asked again after the pause below
      }
    }
    wait_until(std::min(until, clock.Now() + platform::MsToUs(kVerifyRetryMs)));
  }
  if (old_answers != 0)
    TRACE_PLAIN(L"verify: version 0x%x still reported after %u ms, not verified\n", *reported, kAppVerifyWaitMs);
  else
    TRACE_PLAIN(L"verify: no version report within %u ms, not verified\n", kAppVerifyWaitMs);
  return VerifyResult::kNotVerified;
}

void AppModeUpdate::StopTransfer() {
  m_transfer.CloseStream();
  state_.SetIdle(true);
}

void AppModeUpdate::OnUpdateFailed() {
  StopTransfer();
  observer_.Tell(UpdateObserver::Notice::kUpdateFailure);
  observer_.OnFailed(m_hid.DeviceFound() == 1);
}

void AppModeUpdate::ClearTransfer() {
  m_transfer.Clear();
  std::memset(m_packetBuffer, 0, sizeof m_packetBuffer);
}
