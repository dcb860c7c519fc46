// The boot-mode protocol: command transport, probe, flashing and read-back,
// for one controller. Given the controller's channel, the clock, the
// observer, the controller's update state and the selection by reference.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>

#include "firmware/select_firmware.h"
#include "hid/hid.h"
#include "protocol/bootmode/boot_packet.h"
#include "platform/clock.h"
#include "protocol/controller_info.h"
#include "protocol/controller_personality.h"
#include "protocol/firmware_transfer.h"
#include "protocol/update_observer.h"
#include "protocol/update_state.h"

// Writes `count` bytes as hex to the trace.
void DumpHex(const std::uint8_t* bytes, std::uint16_t count);

class BootModeUpdate final : public ControllerPersonality {
 public:
  BootModeUpdate(CHid& hid, platform::Clock& clock, UpdateObserver& observer, UpdateState& state,
                 FirmwareSelection& selection)
      : m_hid(hid), clock_(clock), observer_(observer), state_(state), selection_(selection) {}
  BootModeUpdate(const BootModeUpdate&) = delete;
  BootModeUpdate& operator=(const BootModeUpdate&) = delete;

  // --- As the session's personality ---
  bool BootLoader() const override { return true; }
  // Reads wait as long as at a probe on a channel just opened.
  void Probe() override {
    ChannelOpened();
    BootProbe();
  }
  void RunUpdate() override { BootUpdate(); }
  const FirmwareTransfer& Transfer() const override { return m_transfer; }
  std::uint32_t KnownProduct() const override { return m_devicePid; }
  // The product id an earlier probe of this controller learned, kept as a
  // failed GetPID keeps it; its layout is learned again by the next probe.
  void CarryProduct(std::uint32_t pid) override { m_devicePid = pid; }
  void ClearTransfer() override;
  void ResetTransferState() override {}

  // --- Transport (boot_transport.cpp) ---
  void BootSendCommand(const std::uint8_t* data, std::uint32_t count, std::uint32_t flash_addr,
                       std::uint32_t total_len, std::uint16_t cmd, std::uint16_t cmd_params, bool withCrc);
  static std::uint16_t BootCrc16(const std::uint8_t* bytes, std::int32_t count);
  int BootGetPID(std::uint8_t* out, std::uint32_t count);
  int BootReadFlash(std::uint8_t* out, std::uint32_t count, std::uint32_t address);
  // How a query ended: its answer taken, refused by the loader, or no answer.
  enum class QueryResult { kAnswered, kRefused, kSilent };
  // BootReadFlash, telling a refusal from silence.
  QueryResult BootReadFlashQuery(std::uint8_t* out, std::uint32_t count, std::uint32_t address);
  int BootEraseFlash(std::uint32_t address, std::uint32_t length);
  int BootEraseFlashPoll(std::uint32_t address, std::uint32_t length);
  int BootWriteFlash(const std::uint8_t* data, std::uint32_t address, std::uint32_t count,
                     std::uint32_t total, bool imageForm);
  int BootFinish();

  // --- Probe, flashing, read-back (boot_flashing.cpp) ---
  // Learns the product id and memory layout of an opened boot loader and
  // the version word it holds; what it learned.
  ControllerInfo BootProbe();
  // What the last probe learned.
  ControllerInfo Info() const override;
  // The product and layout the last probe learned.
  std::uint32_t DevicePid() const { return m_devicePid; }
  std::uint32_t ImageBase() const { return m_imageBase; }
  std::uint32_t VersionAddress() const { return m_versionAddress; }
  // The controller is gone, or could not be examined: its product and
  // layout must not serve the next one, so an update examines it first.
  void ForgetController() override;
  // Takes `pid` and its layout as a probe that read it would (tests, and
  // callers that learned the product otherwise).
  void TakeProduct(std::uint32_t pid);
  // The worker's body.
  void BootUpdate();
  int BootWriteVersion();
  // What the flash holds where a chunk without an answer was sent.
  enum class ChunkOnFlash {
    kWritten,     // the chunk's bytes
    kErased,      // all 0xFF: not programmed
    kOther,       // something else: sending again would program over it
    kUnreadable,  // every read was refused
    kSilent,      // no read was answered
  };
  // `image_chunk`: a chunk of the image written in order, so the image
  // bytes before it are on the flash.
  ChunkOnFlash BootChunkOnFlash(const std::uint8_t* chunk, std::uint32_t address, std::uint32_t n,
                                bool image_chunk = false);
  // Reads the written image and version word back.
  VerifyResult VerifyBootImage(std::uint32_t* first_bad);
  // Whether the confirmed bytes up to `resume_from` read back as written;
  // when they do, *start is where the flash continues.
  enum class ResumeCheck { kHolds, kOtherData, kUnreadable };
  ResumeCheck CheckResumePoint(std::uint32_t resume_from, std::uint32_t* start);

 // The channel was just opened: reads wait as long as at a probe, until a
  // record is chosen.
  void ChannelOpened() { m_readTimeout.store(kReadTimeoutOpenMs); }
  // For tests that drive the transport alone: the read time-out as a phase
  // of the update would set it.
  void UseReadTimeout(std::uint32_t ms) { m_readTimeout.store(ms); }
  std::uint32_t ReadTimeout() const { return m_readTimeout.load(); }

 private:
  // BootGetPID and BootReadFlash: the command, then reads until its answer.
  QueryResult QueryCommand(std::uint8_t* out, std::uint32_t count, std::uint32_t address, std::uint16_t cmd);
  std::uint32_t ReadAnswer();
  // Reads until `take` accepts what came (given the read's result, the
  // report in m_recvBuffer), the clock reaches `until`, a stop is asked
  // for or the channel fails. Bounded by the time whatever comes.
  enum class Await { kTaken, kTimeUp, kStopped, kChannelFailed };
  Await ReadUntil(platform::Micros until, const std::function<bool(std::uint32_t result)>& take);
  // The flash of BootUpdate, step by step; each step returns false when the
  // flash ends there, its outcome recorded. PrepareFlash: the record chosen,
  // taken and checked against the controller (examined again if it
  // changed), and where to erase. EraseForFlash: a resume point checked, or
  // the erase. WriteImage: the chunks, each confirmed. FinishFlash: the
  // version word, the read-back, the closing command and the outcome.
  bool PrepareFlash(std::uint32_t* erase_at);
  bool EraseForFlash(std::uint32_t erase_at, std::uint32_t* resume_at);
  bool WriteImage(std::uint32_t resume_at);
  bool FinishFlash();
  // After the closing command: a loader that leaves the bus (starts the new
  // firmware) is followed to where it comes back as the updater, within a
  // bound, and its version is asked and shown. One that stays is left be.
  void ShowVersionAfterRestart();
  // Records a failure of the flash (told to the user once the device was
  // touched); false.
  bool FailFlash(const std::wstring& why, bool device_touched);
  // After a failure: the controller is no longer the one probed.
  bool ControllerGone();
  // A write's answer that comes after BootWriteFlash stopped waiting.
  // Waits for it until kWriteAnswerLifeMs after `sent_at`, the write's send.
  bool LateWriteAnswer(std::uint16_t cmd, std::uint32_t address, std::uint32_t count, platform::Micros sent_at);

  // Whether this loader echoes a command's address in its answers, learned
  // since the last probe.
  bootmode::AddressEcho echo_;
  // Drops what waits on the channel before a command goes out; how many
  // reports it dropped.
  int DropStaleInput();
  static bool IsWriteCode(std::uint16_t cmd) { return cmd == BOOT_CMD_WRITE_IMAGE || cmd == BOOT_CMD_WRITE_PLAIN; }
  // The command sent last.
  std::uint16_t last_sent_cmd_ = 0;
  // While a write waits, an answer in m_recvBuffer names another of the
  // host's commands: noted as a stray answer.
  void NoteStrayAnswer(std::uint16_t awaited);
  // The last write's wait passed over an answer of its code for naming
  // another address (the echo rule).
  bool write_passed_over_ = false;
  // A write's answer came that no write took (answered twice, or later
  // than the next write), or an answer to another command came while a
  // write waited: an answer taken for a write in this flash may have been
  // another's. Only then are chunks that read back erased at the
  // end written again; a loader that answers each write once never has an
  // acknowledged chunk written twice.
  bool stray_write_answers_ = false;
  // Codes that a read's wait brought, with cmd 0, in this flash: the forms
  // in which this loader answers (or refuses) reads.
  std::array<bool, 16> read_answer_forms_{};
  // Image offsets of the chunks whose write was answered with the chunk's
  // own address, by a loader whose answers echo: those answers were theirs,
  // so those chunks were accepted and are never written again, whatever
  // the reads at the end show (a loader may answer reads with filler).
  std::set<std::uint32_t> owned_write_answers_;
  // This flash has read back a chunk of mixed bytes as it was written: the
  // loader's reads show its flash, and a chunk of one value read back as
  // written is believed too.
  bool reads_shown_true_ = false;
  // A write's answer came after its wait in this flash.
  bool late_answers_seen_ = false;
  // What the last read-back of BootChunkOnFlash brought.
  std::array<std::uint8_t, BOOT_DATA_MAX> last_read_{};
  // Where the read-back at the end disagreed with what the loader had
  // acknowledged (the outcome is then unconfirmed, never failed).
  std::optional<std::uint32_t> readback_disagrees_at_;
  // The last read command whose answer may not have come yet (sent again
  // at a time-out, or never answered): until it is older than any answer
  // can be, an answer showing the flash before a write may still arrive.
  std::optional<platform::Micros> unanswered_read_at_;
  // Waits until no read sent before now can still answer, dropping what
  // comes; false when asked to stop.
  bool OutwaitEarlierReads();
  // A read sent earlier may still bring its answer now.
  bool ReadMayStillAnswer() const;
  // After a verify found other bytes: writes each image chunk that reads
  // back erased; true when it wrote any.
  bool WriteErasedChunks();

  // The boot loader's product and memory layout, from its probe, and the
  // controller that probe examined.
  std::uint32_t m_devicePid = 0;
  std::uint32_t m_imageBase = 0;
  std::uint32_t m_versionAddress = 0;
  std::wstring m_probedPath;

  // The record this flash writes, as the selection chose it.
  FirmwareTransfer m_transfer;
  // The chunk of the image being written.
  std::uint8_t m_packetBuffer[128] = {};

  // The last report read: a boot loader answer, or whatever came instead.
  std::uint8_t m_recvBuffer[kReportPayloadSize] = {};
  // The read time-out of the phase that runs: the probe's until a record is
  // chosen, the transfer's while flashing, the probe's again to read back.
  std::atomic<std::uint32_t> m_readTimeout{kReadTimeoutOpenMs};

  CHid& m_hid;
  platform::Clock& clock_;
  UpdateObserver& observer_;
  UpdateState& state_;
  FirmwareSelection& selection_;
};
