// Byte layout of boot loader commands and answers, and the answer test.
//
// A command is the 64-byte payload of one output report: marker 5, then the
// 16-byte BootHeader, then up to 46 data bytes. An answer carries one 0 byte
// before its marker, so its header starts one byte later, and it names the
// command it answers in cmd_params (its own cmd is 0).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "protocol/bytes.h"

namespace bootmode {

constexpr std::uint8_t kMarker = 5;
constexpr std::size_t kPacketSize = 64;

// Command packet, payload offsets.
constexpr std::size_t kCmdMarker = 0;
constexpr std::size_t kCmdCode = 1;        // 16 bits
constexpr std::size_t kCmdParams = 3;      // 16 bits
constexpr std::size_t kCmdDataLen = 5;     // 16 bits
constexpr std::size_t kCmdCrc = 7;         // 16 bits
constexpr std::size_t kCmdTotalLen = 9;    // 32 bits
constexpr std::size_t kCmdFlashAddr = 13;  // 32 bits
constexpr std::size_t kCmdData = 17;       // also the length of a command without data

// Answer packet, payload offsets.
constexpr std::size_t kAnsZero = 0;
constexpr std::size_t kAnsMarker = 1;
constexpr std::size_t kAnsCmd = 2;        // 16 bits, 0 in an answer
constexpr std::size_t kAnsParams = 4;     // 16 bits, the command answered
constexpr std::size_t kAnsFlashAddr = 14;  // 32 bits, the command's address echoed
constexpr std::size_t kAnsData = 18;

// What one read brought back for a given command.
enum class BootAnswer {
  kReadError,    // ReadReport did not return 0 (time-out, abandoned, failed)
  kForeign,      // no 0, 5 in front: not a boot loader answer
  kWrongHeader,  // a boot loader answer, but to another command or a refusal
  kAccepted,
};

// Classifies the read's result and, when a report arrived, its 64 payload
// bytes against command `cmd`.
inline BootAnswer ClassifyBootAnswer(std::uint32_t read_result, const std::uint8_t* answer,
                                     std::uint16_t cmd) {
  if (read_result != 0) return BootAnswer::kReadError;
  if (answer[kAnsZero] != 0 || answer[kAnsMarker] != kMarker) return BootAnswer::kForeign;
  if (GetLe16(answer + kAnsCmd) != 0 || GetLe16(answer + kAnsParams) != cmd) return BootAnswer::kWrongHeader;
  return BootAnswer::kAccepted;
}

// A loader answer that is a wrong header and can be no other command's
// answer: the loader refusing the command (reads of protected flash, for
// one). The protocol allows a refusal in any wrong-header form: `cmd` not 0
// (no answer to any command carries one, whatever its `cmd_params`), or
// `cmd_params` naming none of the commands this host sends. A late answer
// to another command names that command with `cmd` 0, and a report naming
// no command at all (0) is chatter: neither is taken for a refusal here, and
// a loader that refuses in that form is seen as not answering.
inline bool IsRefusal(const std::uint8_t* answer) {
  if (answer[kAnsZero] != 0 || answer[kAnsMarker] != kMarker) return false;
  if (GetLe16(answer + kAnsCmd) != 0) return true;
  switch (GetLe16(answer + kAnsParams)) {
    case 0: case 2: case 3: case 4: case 5: case 7: case 8: return false;
    default: return true;
  }
}

// A chunk whose bytes are all one value proves nothing when read back: a
// loader may answer reads it does not want to serve with filler (0x00,
// 0xFF) instead of refusing them, and such a chunk reads the same written
// or not.
inline bool IsUniform(const std::uint8_t* bytes, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i)
    if (bytes[i] != bytes[0]) return false;
  return true;
}

// Answer bytes 6 to 17 are the loader's own: many echo the command's header
// there, others leave zeros, the address after the data or anything. Once a
// loader has shown that it echoes for a command code (its answers to that
// code so far all carried their command's address, or all the address after
// their command's data), an answer naming another address is an earlier
// command's late answer and is not taken. A loader that has once answered
// that code otherwise is never judged by those bytes again. Learned per
// command code, since a loader may echo for reads and not for writes;
// forgotten at each probe.
class AddressEcho {
 public:
  void Reset() { learned_ = {}; }
  // For an answer accepted on marker, cmd and cmd_params for command `cmd`
  // of `count` data bytes sent to `address`: false when it must be refused
  // all the same.
  bool Take(std::uint16_t cmd, std::uint32_t address, std::uint32_t count, const std::uint8_t* answer) {
    if (cmd >= learned_.size()) return true;
    const std::uint32_t echoed = GetLe32(answer + kAnsFlashAddr);
    Learned& l = learned_[cmd];
    switch (l) {
      case Learned::kEchoes:
      case Learned::kEchoesNext:
        return echoed == Expected(cmd, address, count);
      case Learned::kUnknown:
        // Address 0 against zeros shows nothing either way.
        if (echoed == address && address != 0)
          l = Learned::kEchoes;
        else if (count != 0 && echoed == address + count)
          l = Learned::kEchoesNext;
        else if (echoed != address)
          l = Learned::kDoesNotEcho;
        return true;
      case Learned::kDoesNotEcho:
        break;
    }
    return true;
  }
  // The loader's answers to `cmd` turned out not to echo after all: they
  // are never judged by those bytes again.
  void Distrust(std::uint16_t cmd) {
    if (cmd < learned_.size()) learned_[cmd] = Learned::kDoesNotEcho;
  }
  bool Echoes(std::uint16_t cmd) const {
    return cmd < learned_.size() && (learned_[cmd] == Learned::kEchoes || learned_[cmd] == Learned::kEchoesNext);
  }
  // The address an echoing loader's answer carries.
  std::uint32_t Expected(std::uint16_t cmd, std::uint32_t address, std::uint32_t count) const {
    return cmd < learned_.size() && learned_[cmd] == Learned::kEchoesNext ? address + count : address;
  }

 private:
  enum class Learned : std::uint8_t { kUnknown, kEchoes, kEchoesNext, kDoesNotEcho };
  std::array<Learned, 16> learned_{};
};

// Where a boot loader keeps its image and version word, by product id.
struct AddressSet {
  std::uint32_t image_base;
  std::uint32_t version_address;
};
constexpr AddressSet kAddressesDefault = {0x08014000, 0x08014034};
constexpr AddressSet kAddresses3009 = {0x08003400, 0x08003434};
constexpr AddressSet kAddressesAltLayout = {0x01018000, 0x01017040};
constexpr std::uint32_t kPid3009 = 0x3009;

// The alternative layout keeps the version word in its own flash area, which
// is erased (this many bytes) before the word is written.
constexpr std::uint32_t kAltVersionEraseLength = 32;

}  // namespace bootmode
