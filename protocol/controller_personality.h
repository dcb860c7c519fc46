// ControllerPersonality: what a session asks of the protocol of the
// controller it has open, an application-mode updater or a boot loader.
// A session holds one, that of the controller examined last.
#pragma once

#include <cstdint>

#include "protocol/controller_info.h"
#include "protocol/firmware_transfer.h"

class ControllerPersonality {
 public:
  virtual ~ControllerPersonality() = default;

  virtual bool BootLoader() const = 0;
  // Examines the opened controller: its version word, and what this
  // personality learns of it.
  virtual void Probe() = 0;
  // What examining the controller learned, as a value.
  virtual ControllerInfo Info() const = 0;
  // One whole update on the calling thread: the worker's body.
  virtual void RunUpdate() = 0;
  // The record of the current or last update, and how much of it went out.
  virtual const FirmwareTransfer& Transfer() const = 0;

  // The product id of this controller as a boot loader reported it (0:
  // none). An updater does not report one; a boot-mode probe of the same
  // controller may have learned it, and it outlives a change of
  // personality, as the controller is the same.
  virtual std::uint32_t KnownProduct() const = 0;
  virtual void CarryProduct(std::uint32_t pid) = 0;
  // The controller is gone, or could not be examined: what was learned of
  // it must not serve the next one.
  virtual void ForgetController() = 0;

  // A new dialog's start: no record chosen, nothing of a transfer left.
  virtual void ClearTransfer() = 0;
  // The update's transfer state back to idle (an updater paces its
  // transfer by its requests; a boot loader keeps no such state).
  virtual void ResetTransferState() = 0;
};
