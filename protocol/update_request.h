// UpdateRequest: what a front end asks of one update, handed to the
// session when the update begins. A value: the session keeps it for the
// run, and nothing else writes it.
#pragma once

#include <cstdint>

#include "firmware/record_rules.h"

struct UpdateRequest {
  // What the front end allows (verify after write, --yes, --force).
  UpdatePolicy policy;
  // Boot mode: image bytes a failed flash of the same record had confirmed,
  // to continue after once they read back intact. 0: from the start.
  std::uint32_t resume_from = 0;
  // Where the caller's own walk of the package found the record of the
  // controller's product (looked up by product id): the lookup takes it
  // from there instead of walking the headers again. -1: walk.
  std::int64_t known_record_offset = -1;
};
