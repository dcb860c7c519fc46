// The first step of every update: the user picks a package, the
// controller's record is found in it, the version rules are applied, the
// version change is confirmed and the record's image is read into memory.
#pragma once

#include "hid/hid.h"
#include "protocol/controller_info.h"
#include "protocol/update_observer.h"
#include "protocol/update_state.h"

class FirmwareSelection {
 public:
  // `hid`: the controller's channel (its personality and read time-out);
  // the questions go to `observer`; the choice is kept in `state`.
  FirmwareSelection(CHid& hid, UpdateObserver& observer, UpdateState& state)
      : m_hid(hid), observer_(observer), state_(state) {}
  FirmwareSelection(const FirmwareSelection&) = delete;
  FirmwareSelection& operator=(const FirmwareSelection&) = delete;

  // 1 when a record was chosen, confirmed and its image read; 0 otherwise,
  // with the outcome set. Sends nothing: the application-mode start
  // command is the protocol's to send.
  // `controller`: what its probe learned (a boot loader's product, an
  // updater's boot version and hardware type).
  int SelectFirmware(const ControllerInfo& controller);

 private:
  CHid& m_hid;
  UpdateObserver& observer_;
  UpdateState& state_;
};
