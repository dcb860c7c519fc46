// The terminal's one door into the update core's session: everything the
// terminal asks of an UpdateSession goes through these few functions, so
// that the rest of the program never reaches into the session's fields.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "firmware/package.h"
#include "firmware/record_rules.h"
#include "platform/awake.h"
#include "platform/clock.h"
#include "platform/hid_bus.h"
#include "protocol/constants.h"
#include "protocol/update_observer.h"
#include "protocol/update_request.h"
#include "protocol/update_result.h"
#include "protocol/update_state.h"

class UpdateSession;

namespace cli {

// What examining a controller told.
struct ControllerFacts {
  bool present = false;
  bool boot = false;                         // a boot loader, else the application-mode updater
  std::uint32_t version = VERSION_UNKNOWN;   // its firmware's version word
  std::uint32_t boot_pid = 0;                // boot loader: its product id (0: it did not answer)
  std::uint32_t image_base = 0;              // boot loader: its memory layout
  std::uint32_t version_address = 0;
  std::wstring path;
  // Another program held it when it was examined: nothing was sent to it.
  bool busy = false;
  // A boot loader that did not tell its product id does not answer.
  bool Answered() const { return boot ? boot_pid != 0 : version != VERSION_UNKNOWN; }
};

// How an update ended, read once its worker is done.
struct UpdateEnd {
  UpdateOutcome outcome = UpdateOutcome::kNone;
  VerifyResult verify = VerifyResult::kNotRun;
  std::wstring failure;        // the core's reason, English
  bool disconnected = false;   // the controller went away
};

// Examines the controller on `bus` (a one-path view) and tells nothing.
ControllerFacts ExamineQuietly(platform::HidBus& bus, platform::Clock& clock);

// One controller's update.
class ControllerUpdate {
 public:
  ControllerUpdate(platform::HidBus& bus, platform::Clock& clock, UpdateObserver& observer);
  ~ControllerUpdate();
  ControllerUpdate(const ControllerUpdate&) = delete;
  ControllerUpdate& operator=(const ControllerUpdate&) = delete;

  // Before Examine: what the terminal's options allow (read back after
  // writing, --yes, --force).
  void Configure(const UpdatePolicy& policy);
  // What keeps the computer awake while Run writes (null: nothing).
  void KeepAwakeWith(platform::Awake* awake);
  ControllerFacts Examine();
  // Before Run: where the package's record for this loader lies (found by
  // the caller's walk), and the image bytes to continue after (0: all).
  void UseRecordAt(std::int64_t offset);
  void ResumeFrom(std::uint32_t bytes);
  bool Resuming() const;
  UpdateOutcome Run();
  // Ends the update unrun: another program held the controller when it was
  // examined, and it is not taken over once that program lets go.
  UpdateOutcome RefuseHeld();

  // Any thread.
  void RequestStop();
  bool StopRequested() const;
  bool Running() const;


  // Once the worker has ended, from what Run returned (nothing ran: none):
  // the image bytes the controller holds (boot loader: confirmed; updater:
  // sent), the image's length, and the end.
  std::uint32_t BytesHeld(bool boot) const;
  std::uint32_t ImageLength() const;
  // The image the update took (read once, before the question).
  const std::vector<std::uint8_t>& Image() const;
  UpdateEnd End() const;

 private:
  std::unique_ptr<UpdateSession> session_;
  // What Run asks of the session: set before it, by the same thread.
  UpdateRequest request_;
  // What the last Run returned; written by the worker, read once it has
  // ended.
  UpdateResult result_;
};

}  // namespace cli
