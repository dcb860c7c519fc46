// Boot loader probe and flashing: learn the product id and memory layout,
// show the version word the device holds, and write a chosen record's image
// in 46-byte chunks followed by its version word.
#include "protocol/bootmode/boot_mode_update.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "platform/trace.h"
#include "protocol/bootmode/boot_packet.h"

namespace {

constexpr std::uint32_t kVersionWordSize = 4;
constexpr std::uint32_t kPidSize = 4;

// Progress of the bar, 0 to 100, from the bytes the device has confirmed.
// 64-bit so that a large image cannot wrap the product.
int ProgressPercent(std::uint32_t confirmed, std::uint32_t total) {
  if (total == 0) return 0;
  const std::uint64_t percent = static_cast<std::uint64_t>(confirmed) * 100 / total;
  return static_cast<int>(std::min<std::uint64_t>(percent, 100));
}

// Where the layout keeps the version word inside the image area, the image
// chunks carry erased bytes (0xFF) there: flash only clears bits, so the
// word can be programmed afterwards only over bytes still erased. Sets the
// part of `bytes` (image bytes from offset `at`) that the word covers.
void OverlayVersionWord(std::uint8_t* bytes, std::uint32_t at, std::uint32_t n, std::uint32_t image_base,
                        std::uint32_t version_address, const std::uint8_t* word) {
  for (std::uint32_t k = 0; k < kVersionWordSize; ++k) {
    const std::uint64_t address = std::uint64_t{version_address} + k;
    if (address < image_base) continue;
    const std::uint64_t offset = address - image_base;
    if (offset >= at && offset < std::uint64_t{at} + n) bytes[offset - at] = word[k];
  }
}

constexpr std::uint8_t kErasedWord[kVersionWordSize] = {0xFF, 0xFF, 0xFF, 0xFF};

// How long after a write was sent its answer is still taken, and before
// its chunk is read back: what comes meanwhile (another command's answer,
// repeated or late) is dropped, so that the read-back's answer follows it.
constexpr std::uint32_t kWriteAnswerLifeMs = 1000;
// Read commands (of up to five reads each) given to a chunk without an answer.
constexpr int kChunkReadRounds = 4;
// Longer than any answer to a read is still awaited after its sending.
constexpr std::uint32_t kReadAnswerLifeMs = 1000;
// Writes of the version word, each after the one before was shown not to
// have taken.
constexpr int kVersionWriteSends = 4;

// Reading the flash back (the resume check, verify after write) waits for
// each answer as long as the probe does, not the 10 ms of flashing. A read
// command is sent again at every time-out, so a loader that answers a
// little later than 10 ms answers each read twice, and the second answer
// was taken for the next read: a good flash read back as a bad one.
class ReadBackTimeout {
 public:
  explicit ReadBackTimeout(std::atomic<std::uint32_t>& timeout) : timeout_(timeout), saved_(timeout.load()) {
    timeout_.store(kReadTimeoutOpenMs);
  }
  ~ReadBackTimeout() { timeout_.store(saved_); }
  ReadBackTimeout(const ReadBackTimeout&) = delete;
  ReadBackTimeout& operator=(const ReadBackTimeout&) = delete;

 private:
  std::atomic<std::uint32_t>& timeout_;
  const std::uint32_t saved_;
};

}  // namespace

namespace {

bootmode::AddressSet LayoutFor(std::uint32_t pid) {
  if (pid == bootmode::kPid3009) return bootmode::kAddresses3009;
  if (IsAltLayoutPid(pid)) return bootmode::kAddressesAltLayout;
  return bootmode::kAddressesDefault;
}

}  // namespace

void BootModeUpdate::TakeProduct(std::uint32_t pid) {
  m_devicePid = pid;
  m_imageBase = LayoutFor(pid).image_base;
  m_versionAddress = LayoutFor(pid).version_address;
}

void BootModeUpdate::ForgetController() {
  m_imageBase = 0;
  m_probedPath.clear();
  m_versionAddress = 0;
  m_devicePid = 0;
}

ControllerInfo BootModeUpdate::BootProbe() {
  m_probedPath = m_hid.DevicePath();
  // Perhaps another loader: what the last one's answers showed is forgotten.
  echo_.Reset();
  m_imageBase = bootmode::kAddressesDefault.image_base;
  m_versionAddress = bootmode::kAddressesDefault.version_address;

  std::uint8_t pid_bytes[kPidSize] = {};
  if (BootGetPID(pid_bytes, kPidSize)) {
    const std::uint32_t pid = GetLe32(pid_bytes);
    TRACE_DLG(L"BootGetPID 0x%x\r\n", pid);
    TakeProduct(pid);
  }

  std::uint8_t version_bytes[kVersionWordSize] = {};
  if (BootReadFlash(version_bytes, kVersionWordSize, m_versionAddress)) {
    const std::uint32_t version = GetLe32(version_bytes);
    TRACE_DLG(L"version 0x%x\r\n", version);
    state_.SetDeviceVersion(version);
    observer_.OnDeviceExamined(version, true, m_devicePid);
  }
  return Info();
}

ControllerInfo BootModeUpdate::Info() const {
  ControllerInfo info;
  info.boot_loader = true;
  info.version = state_.DeviceVersion();
  info.product_id = m_devicePid;
  info.image_base = m_imageBase;
  info.version_address = m_versionAddress;
  return info;
}

int BootModeUpdate::BootWriteVersion() {
  const bool alt = IsAltLayoutPid(m_devicePid) != 0;
  std::uint8_t word[kVersionWordSize];
  PutLe32(word, m_transfer.Version());
  // Where the word has its own erasable area it is erased before each
  // write, so no write ever lands on bytes already programmed; not again
  // where it was just read back erased.
  bool unreadable = false;
  bool shown_erased = false;
  // After its own number of sends with read-backs between them, the word
  // gets the plain sequence's sends, back to back and unread: a link that
  // loses every so many reports can hit each send between the reads.
  for (int sends = 0; sends < 2 * kVersionWriteSends; ++sends) {
    if (state_.StopRequested()) return 0;
    if (sends == kVersionWriteSends && !unreadable) {
      TRACE_DLG(L"BootUpdate version word: %d sends with read-backs unanswered, sending it as the plain sequence "
                L"does\r\n", sends);
      unreadable = true;
    }
    if (alt && !shown_erased && !BootEraseFlashPoll(m_versionAddress, bootmode::kAltVersionEraseLength))
      return 0;
    shown_erased = false;
    const platform::Micros sent_at = clock_.Now();
    if (BootWriteFlash(word, m_versionAddress, kVersionWordSize, /*total=*/kVersionWordSize,
                       /*imageForm=*/false))
      return 1;
    // A slow answer, or the word in place where the loader lets it be read
    // (the probe reads it), shows that the write went through.
    if (LateWriteAnswer(BOOT_CMD_WRITE_PLAIN, m_versionAddress, kVersionWordSize, sent_at)) return 1;
    // Read back before each write again, as for an image chunk.
    auto look = [&] {
      ChunkOnFlash seen = ChunkOnFlash::kSilent;
      for (int looks = 0;; ++looks) {
        seen = BootChunkOnFlash(word, m_versionAddress, kVersionWordSize);
        if (seen != ChunkOnFlash::kErased && seen != ChunkOnFlash::kOther) break;
        if (seen == ChunkOnFlash::kErased || looks >= 1) break;
      }
      return seen;
    };
    switch (unreadable ? ChunkOnFlash::kUnreadable : look()) {
      case ChunkOnFlash::kWritten:
        TRACE_DLG(L"BootUpdate version word: no answer, but the flash holds it\r\n");
        return 1;
      case ChunkOnFlash::kErased:
        shown_erased = true;
        break;  // not programmed: written again
      case ChunkOnFlash::kUnreadable:
      case ChunkOnFlash::kSilent:
      case ChunkOnFlash::kOther:
        // The loader does not show the word: reads refused, unanswered, or
        // answered with other bytes (filler, or anything: a loader may
        // answer reads any way). The same word again, as the plain sequence
        // would send it after a lost command (on the alternative layout
        // after its area is erased again); the read-back at the end cannot
        // confirm it either.
        TRACE_DLG(L"BootUpdate version word: no answer and it cannot be read back, sending it again\r\n");
        unreadable = true;  // not asked again, as for an image chunk
        break;
    }
  }
  return 0;
}

namespace {

// Why a flash that was asked to stop ended, as the front ends word it.
const wchar_t* const kStopped = L"the update was stopped: the dialog closed";

}  // namespace

void BootModeUpdate::BootUpdate() {
  ChannelOpened();  // the update follows an open; so until a record is chosen
  state_.SetLastVerify(VerifyResult::kNotRun);
  state_.SetConfirmedBytes(0);
  // Changes handled before the click were probed on the dialog's thread.
  state_.ClearControllerChanged();
  stray_write_answers_ = false;
  owned_write_answers_.clear();
  read_answer_forms_ = {};
  reads_shown_true_ = false;
  late_answers_seen_ = false;
  readback_disagrees_at_.reset();
  std::uint32_t erase_at = 0;
  std::uint32_t resume_at = 0;
  if (PrepareFlash(&erase_at) && EraseForFlash(erase_at, &resume_at) && WriteImage(resume_at) && FinishFlash())
    ShowVersionAfterRestart();
  observer_.OnIdle();
}

// Every failure once the erase has begun leaves the controller erased or
// half written, so the user is told to try again; earlier ones have
// changed nothing on the device and stay quiet, as a refusal does.
bool BootModeUpdate::FailFlash(const std::wstring& why, bool device_touched) {
  m_transfer.CloseStream();
  // A controller pulled out shows up as a failed step; named as such.
  if (device_touched && !state_.StopRequested() && ControllerGone()) {
    TRACE_DLG(L"BootUpdate: the controller was disconnected (%ls)\r\n", why.c_str());
    state_.SetOutcome(UpdateOutcome::kFailed, L"the controller was disconnected", FailureCause::kDisconnected);
  } else {
    state_.SetOutcome(UpdateOutcome::kFailed, why);
  }
  if (device_touched && !state_.StopRequested()) observer_.Tell(UpdateObserver::Notice::kUpdateFailure);
  return false;
}

bool BootModeUpdate::PrepareFlash(std::uint32_t* erase_at_out) {
  // The connect-time probe may have failed to open the channel; without
  // it the address set is unknown and writes would go to address 0.
  if (m_imageBase == 0) BootProbe();
  if (state_.StopRequested()) return FailFlash(kStopped, false);

  std::optional<SelectedFirmware> selected = selection_.SelectFirmware(Info());
  if (!selected) return false;  // the selection has set its own outcome
  m_transfer.Take(std::move(*selected));
  m_readTimeout.store(kReadTimeoutTransferMs);

  // A controller plugged in while the package was being chosen (another
  // product, or the same one again) is examined before anything is
  // written to it; the record was chosen for the product probed before.
  // The arrival may not have been handled yet (the dialog's thread was in
  // the file dialog): the path of the controller now present tells too.
  const bool changed = state_.TakeControllerChanged();
  if (changed || !m_hid.DetectDevice() || m_hid.DevicePath() != m_probedPath) {
    const std::uint32_t chosen_for = m_devicePid;
    const std::uint32_t timeout = m_readTimeout.load();
    m_devicePid = 0;
    m_imageBase = 0;
    const bool reopened = m_hid.DetectDevice() && m_hid.BootMode() == 1 && m_hid.OpenDevice();
    if (reopened) {
      ChannelOpened();
      BootProbe();
    }
    m_readTimeout.store(timeout);
    if (!reopened || m_devicePid != chosen_for) {
      TRACE_DLG(L"BootUpdate: the controller changed (product 0x%x, was 0x%x), nothing written\r\n",
                m_devicePid, chosen_for);
      m_transfer.CloseStream();
      state_.SetOutcome(
          UpdateOutcome::kFailed,
          platform::Format(L"the controller changed while the package was chosen (product 0x%x, was 0x%x)",
                           m_devicePid, chosen_for));
      observer_.Tell(UpdateObserver::Notice::kUpdateFailure);
      return false;
    }
  }

  // The selection refuses such records and reads the image into memory;
  // checked again here because an empty or cut-short image would erase
  // the device for nothing.
  const std::int64_t package_end =
      static_cast<std::int64_t>(m_transfer.RecordOffset()) + firmware_Header::kSize + m_transfer.Image().size();
  const PackageProblem problem = CheckRecord(package_end, m_transfer.RecordOffset(), m_transfer.Header());
  if (!problem.ok) {
    TRACE_DLG(L"BootUpdate %ls\r\n", problem.message.c_str());
    state_.SetOutcome(UpdateOutcome::kRefused, problem.message);
    return false;
  }
  // The erase starts at the record's address and the chunks go to the
  // loader's image base: where they differ, the chunks would land on
  // flash that was not erased and the old contents would survive under
  // them. Refused before anything is erased; forced, the area the chunks
  // go to is the one erased, so that they never land on flash that was
  // not erased and nothing else is erased.
  const ControllerInfo controller = Info();
  const std::optional<RecordRefusal> refusal = JudgeRecord(m_transfer.Header(), controller, state_.Policy());
  const std::uint32_t erase_at = EraseAddress(m_transfer.Header(), controller, state_.Policy());
  if (erase_at != m_transfer.FlashAddress()) {
    TRACE_DLG(L"BootUpdate record address 0x%x is not the image base 0x%x: erased and written at the image base\r\n",
              m_transfer.FlashAddress(), m_imageBase);
  } else if (refusal && refusal->rule == RecordRule::kAwayFromImageBase) {
    TRACE_DLG(L"BootUpdate record address 0x%x is not the image base 0x%x: nothing written\r\n",
              m_transfer.FlashAddress(), m_imageBase);
    m_transfer.CloseStream();
    state_.SetOutcome(UpdateOutcome::kRefused, refusal->reason);
    observer_.Tell(UpdateObserver::Notice::kNotRecognized);
    return false;
  }
  if (state_.StopRequested()) return FailFlash(kStopped, false);

  *erase_at_out = erase_at;
  return true;
}

bool BootModeUpdate::EraseForFlash(std::uint32_t erase_at, std::uint32_t* resume_at_out) {
  std::uint32_t resume_at = 0;
  if (state_.ResumeFrom() != 0) {
    const ResumeCheck check = CheckResumePoint(state_.ResumeFrom(), &resume_at);
    if (state_.StopRequested()) return FailFlash(kStopped, false);
    if (check != ResumeCheck::kHolds) {
      TRACE_DLG(L"BootUpdate resume at 0x%x refused: erasing and writing all\r\n", state_.ResumeFrom());
      resume_at = 0;
      observer_.OnResumeRefused(check == ResumeCheck::kUnreadable);
    }
  }
  state_.SetConfirmedBytes(resume_at);
  int erased = 1;
  if (resume_at == 0) {
    observer_.OnProgress(UpdateObserver::Phase::kErase, 0);
    erased = IsAltLayoutPid(m_devicePid) ? BootEraseFlashPoll(erase_at, m_transfer.ImageLength())
                                                : BootEraseFlash(erase_at, m_transfer.ImageLength());
  }
  if (!erased) {
    TRACE_DLG(L"BootEraseFlash 0x%x len 0x%x error\r\n", erase_at, m_transfer.ImageLength());
    return FailFlash(platform::Format(L"erase failed at 0x%08x (length 0x%x)", erase_at, m_transfer.ImageLength()),
                     true);
  }

  *resume_at_out = resume_at;
  return true;
}

bool BootModeUpdate::WriteImage(std::uint32_t resume_at) {
  // The image streams from memory, where the selection read it.
  m_transfer.OpenStream();

  // Reads the chunk at `written`: never more than is left of the image, so
  // the next record's header stays out of the device's flash.
  auto read_chunk = [&](std::uint32_t written, std::uint32_t* wanted) -> std::uint32_t {
    *wanted = std::min(BOOT_DATA_MAX, m_transfer.ImageLength() - written);
    m_transfer.SeekStream(written);
    const auto got = static_cast<std::uint32_t>(m_transfer.ReadStream(m_packetBuffer, *wanted));
    OverlayVersionWord(m_packetBuffer, written, got, m_imageBase, m_versionAddress,
                       kErasedWord);
    return got;
  };

  std::uint32_t written = resume_at;
  std::uint32_t wanted = 0;
  std::uint32_t n = read_chunk(written, &wanted);
  m_transfer.SetSent(written);
  observer_.OnProgress(UpdateObserver::Phase::kWrite, ProgressPercent(m_transfer.Sent(), m_transfer.ImageLength()));

  int sends = 0;
  bool chunk_unreadable = false;
  bool plain_sends = false;  // this chunk's read-backs are given up
  while (written < m_transfer.ImageLength()) {
    if (state_.StopRequested()) return FailFlash(kStopped, true);
    const std::uint32_t address = m_imageBase + written;
    if (n < wanted) {
      // The package changed under us or was cut short since the check.
      TRACE_DLG(L"BootUpdate chunk 0x%x: package ends after %u of %u image bytes\r\n", address, written + n,
                m_transfer.ImageLength());
      return FailFlash(
          platform::Format(L"the package ends after %u of %u image bytes", written + n, m_transfer.ImageLength()),
          true);
    }
    const platform::Micros sent_at = clock_.Now();
    bool confirmed =
        BootWriteFlash(m_packetBuffer, address, n, m_transfer.ImageLength(), /*imageForm=*/true) != 0;
    if (!confirmed) {
      if (state_.StopRequested()) return FailFlash(kStopped, true);
      if (ControllerGone())
        return FailFlash(platform::Format(L"write failed at 0x%08x (the controller is gone)", address), true);
      // No answer of its own: the chunk may have been programmed all the
      // same (its answer late or lost). Flash takes a byte once between
      // erases, so wait for a slow answer, then look where the loader lets
      // us, before sending it again.
      if (LateWriteAnswer(BOOT_CMD_WRITE_IMAGE, address, n, sent_at)) {
        confirmed = true;
      } else {
        // An answer of this code came but named another address: the echo
        // rule passed it over. A loader's bytes 6 to 17 are its own, and one
        // that echoed before need not echo now: with no other answer in the
        // wait, it is taken as this chunk's, as the plain sequence takes it,
        // and the echo is not relied on for writes again. Reading the chunk
        // back would not tell more (a loader may answer reads with filler),
        // and sending it again would program it twice. Were it another
        // chunk's late answer, the read-back at the end finds the chunk
        // erased.
        const bool passed_over = write_passed_over_;
        auto take_passed_over = [&] {
          TRACE_DLG(L"BootUpdate chunk 0x%x: its answer names another address: taken, the loader's echo is "
                    L"no longer relied on\r\n", address);
          echo_.Distrust(BOOT_CMD_WRITE_IMAGE);
          confirmed = true;
        };
        if (passed_over) take_passed_over();
        // Once the loader has refused to show this chunk, it is not asked
        // again: the reads would keep each send the same number of reports
        // apart, and a link that loses every so many reports could lose
        // every send of it.
        // Read back before each send again.
        auto look = [&] {
          ChunkOnFlash seen = ChunkOnFlash::kSilent;
          // Other bytes are looked at once more: a late or repeated answer
          // to an earlier read shows them once, a loader's filler always.
          for (int looks = 0;; ++looks) {
            seen = BootChunkOnFlash(m_packetBuffer, address, n, /*image_chunk=*/true);
            if (seen != ChunkOnFlash::kErased && seen != ChunkOnFlash::kOther) break;
            // Shown erased, it is read once more at every other send: the
            // same reads before each send would keep the sends the same
            // number of reports apart, and a link that loses every so many
            // reports would lose every one.
            if (seen == ChunkOnFlash::kErased && looks < sends % 2) continue;
            if (seen == ChunkOnFlash::kErased || looks >= 1) break;
          }
          return seen;
        };
        switch (confirmed            ? ChunkOnFlash::kWritten
                : chunk_unreadable ? ChunkOnFlash::kUnreadable
                                   : look()) {
          case ChunkOnFlash::kWritten:
            if (!confirmed) TRACE_DLG(L"BootUpdate chunk 0x%x: no answer, but the flash holds it\r\n", address);
            confirmed = true;
            break;
          case ChunkOnFlash::kErased:
            break;
          case ChunkOnFlash::kUnreadable:
          case ChunkOnFlash::kSilent:
          case ChunkOnFlash::kOther:
            // The loader does not show this chunk: its reads are refused,
            // unanswered, or answered with bytes that are neither the chunk
            // nor erased (a loader may answer reads it does not serve with
            // anything). The reads are no help here: the chunk goes again,
            // as the plain sequence sends it, and only a read-back that
            // matches at the end can confirm the flash.
            if (!chunk_unreadable)
              TRACE_DLG(L"BootUpdate chunk 0x%x: no answer and the flash cannot be read back, sending it again\r\n",
                        address);
            chunk_unreadable = true;
            break;
        }
      }
    }
    if (confirmed) {
      // Taken while the echo rule holds: its answer named this chunk, or
      // its read showed it on the flash.
      if (echo_.Echoes(BOOT_CMD_WRITE_IMAGE)) owned_write_answers_.insert(written);
      written += n;
      m_transfer.SetSent(written);
      state_.SetConfirmedBytes(written);
      observer_.OnProgress(UpdateObserver::Phase::kWrite, ProgressPercent(m_transfer.Sent(), m_transfer.ImageLength()));
      sends = 0;
      chunk_unreadable = false;
      plain_sends = false;
      if (written >= m_transfer.ImageLength()) break;
      n = read_chunk(written, &wanted);
      continue;
    }
    // The same chunk goes again from m_packetBuffer, a bounded number of times.
    if (++sends >= kBootChunkMaxSends && !plain_sends) {
      // The read-backs between the sends may have cost the chunk its sends:
      // a link that loses every so many reports can hit each send between
      // them. The chunk gets the plain sequence's own sends, back to back
      // and unread, before it is given up; only the read-back at the end
      // can then confirm the flash.
      TRACE_DLG(L"BootUpdate chunk 0x%x: %d sends with read-backs unanswered, sending it as the plain sequence "
                L"does\r\n", address, sends);
      plain_sends = true;
      chunk_unreadable = true;
      sends = 0;
      continue;
    }
    if (sends >= kBootChunkMaxSends) {
      TRACE_DLG(L"BootUpdate chunk 0x%x failed %d times, giving up\r\n", address, sends);
      return FailFlash(platform::Format(L"write failed at 0x%08x (%d attempts)", address, sends), true);
    }
  }
  m_transfer.CloseStream();
  return true;
}

bool BootModeUpdate::FinishFlash() {
  if (state_.StopRequested()) return FailFlash(kStopped, true);
  if (!BootWriteVersion()) {
    TRACE_DLG(L"Set Halvo version error\r\n");
    return FailFlash(platform::Format(L"version word write failed at 0x%08x", m_versionAddress), true);
  }
  if (state_.VerifyBootFlash()) {
    observer_.OnProgress(UpdateObserver::Phase::kVerify, 0);
    std::uint32_t first_bad = 0;
    VerifyResult verified = VerifyBootImage(&first_bad);
    // A chunk found erased may never have been programmed, when an answer
    // taken for its write may have been another's: where the loader has
    // answered a write twice or late, which a loader that carries no
    // address in its answers cannot show. Only then written now, over
    // flash shown erased, and all read back once more. A loader that
    // answered each write once accepted every chunk: none is written again.
    if (verified == VerifyResult::kMismatch && stray_write_answers_ && WriteErasedChunks())
      verified = VerifyBootImage(&first_bad);
    if (verified == VerifyResult::kNotVerified)
      TRACE_DLG(L"BootUpdate verify: the loader refused the read-back, not verified\r\n");
    if (verified == VerifyResult::kMismatch) {
      // The reads say something the loader's accepted writes contradict.
      // A loader may answer reads of its image any way (the plain sequence
      // never reads it), so its reads are no proof against its own
      // acknowledgements: not confirmed, never a failure, and the closing
      // command goes out as in the plain sequence.
      TRACE_DLG(L"BootUpdate verify: the read-back disagrees from 0x%x with what the loader acknowledged, "
                L"not verified\r\n", first_bad);
      readback_disagrees_at_ = first_bad;
      verified = VerifyResult::kNotVerified;
    }
    state_.SetLastVerify(verified);
  }
  BootFinish();  // the image and version are in place whatever it answers

  state_.SetIdle(true);
  // A read-back the loader refused confirms nothing: not a success.
  if (state_.LastVerify() == VerifyResult::kNotVerified) {
    state_.SetOutcome(UpdateOutcome::kUnconfirmed,
                      readback_disagrees_at_
                          ? platform::Format(L"the firmware was written, but the boot loader's read-back disagrees "
                                             L"with what it acknowledged from 0x%08x",
                                             *readback_disagrees_at_)
                          : std::wstring(L"the firmware was written, but the boot loader did not let it be read back"));
    observer_.Tell(UpdateObserver::Notice::kSentNotConfirmed);
  } else {
    state_.SetOutcome(UpdateOutcome::kSucceeded);
    observer_.Tell(UpdateObserver::Notice::kUpgraded);
  }
  observer_.OnSucceeded();
  return true;
}

BootModeUpdate::ChunkOnFlash BootModeUpdate::BootChunkOnFlash(const std::uint8_t* chunk, std::uint32_t address,
                                                              std::uint32_t n, bool image_chunk) {
  std::uint8_t piece[BOOT_DATA_MAX];
  n = std::min(n, BOOT_DATA_MAX);
  // A short chunk of one value (the image's last bytes, often) is read with
  // the image bytes before it, already written: bytes of mixed value that
  // filler cannot imitate.
  if (image_chunk && bootmode::IsUniform(chunk, n) && !reads_shown_true_ && n < BOOT_DATA_MAX &&
      address > m_imageBase && m_transfer.Image().size() == m_transfer.ImageLength()) {
    const std::uint32_t offset = address - m_imageBase;
    const std::uint32_t lead = std::min(BOOT_DATA_MAX - n, offset);
    std::uint8_t window[BOOT_DATA_MAX];
    std::copy(m_transfer.Image().begin() + (offset - lead), m_transfer.Image().begin() + offset, window);
    std::copy(chunk, chunk + n, window + lead);
    OverlayVersionWord(window, offset - lead, lead, m_imageBase, m_versionAddress, kErasedWord);
    if (!bootmode::IsUniform(window, lead + n)) {
      const ChunkOnFlash seen = BootChunkOnFlash(window, address - lead, lead + n);
      if (seen != ChunkOnFlash::kOther) return seen;
      // The lead as written and the chunk erased: not programmed.
      return std::equal(window, window + lead, last_read_.begin()) &&
                     std::all_of(last_read_.begin() + lead, last_read_.begin() + lead + n,
                                 [](std::uint8_t b) { return b == 0xFF; })
                 ? ChunkOnFlash::kErased
                 : ChunkOnFlash::kOther;
    }
  }
  // Patient, and more than once: a chunk is sent again only over flash
  // shown erased, or where the loader refuses to show it. A slow loader or
  // a lossy link that had it programmed would otherwise have it programmed
  // twice. A loader that refuses reads refuses each, at once.
  const ReadBackTimeout patient(m_readTimeout);
  // A read sent before the write, answered late, would show the flash as
  // it was then: erased, and the chunk would be programmed twice.
  if (!OutwaitEarlierReads()) return ChunkOnFlash::kSilent;
  int refused = 0;
  int rounds = 0;
  QueryResult read = QueryResult::kSilent;
  for (; rounds < kChunkReadRounds && !state_.StopRequested(); ++rounds) {
    read = BootReadFlashQuery(piece, n, address);
    if (read == QueryResult::kAnswered) break;
    refused += read == QueryResult::kRefused;
  }
  std::copy(piece, piece + n, last_read_.begin());
  if (read != QueryResult::kAnswered) {
    // Refused every time: the loader keeps that flash from being read.
    // Any round unanswered: nothing is known, nothing is sent again.
    return rounds > 0 && refused == rounds ? ChunkOnFlash::kUnreadable : ChunkOnFlash::kSilent;
  }
  auto erased = [&] { return std::all_of(piece, piece + n, [](std::uint8_t b) { return b == 0xFF; }); };
  // A chunk of one value reads the same from a loader that answers with
  // filler: it is shown written by its read only once this loader's reads
  // have shown a chunk of mixed bytes as written.
  if (std::equal(piece, piece + n, chunk)) {
    if (!bootmode::IsUniform(chunk, n)) {
      reads_shown_true_ = true;
      return ChunkOnFlash::kWritten;
    }
    return reads_shown_true_ ? ChunkOnFlash::kWritten : ChunkOnFlash::kOther;
  }
  if (erased()) return ChunkOnFlash::kErased;
  return ChunkOnFlash::kOther;
}

bool BootModeUpdate::WriteErasedChunks() {
  std::uint8_t chunk[BOOT_DATA_MAX];
  std::uint8_t piece[BOOT_DATA_MAX];
  // The image as the chunks carried it.
  auto chunk_at = [&](std::uint32_t at, std::uint32_t n) {
    std::copy(m_transfer.Image().begin() + at, m_transfer.Image().begin() + at + n, chunk);
    OverlayVersionWord(chunk, at, n, m_imageBase, m_versionAddress, kErasedWord);
  };
  // First every chunk is read: only a loader whose reads have shown some
  // chunk of mixed bytes as written is believed when it shows another one
  // erased. One that answers reads with filler shows everything erased,
  // acknowledged chunks too, and they must not be programmed twice.
  std::vector<std::uint32_t> erased_at;
  bool reads_shown_true = false;
  std::uint8_t version_word[kVersionWordSize];
  PutLe32(version_word, m_transfer.Version());
  auto all_erased = [](const std::uint8_t* bytes, std::uint32_t n) {
    return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0xFF; });
  };
  auto read_piece = [&](std::uint32_t at, std::uint32_t n) {
    const ReadBackTimeout patient(m_readTimeout);
    return OutwaitEarlierReads() && BootReadFlashQuery(piece, n, m_imageBase + at) == QueryResult::kAnswered;
  };
  for (std::uint32_t at = 0; at < m_transfer.ImageLength(); at += BOOT_DATA_MAX) {
    if (state_.StopRequested() || m_transfer.Image().size() != m_transfer.ImageLength()) return false;
    const std::uint32_t n = std::min(BOOT_DATA_MAX, m_transfer.ImageLength() - at);
    if (!read_piece(at, n)) return false;
    chunk_at(at, n);
    // What this flash can hold there: the chunk programmed (the version
    // word over it, written since), or the chunk lost (erased, the word
    // alone programmed). Anything else is filler or noise: the loader's
    // reads contradict what it acknowledged, and its erased proves nothing
    // either. Nothing is written again; the outcome stays unconfirmed.
    std::uint8_t written[BOOT_DATA_MAX];
    std::uint8_t lost[BOOT_DATA_MAX];
    std::copy(m_transfer.Image().begin() + at, m_transfer.Image().begin() + at + n, written);
    OverlayVersionWord(written, at, n, m_imageBase, m_versionAddress, version_word);
    std::fill_n(lost, n, std::uint8_t{0xFF});
    OverlayVersionWord(lost, at, n, m_imageBase, m_versionAddress, version_word);
    if (!std::equal(piece, piece + n, written) && !std::equal(piece, piece + n, lost) &&
        !std::equal(piece, piece + n, chunk) && !all_erased(piece, n)) {
      TRACE_DLG(L"BootUpdate verify: chunk 0x%x reads back as neither written nor erased, nothing written "
                L"again\r\n", m_imageBase + at);
      return false;
    }
    if (std::equal(piece, piece + n, written) && !bootmode::IsUniform(written, n)) reads_shown_true = true;
    if (!all_erased(piece, n)) continue;
    if (std::all_of(chunk, chunk + n, [](std::uint8_t b) { return b == 0xFF; })) continue;  // erased is right
    if (owned_write_answers_.count(at) != 0) {
      // Its write was answered with its own address: accepted, so the read
      // is what cannot be trusted. Not written again.
      TRACE_DLG(L"BootUpdate verify: chunk 0x%x reads back erased but its write was acknowledged, "
                L"not written again\r\n", m_imageBase + at);
      continue;
    }
    erased_at.push_back(at);
  }
  if (!reads_shown_true) {
    if (!erased_at.empty())
      TRACE_DLG(L"BootUpdate verify: the loader's reads show no written chunk, nothing written again\r\n");
    return false;
  }
  bool wrote = false;
  for (const std::uint32_t at : erased_at) {
    const std::uint32_t n = std::min(BOOT_DATA_MAX, m_transfer.ImageLength() - at);
    const std::uint32_t address = m_imageBase + at;
    // Read once more, once no earlier read can answer: a loader whose
    // reads show its flash shows the chunk erased again; one that showed
    // filler once may not. Shown otherwise, the reads are not believed and
    // nothing more is written.
    if (!read_piece(at, n) || !all_erased(piece, n)) {
      TRACE_DLG(L"BootUpdate verify: chunk 0x%x no longer reads back erased, nothing more written again\r\n",
                address);
      return wrote;
    }
    chunk_at(at, n);
    TRACE_DLG(L"BootUpdate verify: chunk 0x%x reads back erased, writing it again\r\n", address);
    wrote = true;
    // As in the flash: sent again only while it is shown still erased.
    for (int sends = 0; sends < kBootChunkMaxSends && !state_.StopRequested(); ++sends) {
      const platform::Micros sent_at = clock_.Now();
      if (BootWriteFlash(chunk, address, n, m_transfer.ImageLength(), /*imageForm=*/true) ||
          LateWriteAnswer(BOOT_CMD_WRITE_IMAGE, address, n, sent_at) ||
          BootChunkOnFlash(chunk, address, n) != ChunkOnFlash::kErased)
        break;  // the read-back judges it
    }
  }
  return wrote;
}

bool BootModeUpdate::OutwaitEarlierReads() {
  if (!unanswered_read_at_) return true;
  const platform::Micros until = *unanswered_read_at_ + platform::MsToUs(kReadAnswerLifeMs);
  unanswered_read_at_.reset();
  return ReadUntil(until, [](std::uint32_t) { return false; }) == Await::kTimeUp;  // whatever comes is dropped
}

bool BootModeUpdate::ReadMayStillAnswer() const {
  return unanswered_read_at_ && clock_.Now() < *unanswered_read_at_ + platform::MsToUs(kReadAnswerLifeMs);
}

bool BootModeUpdate::LateWriteAnswer(std::uint16_t cmd, std::uint32_t address, std::uint32_t count,
                                     platform::Micros sent_at) {
  const ReadBackTimeout patient(m_readTimeout);
  const platform::Micros until = sent_at + platform::MsToUs(kWriteAnswerLifeMs);
  // By time, not by reads: reports that are not answers would end a count
  // of reads early.
  const Await got = ReadUntil(until, [&](std::uint32_t result) {
    switch (bootmode::ClassifyBootAnswer(result, m_recvBuffer, cmd)) {
      case bootmode::BootAnswer::kAccepted:
        if (echo_.Take(cmd, address, count, m_recvBuffer)) return true;
        write_passed_over_ = true;
        return false;
      case bootmode::BootAnswer::kWrongHeader:
        NoteStrayAnswer(cmd);
        return false;
      default:
        return false;
    }
  });
  if (got != Await::kTaken) return false;
  late_answers_seen_ = true;
  TRACE_DLG(L"BootUpdate write 0x%x: its answer came late\r\n", address);
  return true;
}

bool BootModeUpdate::ControllerGone() {
  return m_hid.DetectDevice() == 0 || m_hid.DevicePath() != m_probedPath;
}

BootModeUpdate::ResumeCheck BootModeUpdate::CheckResumePoint(std::uint32_t resume_from, std::uint32_t* start) {
  // Only whole chunks were ever confirmed.
  if (resume_from % BOOT_DATA_MAX != 0 || resume_from >= m_transfer.ImageLength()) return ResumeCheck::kOtherData;
  // The confirmed chunks and the one that was in flight when the flash
  // stopped: that one may or may not have been programmed.
  const std::uint32_t span = std::min(m_transfer.ImageLength(), resume_from + BOOT_DATA_MAX);
  if (m_transfer.Image().size() < span) return ResumeCheck::kOtherData;
  std::vector<std::uint8_t> expected(m_transfer.Image().begin(), m_transfer.Image().begin() + span);
  // The version word is written last, so a stopped flash left it erased.
  OverlayVersionWord(expected.data(), 0, span, m_imageBase, m_versionAddress, kErasedWord);
  const ReadBackTimeout patient(m_readTimeout);
  std::uint8_t piece[BOOT_DATA_MAX];
  for (std::uint32_t at = 0; at < span; at += BOOT_DATA_MAX) {
    if (state_.StopRequested()) return ResumeCheck::kUnreadable;
    const std::uint32_t n = std::min(BOOT_DATA_MAX, span - at);
    if (!BootReadFlash(piece, n, m_imageBase + at)) return ResumeCheck::kUnreadable;  // proves nothing
    const bool same = std::equal(piece, piece + n, expected.begin() + at);
    if (at < resume_from) {
      if (!same) return ResumeCheck::kOtherData;
      continue;
    }
    // The chunk in flight: still erased, or programmed with the right bytes.
    // A chunk of one value reads the same either way: written again from
    // its start, as the plain sequence would.
    if (same && bootmode::IsUniform(expected.data() + at, n)) break;
    if (same) {
      *start = at + n;
      return ResumeCheck::kHolds;  // possibly the whole image: only the version word is left
    }
    if (!std::all_of(piece, piece + n, [](std::uint8_t b) { return b == 0xFF; })) return ResumeCheck::kOtherData;
  }
  *start = resume_from;
  return ResumeCheck::kHolds;
}

VerifyResult BootModeUpdate::VerifyBootImage(std::uint32_t* first_bad) {
  // What the flash should hold: the image, with the version word over it
  // where the layout keeps the word inside the image area.
  // The image as it was written, from memory.
  if (m_transfer.Image().size() != m_transfer.ImageLength()) return VerifyResult::kNotVerified;
  std::vector<std::uint8_t> expected(m_transfer.Image());
  // The word may lie wholly or partly inside the image (a 53- to 55-byte
  // image holds only its first bytes).
  std::uint8_t version_word[kVersionWordSize];
  PutLe32(version_word, m_transfer.Version());
  OverlayVersionWord(expected.data(), 0, m_transfer.ImageLength(), m_imageBase, m_versionAddress,
                     version_word);

  const ReadBackTimeout patient(m_readTimeout);
  std::uint8_t piece[BOOT_DATA_MAX];
  for (std::uint32_t at = 0; at < m_transfer.ImageLength(); at += BOOT_DATA_MAX) {
    if (state_.StopRequested()) return VerifyResult::kNotVerified;
    const std::uint32_t n = std::min(BOOT_DATA_MAX, m_transfer.ImageLength() - at);
    // A loader that refuses reads of its image area is not at fault.
    if (!BootReadFlash(piece, n, m_imageBase + at)) return VerifyResult::kNotVerified;
    // A read sent again at a time-out may have its answer taken by the next
    // read, whose address a loader without the echo does not show: a
    // disagreement is read once more, once no earlier read can answer,
    // before it is believed.
    if (!std::equal(piece, piece + n, expected.begin() + at) &&
        (!OutwaitEarlierReads() || !BootReadFlash(piece, n, m_imageBase + at)))
      return VerifyResult::kNotVerified;
    for (std::uint32_t i = 0; i < n; ++i) {
      if (piece[i] != expected[at + i]) {
        *first_bad = m_imageBase + at + i;
        return VerifyResult::kMismatch;
      }
    }
  }
  std::uint8_t word[kVersionWordSize];
  if (!BootReadFlash(word, kVersionWordSize, m_versionAddress)) return VerifyResult::kNotVerified;
  if (GetLe32(word) != m_transfer.Version() &&
      (!OutwaitEarlierReads() || !BootReadFlash(word, kVersionWordSize, m_versionAddress)))
    return VerifyResult::kNotVerified;
  if (GetLe32(word) != m_transfer.Version()) {
    std::uint8_t want[kVersionWordSize];
    PutLe32(want, m_transfer.Version());
    std::uint32_t i = 0;
    while (i < kVersionWordSize && word[i] == want[i]) ++i;
    *first_bad = m_versionAddress + i;
    return VerifyResult::kMismatch;
  }
  return VerifyResult::kVerified;
}

void BootModeUpdate::ClearTransfer() {
  m_transfer.Clear();
  std::memset(m_packetBuffer, 0, sizeof m_packetBuffer);
}
