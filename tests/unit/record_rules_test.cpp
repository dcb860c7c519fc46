// The rules a record must pass, as one table: which rule a record breaks
// for which controller and policy, and at which stage of the update.
#include <gtest/gtest.h>

#include <optional>

#include "firmware/record_rules.h"

namespace {

// Leaves boot_loader, product_id and image_base at their defaults; the minimum-version cases turn
// on boot_version and hw_type, which only this helper sets.
ControllerInfo Updater(std::uint16_t boot_version, std::uint8_t hw_type, std::uint32_t version) {
  ControllerInfo c;
  c.version = version;
  c.boot_version = boot_version;
  c.hw_type = hw_type;
  return c;
}

// The counterpart of Updater: boot_loader is set, and the cases built on it turn on the product id
// and the image base instead of the hardware type.
ControllerInfo Loader(std::uint32_t pid, std::uint32_t image_base, std::uint32_t version) {
  ControllerInfo c;
  c.boot_loader = true;
  c.version = version;
  c.product_id = pid;
  c.image_base = image_base;
  return c;
}

// The length is the same 1024 in each record, so no outcome in the table can hinge on it.
firmware_Header Record(std::uint32_t pid, std::uint32_t address, std::uint32_t version) {
  firmware_Header h;
  h.pid = pid;
  h.address = address;
  h.version = version;
  h.length = 1024;
  return h;
}

// Turns check_record_family on, which the default policy used as `dialog` does not show: the same
// 0x6007 record for a 0x1234 loader is refused under this policy and passes under the other.
UpdatePolicy Terminal(bool yes, bool force) {
  UpdatePolicy p;
  p.assume_yes = yes;
  p.force = force;
  p.check_record_family = true;
  return p;
}

// An empty `rule` means the record must pass. `stage` is then never compared, so those rows fill
// it with {}.
struct Case {
  const char* name;
  ControllerInfo controller;
  firmware_Header record;
  UpdatePolicy policy;
  std::optional<RecordRule> rule;
  RuleStage stage;
};

TEST(RecordRules, EachRuleAtItsStage) {
  const UpdatePolicy dialog;
  // Neighbouring rows differ in as little as possible, so a failure points at one condition: 136
  // is refused where 137 passes. 0x00010089 holds 137 (0x89) in its low 16 bits with a higher bit
  // set; as a plain number it is far above 137, yet it must count as below the minimum.
  const Case cases[] = {
      {"hw 0/1 below 137", Updater(0x105, 1, 140), Record(0, 0x08003000, 136), dialog, RecordRule::kBelowMinimum,
       RuleStage::kBeforeQuestion},
      {"hw 0/1 at 137", Updater(0x105, 0, 140), Record(0, 0x08003000, 137), dialog, std::nullopt, {}},
      {"beta of the minimum", Updater(0x105, 1, 140), Record(0, 0x08003000, 0x00010089), dialog,
       RecordRule::kBelowMinimum, RuleStage::kBeforeQuestion},
      {"hw 2 below 502", Updater(0x105, 2, 600), Record(0, 0x08003000, 501), dialog, RecordRule::kBelowMinimum,
       RuleStage::kBeforeQuestion},
      {"other hardware has no minimum", Updater(0x105, 3, 600), Record(0, 0x08003000, 1), dialog, std::nullopt, {}},
      {"boot version without minimum", Updater(0x104, 1, 600), Record(0, 0x08003000, 1), dialog, std::nullopt, {}},
      {"dialog: a downgrade is asked", Updater(0x104, 1, 600), Record(0, 0x08003000, 500), dialog, std::nullopt, {}},
      {"--yes downgrade", Updater(0x104, 1, 600), Record(0, 0x08003000, 500), Terminal(true, false),
       RecordRule::kDowngradeUnasked, RuleStage::kAtQuestion},
      {"--yes --force downgrade", Updater(0x104, 1, 600), Record(0, 0x08003000, 500), Terminal(true, true),
       std::nullopt, {}},
      {"--yes over an unknown version", Updater(0x104, 1, VERSION_UNKNOWN), Record(0, 0x08003000, 500),
       Terminal(true, false), std::nullopt, {}},
      {"asked downgrade", Updater(0x104, 1, 600), Record(0, 0x08003000, 500), Terminal(false, false), std::nullopt,
       {}},
      {"terminal: another family's record", Loader(0x1234, 0x08003400, 5), Record(0x6007, 0x08003400, 6),
       Terminal(false, false), RecordRule::kOtherFamily, RuleStage::kAtQuestion},
      {"dialog: another family's record is not named", Loader(0x1234, 0x08003400, 5),
       Record(0x6007, 0x08003400, 6), dialog, std::nullopt, {}},
      {"alternate loader, default record", Loader(0x6007, 0x08003400, 5), Record(0x1234, 0x08003400, 6), dialog,
       RecordRule::kNotForThisFamily, RuleStage::kAfterQuestion},
      {"away from the image base", Loader(0x1234, 0x08003000, 5), Record(0x1234, 0x08003400, 6), dialog,
       RecordRule::kAwayFromImageBase, RuleStage::kBeforeWriting},
      {"away from the image base, forced", Loader(0x1234, 0x08003000, 5), Record(0x1234, 0x08003400, 6),
       Terminal(false, true), std::nullopt, {}},
      {"updater: the address is its own", Updater(0x104, 1, 5), Record(0, 0x1000, 6), dialog, std::nullopt, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<RecordRefusal> r = JudgeRecord(c.record, c.controller, c.policy);
    // Must stay an ASSERT: it ends the test on a mismatch, so past the next line both optionals
    // are known to hold a value and can be dereferenced.
    ASSERT_EQ(r.has_value(), c.rule.has_value());
    if (!r) continue;
    EXPECT_EQ(r->rule, *c.rule);
    EXPECT_EQ(r->stage, c.stage);
    EXPECT_FALSE(r->reason.empty());
  }
}

// Forced, a record away from the image base is erased where its chunks go.
TEST(RecordRules, ForcedRecordIsErasedAtTheImageBase) {
  const ControllerInfo loader = Loader(0x1234, 0x08003000, 5);
  const firmware_Header away = Record(0x1234, 0x08003400, 6);
  // The record asks for 0x08003400, 0x400 above the loader's base. With force the base wins;
  // without it, as the next check shows, the record's own address is returned.
  EXPECT_EQ(EraseAddress(away, loader, Terminal(false, true)), 0x08003000u);
  EXPECT_EQ(EraseAddress(away, loader, UpdatePolicy{}), 0x08003400u);
  EXPECT_EQ(EraseAddress(Record(0x1234, 0x08003000, 6), loader, Terminal(false, true)), 0x08003000u);
}

}  // namespace
