// The controller's boot loader, emulated: explicit flash commands on a NOR
// flash model, with the memory map of the product. Erasing sets whole pages
// to 0xFF; programming only clears bits, and programming a byte twice
// between erases, or a byte no erase has covered, is recorded as a fault.
//
// Commands: payload byte 0 = 5, then the 16-byte header (cmd, cmd_params,
// data_len, crc, total_len, flash_addr) and data from payload byte 17.
// Answers: payload byte 0 = 0, byte 1 = 5, cmd 0, cmd_params = the command
// answered, the rest of the header, data from payload byte 18.
//
// Refusals (bad CRC, a range outside the flash, an unknown command, too much
// data) are answered with cmd_params 0xFF rather than not at all: the host
// sees a wrong header at once and traces it, where silence would only show
// as time-outs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "emulator/device.h"
#include "emulator/envelope.h"
#include "emulator/fault_book.h"
#include "emulator/faults.h"

namespace sim {

namespace bootmsg {
// Command packet (payload offsets).
constexpr std::size_t kMarkerOffset = 0;
constexpr std::size_t kCmdOffset = 1;
constexpr std::size_t kParamsOffset = 3;
constexpr std::size_t kDataLenOffset = 5;
constexpr std::size_t kCrcOffset = 7;
constexpr std::size_t kTotalLenOffset = 9;
constexpr std::size_t kFlashAddrOffset = 13;
constexpr std::size_t kDataOffset = 17;
// An answer carries a 0 byte in front of the marker, so its header and data
// stand one byte later than a command's.
constexpr std::size_t kAnswerShift = 1;
constexpr std::size_t kAnswerDataOffset = kDataOffset + kAnswerShift;  // 18
constexpr std::uint8_t kMarker = 5;
constexpr std::size_t kDataMax = 46;

constexpr std::uint16_t kWritePlain = 2;
constexpr std::uint16_t kWriteImage = 3;
constexpr std::uint16_t kErase = 4;
constexpr std::uint16_t kRead = 5;
constexpr std::uint16_t kFinish = 7;
constexpr std::uint16_t kGetPid = 8;
constexpr std::uint16_t kRefused = 0xFF;  // cmd_params of a refusal
}  // namespace bootmsg

// CRC-16/MODBUS: init 0xFFFF, reflected polynomial 0xA001, no final xor.
std::uint16_t Crc16Modbus(const std::uint8_t* data, std::size_t count);

// Where things lie in a product's memory. Flash erases whole pages of
// `erase_page` bytes: an erase covers every page its range touches.
struct FlashLayout {
  std::uint32_t flash_base = 0;
  std::uint32_t flash_size = 0;
  std::uint32_t image_base = 0;
  std::uint32_t version_address = 0;
  std::uint32_t erase_page = 1;
};
FlashLayout LayoutForProduct(std::uint32_t product_id);
bool IsAltLayoutProduct(std::uint32_t product_id);

// What a loader puts in answer bytes 6 to 17 (the rest of the header), which
// the host need not examine.
enum class AnswerHeader {
  kEcho,              // the command's data_len, crc, total_len and flash_addr
  kZeros,
  kAddressAfterData,  // the echo, but flash_addr + data_len where the address goes
  kPattern,           // 0xA5 in every byte
};

struct BootLoaderConfig {
  std::uint32_t product_id = 0x3009;
  std::uint32_t version_word = 137;     // stored at the version address; 0xFFFFFFFF: no firmware
  std::optional<std::uint32_t> erase_ms;  // default: by product (the alternative layout is slower)
  std::uint32_t flash_size = 0;          // 0: the product's default
  std::uint32_t erase_page = 0;          // 0: the product's default
  AnswerHeader answer_header = AnswerHeader::kEcho;
  // The Nth image write (command 3) since the last plug-in is taken but
  // neither programmed nor answered, as if lost on the way (0: off).
  std::uint32_t lose_image_write = 0;
  Faults faults;
  Envelope envelope;
};

struct BootCounts {
  std::uint32_t reports = 0;  // output reports taken
  std::uint32_t get_pid = 0;
  std::uint32_t read_flash = 0;
  std::uint32_t erase = 0;
  std::uint32_t write = 0;
  std::uint32_t finish = 0;
  std::uint32_t crc_errors = 0;
  std::uint32_t refused = 0;  // answered with cmd_params 0xFF
  std::uint32_t ignored = 0;  // marker not 5: not a command
  std::uint32_t answers = 0;  // answers produced (faults may change or drop them)
};

struct FlashWrite {
  std::uint16_t cmd = 0;
  std::uint32_t address = 0;
  std::vector<std::uint8_t> data;
  std::uint16_t crc = 0;
  bool stray = false;
};

// A write that touched bytes outside the flash, or bytes that no erase has
// covered since the emulated device was made (flash survives a re-plug).
struct StrayWrite {
  std::uint32_t address = 0;
  std::uint32_t count = 0;      // bytes the write carried
  std::uint32_t bad_bytes = 0;  // of which not programmable
};

// A write that programmed bytes already programmed since their last erase,
// or that would have had to set a bit: NOR flash only clears bits, so what
// the flash holds there is the AND of old and new.
struct ProgramFault {
  std::uint32_t address = 0;
  std::uint32_t count = 0;      // bytes the write carried
  std::uint32_t bad_bytes = 0;  // of which programmed over, or needing a bit set
  std::uint32_t first_bad = 0;  // address of the first such byte
};

struct EraseRange {
  std::uint32_t address = 0;  // as the command asked
  std::uint32_t length = 0;
  std::uint32_t page_start = 0;  // what the flash erased: whole pages
  std::uint32_t page_end = 0;    // one past the last erased byte
};

class BootLoader final : public FaultBook {
 public:
  explicit BootLoader(const BootLoaderConfig& config = {});

  bool OnOutputReport(const Report& report, DeviceIo& io) override;
  void OnPlugged(DeviceIo& io) override;

  // Settings (and those of FaultBook); safe from any thread.
  void SetEraseMs(std::uint32_t ms);
  void SetProductId(std::uint32_t product_id);  // the memory map stays
  void SetAnswerHeader(AnswerHeader fill);
  // Sets flash bytes directly (contents at power-on); not a write, and it
  // erases nothing. Bytes outside the flash are skipped.
  void SetFlash(std::uint32_t address, const std::vector<std::uint8_t>& bytes);
  void SetVersionWord(std::uint32_t version_word);

  // What the device holds and what was done to it.
  FlashLayout Layout() const;
  std::uint32_t ProductId() const;
  std::uint32_t EraseMs() const;
  // Flash bytes; 0xFF where the range leaves the flash.
  std::vector<std::uint8_t> Flash(std::uint32_t address, std::uint32_t count) const;
  std::uint32_t VersionWord() const;
  std::vector<FlashWrite> Writes() const;
  std::vector<StrayWrite> StrayWrites() const;
  std::vector<ProgramFault> ProgramFaults() const;
  std::vector<EraseRange> Erases() const;
  bool Finished() const;  // a finish command came (kept across plug-ins)
  BootCounts Counts() const;

 private:
  bool InFlash(std::uint32_t address, std::uint32_t count) const;
  bool ReadRefused(std::uint32_t address, std::size_t n) const;
  void Handle(const std::uint8_t* cmd, DeviceIo& io);
  void HandleWrite(const std::uint8_t* cmd, DeviceIo& io);
  void HandleErase(const std::uint8_t* cmd, DeviceIo& io);
  // Queues the answer to `cmd`: its header echoed, `data` after it.
  // `answer_cmd` is the answer's own cmd field: 0 but in some refusals.
  void Answer(const std::uint8_t* cmd, std::uint16_t answered, const std::uint8_t* data, std::size_t n,
              platform::Micros work, DeviceIo& io, std::uint16_t answer_cmd = 0);
  void Refuse(const std::uint8_t* cmd, DeviceIo& io);
  // A read the loader keeps from the host, answered as the envelope says.
  void AnswerGuardedRead(const std::uint8_t* cmd, std::uint32_t address, std::size_t n, DeviceIo& io);
  // The next per-answer draw, 0 to `count` - 1.
  std::uint32_t Draw(std::uint32_t count);

  BootLoaderConfig config_;  // its faults and envelope live on in FaultBook
  FlashLayout layout_;
  std::uint32_t erase_ms_ = 0;
  std::uint32_t noise_ = 0x9E3779B9;  // state of the answer-header noise
  std::uint64_t draws_ = 0;           // state of the per-answer draws
  BootCounts counts_;
  std::vector<std::uint8_t> flash_;
  // Per byte: never erased by a command, erased and not programmed since,
  // or programmed since its last erase. Kept across re-plugs, as the flash.
  enum : std::uint8_t { kNeverErased = 0, kErased = 1, kProgrammed = 2 };
  std::vector<std::uint8_t> erased_;
  std::vector<FlashWrite> writes_;
  std::vector<StrayWrite> strays_;
  std::vector<ProgramFault> program_faults_;
  std::uint16_t last_code_ = bootmsg::kGetPid;  // the command before the current one
  // The last answer sent as its command's own, and that command's code.
  Report last_answer_ = {};
  std::optional<std::uint16_t> last_answer_code_;
  void Chatter(DeviceIo& io);
  std::vector<EraseRange> erases_;
  bool finished_ = false;
  std::uint64_t image_written_ = 0;  // image bytes since the last erase (for the error knob)
  std::uint32_t image_writes_ = 0;   // image write commands since the last plug-in
  platform::Micros busy_until_ = 0;  // the loader works one command at a time
};

}  // namespace sim
