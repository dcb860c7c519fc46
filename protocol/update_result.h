// UpdateResult: how one update ended, as the session returns it to the
// front end once the run is over. A value: it stays true after the session
// has gone on to another update or has gone itself.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/constants.h"
#include "protocol/update_state.h"

struct UpdateResult {
  UpdateOutcome outcome = UpdateOutcome::kNone;
  VerifyResult verify = VerifyResult::kNotRun;
  // Why it failed or was refused, in English (empty when it did not).
  std::wstring failure;
  FailureCause cause = FailureCause::kOther;
  // Boot mode: image bytes the loader confirmed since its erase (or since
  // the checked resume point): where a later flash may continue.
  std::uint32_t confirmed_bytes = 0;
  // Application mode: image bytes sent to the updater.
  std::uint32_t sent_bytes = 0;
  // The chosen record's image length and version word (0 when none was
  // chosen).
  std::uint32_t image_length = 0;
  std::uint32_t package_version = 0;
};
