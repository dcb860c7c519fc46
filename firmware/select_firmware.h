// The first step of every update: the user picks a package, the
// controller's record is found in it and read whole into memory (header and
// image), the version rules are applied, and the version change is
// confirmed. What the user confirmed is what is written: the package is
// read once, before the question, and a package that no longer holds that
// record once the answer came is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "firmware/record_rules.h"
#include "platform/mapped_file.h"
#include "protocol/controller_info.h"
#include "protocol/update_observer.h"
#include "protocol/update_state.h"

// The record for one controller in a mapped package, and what it may not
// do: a problem of the package, or the first rule it breaks.
struct RecordChoice {
  enum class Problem {
    kNone,
    kNoRecord,    // an alternate-layout loader and no record for its product
    kCannotOpen,
    kHeaderCut,
    kBadRecord,   // an empty image, or one running past the end of the file
    kCutShort,    // the file was cut short while its headers were read
  };
  Problem problem = Problem::kNone;
  std::wstring reason;  // the problem's, for traces and the outcome
  std::int32_t offset = 0;
  firmware_Header header;
  std::optional<RecordRefusal> refusal;
};

// Looks only at the record headers. `opened`: whether `package` could be
// mapped; `known_offset`: where the caller's own walk found the record of
// the controller's product (-1: walk).
RecordChoice ChooseRecord(const platform::MappedFile& package, bool opened, const ControllerInfo& controller,
                          const UpdatePolicy& policy, std::int64_t known_offset);

class FirmwareSelection {
 public:
  // The questions go to `observer`; `state` gives the policy, the device's
  // version word and where a refusal is recorded.
  FirmwareSelection(UpdateObserver& observer, UpdateState& state) : observer_(observer), state_(state) {}
  FirmwareSelection(const FirmwareSelection&) = delete;
  FirmwareSelection& operator=(const FirmwareSelection&) = delete;

  // The record chosen, confirmed and read; none when the user cancelled or
  // it was refused, with the outcome set. Sends nothing: the
  // application-mode start command is the protocol's to send.
  // `controller`: what its probe learned (a boot loader's product, an
  // updater's boot version and hardware type).
  std::optional<SelectedFirmware> SelectFirmware(const ControllerInfo& controller);

 private:
  UpdateObserver& observer_;
  UpdateState& state_;
};
