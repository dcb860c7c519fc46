// What a front end hears of an update. Questions return their answer (the
// update waits for it); everything else is a notice the front end may show
// in its own time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "firmware/package.h"
#include "firmware/record_rules.h"

class UpdateObserver {
 public:
  // Messages the user is told; the update goes on once they were seen.
  enum class Notice {
    kUpdateFailure,  // the update failed
    kUseBootMode,    // this firmware type is updated from the boot loader
    kNotRecognized,  // the package has no record this controller takes
    kUpgraded,       // the update succeeded and the controller confirmed it
    kSentNotConfirmed,  // the whole image was sent, the controller did not confirm it
  };
  // kErase: the controller erases its flash (the boot loader on command, the
  // application-mode updater between the start command and its first data
  // request); kWrite: the image goes out; kVerify: the result is checked.
  enum class Phase { kErase, kWrite, kVerify };

  virtual ~UpdateObserver() = default;

  // The controller was examined: its version word (VERSION_NO_FIRMWARE when
  // it holds none), its personality and, for a boot loader, its product id.
  virtual void OnDeviceExamined(std::uint32_t version_word, bool boot_loader, std::uint32_t product_id) = 0;
  // Questions: the package to flash (none: cancelled), and whether to go
  // from the controller's version to the package's.
  virtual std::optional<std::wstring> AskPackage() = 0;
  virtual bool AskConfirmation(std::uint32_t package_version, std::uint32_t device_version) = 0;
  // Just before AskConfirmation: the record chosen, and the rule it breaks
  // at the question, if any (a front end that answers without asking
  // refuses it there).
  virtual void OnRecordChosen(const firmware_Header& /*record*/,
                              const std::optional<RecordRefusal>& /*at_question*/) {}
  virtual void Tell(Notice notice) = 0;
  // Share of the image done in a phase, 0 to 100.
  virtual void OnProgress(Phase phase, int percent) = 0;
  // Application mode: the whole image is with the controller.
  virtual void OnImageSent() = 0;
  // The update ended without a failure (after Tell(kUpgraded) or
  // Tell(kSentNotConfirmed)).
  virtual void OnSucceeded() = 0;
  // The update failed; `present`: the controller is still there.
  virtual void OnFailed(bool present) = 0;
  // The update's worker is done with the controller.
  virtual void OnIdle() = 0;
  // Boot mode: the bytes a resumed flash was to continue after did not read
  // back as written (`unreadable`: the loader did not let them be read), so
  // the whole image is erased and written again. Only the terminal resumes.
  virtual void OnResumeRefused(bool /*unreadable*/) {}
};
