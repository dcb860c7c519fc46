// Keeping the computer awake while a controller is written. A laptop whose
// lid is closed or whose idle timer fires mid-flash leaves the controller
// half written; the system is asked to wait until the flash has ended.
#pragma once

#include <memory>
#include <string>

namespace platform {

// Held while it lives; destroying it lets the system sleep again. Destroyed
// on the thread that took it (Windows keeps the request per thread).
class AwakeHold {
 public:
  virtual ~AwakeHold() = default;
};

class Awake {
 public:
  virtual ~Awake() = default;
  // Keeps the system from sleeping, shutting down, going idle and acting on
  // its lid switch while the returned hold lives. Null when the system
  // cannot be asked; the trace says why, and the flash goes on.
  virtual std::unique_ptr<AwakeHold> Hold(const std::wstring& why) = 0;
};

// The system's: logind's inhibitor lock on Linux, the thread's execution
// state on Windows; null where this build has neither.
std::unique_ptr<Awake> MakeSystemAwake();

}  // namespace platform
