// doctor: every HID interface the system shows and why each is or is not
// taken as a controller, then the checks a failed search comes down to (the
// udev rule, the user's groups, the build's vendor id, the system). Its exit
// code says whether a controller can be flashed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cli/backend.h"
#include "cli/doctor_system.h"
#include "cli/options.h"
#include "hid/hid.h"
#include "platform/hid_bus.h"

namespace cli {

enum class Verdict {
  kController,   // an accepted controller that answered: it can be flashed
  kSilent,       // accepted ids, but it did not answer the probe
  kHeld,         // accepted ids, held by another program of ours
  kNoAccess,     // accepted ids, but this user cannot open the node
  kNotChannel,   // an interface of a composite controller that is not its update channel
  kOtherMaker,   // a controller's product id under another vendor id than this build's
  kOtherIds,     // not a controller
  kUnknown,      // cannot be opened and the system does not say its ids
};

struct InterfaceFinding {
  std::wstring path;
  bool ids_known = false;
  std::uint16_t vendor_id = 0;
  std::uint16_t product_id = 0;
  Verdict verdict = Verdict::kUnknown;
  Personality personality = Personality::kRefused;  // what the ids say (or would say, kOtherMaker)
  std::uint32_t version = 0;                         // kController: its firmware's version word
  std::uint32_t boot_pid = 0;                        // kController, boot loader: the product it told
  bool details_known = false;                        // HidBus::Describe answered
  platform::HidInterfaceDetails details;
  NodeFacts node;                                    // the system's word on the node (Linux)
};

struct Diagnosis {
  std::vector<InterfaceFinding> interfaces;
  SystemFacts system;
  bool emulated = false;  // --simulate: the system's own checks say nothing of these interfaces
  bool CanFlash() const;
};

// Walks every interface of the bus; `system` is asked about nodes only when
// the bus is the system's.
Diagnosis Diagnose(platform::HidBus& bus, platform::Clock& clock, bool system_bus);

// The findings as the terminal shows them, in the language of the texts.
std::string DoctorText(const Diagnosis& d);

int CommandDoctor(const Options& o, Backend& backend);

}  // namespace cli
