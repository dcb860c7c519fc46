/*
 * Judges one package record against what is known of the controller and the front end's policy,
 * and picks the address its image goes to. The rules run in a fixed order and the first one broken
 * is returned, so a record that breaks several reports just one. Nothing here touches the device
 * or keeps state; the caller acts on the refusal's stage.
 */
#include "firmware/record_rules.h"

#include "platform/trace.h"
#include "protocol/constants.h"
#include "protocol/version_word.h"

namespace {

std::uint32_t Low(std::uint32_t word) { return word & 0xFFFF; }
std::uint32_t High(std::uint32_t word) { return word >> 16; }

// Boot loader 0x105 cannot take application firmware older than the first
// release its hardware shipped with, nor a beta of that release.
bool BelowMinimum(std::uint8_t hw_type, std::uint32_t version) {
  std::uint32_t minimum;
  if (hw_type == 0 || hw_type == 1)
    minimum = MIN_VERSION_HW01;
  else if (hw_type == 2)
    minimum = MIN_VERSION_HW2;
  else
    return false;
  // Betas count as older than the release with the same number. With a minimum of 137, 0x00020089
  // (1.37 beta2) is refused, while 0x00000089 (1.37) and 0x0002008A (1.38 beta2) pass.
  return Low(version) < minimum || (Low(version) == minimum && High(version) != 0);
}

// Neither marker is a real version, so comparing against one must not count as a downgrade.
bool KnownVersion(std::uint32_t word) { return word != VERSION_UNKNOWN && word != VERSION_NO_FIRMWARE; }

}  // namespace

std::optional<RecordRefusal> JudgeRecord(const firmware_Header& record, const ControllerInfo& controller,
                                         const UpdatePolicy& policy) {
  if (!controller.boot_loader && controller.boot_version == BOOT_VERSION_WITH_MINIMUM &&
      BelowMinimum(controller.hw_type, record.version)) {
    return RecordRefusal{RecordRule::kBelowMinimum, RuleStage::kBeforeQuestion,
                         platform::Format(L"version %ls is below the minimum for this controller",
                                          VersionText(record.version).c_str()),
                         false};
  }
  if (policy.check_record_family && !policy.force && controller.boot_loader &&
      record.pid != controller.product_id && IsAltLayoutPid(record.pid)) {
    return RecordRefusal{RecordRule::kOtherFamily, RuleStage::kAtQuestion,
                         platform::Format(L"the record is for product 0x%x, a controller of another family",
                                          record.pid),
                         false};
  }
  if (policy.assume_yes && !policy.force && KnownVersion(controller.version) &&
      CompareVersionWords(record.version, controller.version) < 0) {
    return RecordRefusal{RecordRule::kDowngradeUnasked, RuleStage::kAtQuestion,
                         L"a downgrade answered without a question", false};
  }
  // Force does not lift this rule, and it holds in boot and application mode alike: a controller
  // with pid 0x3010 refuses a record with pid 0x1234 either way.
  if (IsAltLayoutPid(controller.product_id) == 1 && IsAltLayoutPid(record.pid) == 0) {
    return RecordRefusal{RecordRule::kNotForThisFamily, RuleStage::kAfterQuestion,
                         platform::Format(L"the record is for product 0x%x, not for this controller", record.pid),
                         true};
  }
  if (controller.boot_loader && record.address != controller.image_base &&
      !policy.force) {
    return RecordRefusal{
        RecordRule::kAwayFromImageBase, RuleStage::kBeforeWriting,
        platform::Format(L"the record is for address 0x%08x, but this boot loader keeps its image at 0x%08x",
                         record.address, controller.image_base),
        true};
  }
  return std::nullopt;
}

std::uint32_t EraseAddress(const firmware_Header& record, const ControllerInfo& controller,
                           const UpdatePolicy& policy) {
  // The same mismatch JudgeRecord refuses without force. Forced, a record for 0x4000 on a loader
  // based at 0x8000 yields 0x8000.
  if (controller.boot_loader && record.address != controller.image_base &&
      policy.force)
    return controller.image_base;
  return record.address;
}
