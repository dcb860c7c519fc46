// The rules a package record must pass before it is written to a
// controller, in one place for every front end: the minimum version of a
// boot version 0x105 updater, a record of another controller family, a
// downgrade answered without a question, a record away from the boot
// loader's image base. A pure function of the record, what the probe
// learned and the front end's policy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "firmware/package.h"
#include "protocol/controller_info.h"

// What a front end allows; the dialog uses the defaults.
struct UpdatePolicy {
  // Read back (boot mode) or ask the version again (application mode)
  // after writing. Off only on the terminal's explicit request.
  bool verify_after_write = true;
  // The version change is answered without a question (the terminal's
  // --yes): a downgrade then needs `force` as well.
  bool assume_yes = false;
  // The terminal names the boot loader's product and refuses a record made
  // for a product of another family unless forced.
  bool check_record_family = false;
  // The terminal's --force: a downgrade with assume_yes, another family's
  // record, a record away from the image base (erased and written there).
  bool force = false;
};

// When a rule is applied, in the order an update meets them.
enum class RuleStage {
  kBeforeQuestion,  // before the version change is shown
  kAtQuestion,      // in place of the user's answer
  kAfterQuestion,   // after the user said yes, before the image is read
  kBeforeWriting,   // against the controller as examined right before its erase
};

enum class RecordRule {
  kBelowMinimum,       // an updater with boot version 0x105 and too old a record
  kOtherFamily,        // the record names a product of another family
  kDowngradeUnasked,   // a downgrade answered by assume_yes without force
  kNotForThisFamily,   // an alternate-layout loader and a record of the default family
  kAwayFromImageBase,  // the record's address is not the loader's image base
};

struct RecordRefusal {
  RecordRule rule;
  RuleStage stage;
  std::wstring reason;      // for traces, the outcome and the terminal
  bool not_recognized;      // the dialog shows "The Firmware not recognized!"
};

// The first rule the record breaks, in the order of the stages; none when
// it may be written. `controller` is what the probe learned.
std::optional<RecordRefusal> JudgeRecord(const firmware_Header& record, const ControllerInfo& controller,
                                         const UpdatePolicy& policy);

// Where the record's image goes: the record's address, or under force a
// boot loader's image base (where the chunks are written, so nothing else
// is erased and nothing lands on flash that was not erased).
std::uint32_t EraseAddress(const firmware_Header& record, const ControllerInfo& controller,
                           const UpdatePolicy& policy);
