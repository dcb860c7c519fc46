// UpdateSession: one controller, one update. It owns everything one update
// needs: the report channel and its buffers (m_hid), the update state it
// derives from (the version word, the transfer state, the selected record
// and its image) and one object of each protocol class (the selection, the
// application-mode and the boot-mode protocol), each given the channel, the
// clock, the observer and the state by reference. Nothing of it is shared
// with another session, so several controllers can be updated side by side.
// Front ends hear about the update through UpdateObserver and never reach
// into it for texts or controls.
#pragma once

#include "firmware/select_firmware.h"
#include "hid/hid.h"
#include "platform/clock.h"
#include "protocol/appmode/app_mode_update.h"
#include "protocol/bootmode/boot_mode_update.h"
#include "protocol/constants.h"
#include "protocol/update_observer.h"
#include "protocol/update_state.h"

// Worker bodies; `param` is the UpdateSession.
unsigned Usb_UpdateThread(void* param);
unsigned BootUpdateThread(void* param);

class UpdateSession : public UpdateState {
 public:
  UpdateSession(platform::HidBus& bus, platform::Clock& clock, UpdateObserver& observer);
  virtual ~UpdateSession();
  UpdateSession(const UpdateSession&) = delete;
  UpdateSession& operator=(const UpdateSession&) = delete;

  // --- Used directly, without a dialog ---
  // Looks for the controller on the session's bus and examines it (its
  // version word and, for a boot loader, its product and memory layout);
  // false when none is there.
  bool Examine();
  // Runs one whole update on the calling thread with the protocol of the
  // controller's personality; its questions go to the observer. The outcome.
  UpdateOutcome Run();

  // Opens the controller found last and examines it with the protocol of
  // its personality.
  void ProbeDevice();
  // What examining the controller found last learned.
  ControllerInfo Controller() const;

  // The protocol objects, for the worker bodies and for tests.
  FirmwareSelection& Selection() { return m_selection; }
  AppModeUpdate& App() { return m_app; }
  BootModeUpdate& Boot() { return m_boot; }

  platform::Clock& Clock() const { return clock_; }
  UpdateObserver& Observer() const { return observer_; }

  // The controller's report channel, with this session's own buffers.
  CHid m_hid;

 protected:
  platform::Clock& clock_;
  UpdateObserver& observer_;

 private:
  FirmwareSelection m_selection;
  AppModeUpdate m_app;
  BootModeUpdate m_boot;
};
