// UpdateSession: one controller, one update. It owns everything one update
// needs: the report channel and its buffers (m_hid), the state its front
// end and its worker share (the version word, the request, the running and
// stop flags, the outcome), the selection, and one personality object: the
// protocol of the controller examined last (the application-mode updater's
// or the boot loader's), given the channel, the clock, the observer and the
// state by reference, and owning the record it sends. Nothing of it is
// shared with another session, so several controllers can be updated side
// by side.
// Front ends hear about the update through UpdateObserver and never reach
// into it for texts or controls; a front end owns its session (the dialog
// has one) and takes each update's end as the UpdateResult it returns.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "firmware/select_firmware.h"
#include "hid/hid.h"
#include "platform/awake.h"
#include "platform/clock.h"
#include "protocol/appmode/app_mode_update.h"
#include "protocol/bootmode/boot_mode_update.h"
#include "protocol/constants.h"
#include "protocol/update_observer.h"
#include "protocol/update_request.h"
#include "protocol/update_result.h"
#include "protocol/update_state.h"

class UpdateSession {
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
  // controller's personality; its questions go to the observer. How it
  // ended.
  UpdateResult Run(const UpdateRequest& request = UpdateRequest());

  // --- Used by a dialog, whose worker runs the update ---
  // The two halves of Run. BeginUpdate opens the controller and marks the
  // update running (false, the failure recorded, when it cannot be
  // opened); Update then runs it, on any thread, and marks it ended. A
  // front end that joins an earlier worker does so before BeginUpdate.
  bool BeginUpdate(const UpdateRequest& request = UpdateRequest());
  UpdateResult Update();
  // What keeps the computer awake during each update (Update, Run); none
  // when null. The front end's, outliving the session.
  void SetAwake(platform::Awake* awake) { awake_ = awake; }
  // A begun update whose worker could not be started: ends it as failed.
  UpdateResult AbandonBegun(const std::wstring& why);
  // How the last update ended; the worker's own, once it has ended.
  UpdateResult Result() const;

  // A new dialog's start: every transfer field back to idle, device-change
  // notices to `notify`, then the presence check. `found` hears its answer
  // before a controller that is there is examined.
  bool ResetAndExamine(platform::NotifyTarget* notify, const std::function<void(bool present)>& found);
  // A controller arrived or went away. While an update runs, its worker is
  // told to examine the controller again before it writes; otherwise a
  // controller that is gone takes its memory layout with it. True while an
  // update runs.
  bool ControllerChanged(bool present);
  // The front end is ending: a running update stops at its next step.
  void StopForEnd();
  // The controller confirmed the package's version: it is the version word
  // from now on. False (nothing changed) when it was not confirmed.
  bool TakeConfirmedVersion();

  // Opens the controller found last and examines it with the protocol of
  // its personality.
  void ProbeDevice();
  // What examining the controller found last learned.
  ControllerInfo Controller() const;

  // For front ends: the version word of the controller examined last, how
  // the running update's read-back went (mid-run), and its running and
  // stopping.
  std::uint32_t DeviceVersion() const { return m_state.DeviceVersion(); }
  VerifyResult LastVerify() const { return m_state.LastVerify(); }
  bool UpdateRunning() const { return m_state.UpdateRunning(); }
  void RequestStop() { m_state.RequestStop(); }
  bool StopRequested() const { return m_state.StopRequested(); }

  // What the front end and the worker share, for tests.
  UpdateState& State() { return m_state; }
  const UpdateState& State() const { return m_state; }

  // The personality object of the controller examined last.
  ControllerPersonality& Personality() { return *m_personality; }
  const ControllerPersonality& Personality() const { return *m_personality; }
  // The personality object as one protocol, for tests that drive it: the
  // session takes that personality first when it has the other one.
  AppModeUpdate& App();
  BootModeUpdate& Boot();
  FirmwareSelection& Selection() { return m_selection; }

  platform::Clock& Clock() const { return clock_; }
  UpdateObserver& Observer() const { return observer_; }

  // The controller's report channel, with this session's own buffers.
  CHid m_hid;

 protected:
  platform::Clock& clock_;
  UpdateObserver& observer_;

 private:
  // Makes the personality object that of a boot loader or of an updater,
  // keeping it when it already is; a new one carries the product id the
  // old one knew. Only on the front end's thread, with no update running.
  ControllerPersonality& TakePersonality(bool boot_loader);

  platform::Awake* awake_ = nullptr;
  UpdateState m_state;
  FirmwareSelection m_selection;
  std::unique_ptr<ControllerPersonality> m_personality;
};
