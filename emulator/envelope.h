// What a controller is free to do within the protocol: fields the host does
// not examine, answer timing, refused reads, lost reports, slow erases and
// what the controller does once an update has ended. Unlike Faults, every
// setting here is one a conforming controller may show; the host must
// succeed against it (verified, or sent but not confirmed where the
// controller gives it no way to check). DESIGN.md has the table.
#pragma once

#include <cstdint>

namespace sim {

struct Envelope {
  // Both personalities: every Nth output report is lost on the way (the
  // host's write succeeds, the controller never sees it). 0: off.
  std::uint32_t lose_report_every = 0;

  // --- Boot loader ---
  // Answer bytes 6 to 17 (data_len, crc, total_len, flash_addr), which the
  // host does not examine.
  enum class HeaderFill : std::uint8_t {
    kEcho,         // the command's own header (what the loader did so far)
    kZero,         // all zero
    kNextAddress,  // flash_addr is the address after the data, the rest echoed
    kNoise,        // anything
    kMixed,        // drawn per answer from the four above
  };
  HeaderFill header_fill = HeaderFill::kEcho;
  // How the loader refuses a command (a read it keeps from the host, a bad
  // CRC, ...). The protocol takes any wrong header, `cmd` not 0 or
  // `cmd_params` not the command's code, as "an answer to another command,
  // or a refusal", so a loader may refuse in any such form, or not answer.
  enum class RefusalForm : std::uint8_t {
    kParamsFF,   // cmd 0, cmd_params 0xFF (what the loader did so far)
    kCmdOne,     // cmd 1, cmd_params the command's own code
    kOtherCode,  // cmd 0, cmd_params another command's code (8 for a read, 5 otherwise)
    kSilent,     // no answer at all
    kMixed,      // drawn per answer: the above, or any non-zero cmd with any cmd_params
    // After kMixed, so that the forms drawn by number keep their numbers.
    kBoth,       // cmd 1 and cmd_params 0xFF: neither an answer's cmd nor the command's code
  };
  RefusalForm refusal_form = RefusalForm::kParamsFF;
  // What a read the loader keeps from the host (refuse_reads) is answered
  // with. The host never reads the image in the plain sequence, so a loader
  // may answer such reads any way: refused, or with filler or other bytes.
  enum class GuardedReads : std::uint8_t {
    kRefuse,  // a refusal, in the refusal form
    kZeros,   // 0x00 bytes
    kOnes,    // 0xFF bytes, as if erased
    kNoise,   // anything
    kMixed,   // drawn per answer: the above, or the flash as it is
  };
  GuardedReads guarded_reads = GuardedReads::kRefuse;
  // Each answer is later by a time drawn per answer from 0 to this many
  // milliseconds (0: off): answer timing is the controller's, within the
  // waits (both personalities).
  std::uint32_t jitter_ms = 0;
  // Seed of the per-answer draws (kMixed settings, jitter; both personalities).
  std::uint32_t draw_seed = 0;
  // Reads the loader refuses (answered with a refusal).
  enum class RefuseReads : std::uint8_t {
    kNone,
    kOutsideVersionWord,  // only the 4-byte version word may be read
    kAll,
  };
  RefuseReads refuse_reads = RefuseReads::kNone;
  // After the closing command the loader starts the firmware: it drops off
  // the bus and comes back this much later (0: it stays). With
  // finish_unanswered it does so without answering the command.
  std::uint32_t finish_restart_ms = 0;
  bool finish_unanswered = false;

  // --- Application-mode updater ---
  // Time the updater spends erasing after SET_FIRMWARE_HEADER before its
  // first data request; it answers nothing meanwhile.
  std::uint32_t erase_ms = 0;
  // After SET_FIRMWARE_END the updater keeps reporting its old version for
  // this long (the new firmware starts later), or until it is re-plugged.
  std::uint32_t old_version_ms = 0;
  bool old_version_until_replug = false;
  // After SET_FIRMWARE_END the updater drops off the bus and comes back this
  // much later, running the new firmware (0: it stays).
  std::uint32_t restart_after_end_ms = 0;
  // Bytes the host does not read carry anything: the length byte, DEVICE_INFO
  // body bytes 24 to 35, FIRMWARE_PACKET body bytes 1 and 2, and the report
  // bytes after the message.
  bool loose_fields = false;
  // Drawn per answer, plain or loose, and wider: besides the above, the
  // body length, DEVICE_INFO's identification words (traced only) and the
  // bytes past the sub-code of every packet but a version report.
  bool loose_mixed = false;
  // Pacing: before each data request the updater is busy (writing what it
  // took, erasing the next sector) for a time drawn per request from 0 to
  // this many milliseconds, keeping what comes but answering no resend
  // request meanwhile (0: off).
  std::uint32_t pace_ms = 0;
  // What a REQUEST_RESEND gets: the protocol does not say, so the updater
  // may repeat its last message or take no notice, per resend.
  enum class ResendAnswer : std::uint8_t {
    kRepeat,  // the last message again (what the updater did so far)
    kIgnore,  // nothing
    kMixed,   // drawn per resend
  };
  ResendAnswer resend_answer = ResendAnswer::kRepeat;
  // Now and then (this percent of answers) a message the host ignores comes
  // first: a lead byte not 0, a type or a FIRMWARE_PACKET sub-code the host
  // does not know (0: never).
  std::uint32_t ignored_percent = 0;
  // The firmware type is 1 or 200 (the host takes both alike), drawn per
  // DEVICE_INFO; off: the configured type.
  bool mixed_firmware_type = false;
  // The version report at the probe is only shown: with this set it is any
  // word, drawn per answer (the running version, no firmware, noise).
  bool any_probe_version = false;
  // The plain sequence asks nothing after SET_FIRMWARE_END, so the updater
  // may answer a version request then any way, drawn per answer: the
  // version it runs, the version it ran before, any other word, no answer,
  // an error sub-code, a data request, an unknown sub-code.
  bool any_after_end = false;
};

// What befell the reports so far under the envelope settings.
struct EnvelopeCounts {
  std::uint32_t lost_reports = 0;
  std::uint32_t refused_reads = 0;
  std::uint32_t old_version_reports = 0;
  std::uint32_t busy_ignored = 0;  // reports ignored while erasing
  std::uint32_t restarts = 0;
};

}  // namespace sim
