#include "hid/discovery.h"

#include <algorithm>
#include <memory>

bool KnownNotChannel(const platform::HidInterfaceDetails& d) {
  if (d.input_report_bytes == 0 && d.output_report_bytes == 0) return false;  // unknown
  return d.input_report_bytes != kChannelReportBytes || d.output_report_bytes != kChannelReportBytes;
}

bool KnownWithoutOutput(const platform::HidInterfaceDetails& d) {
  return d.input_report_bytes != 0 && d.output_report_bytes == 0;
}

std::vector<FoundController> FindControllers(platform::HidBus& bus, std::size_t at_most,
                                             const std::function<bool(const FoundController&)>& keep) {
  std::vector<FoundController> accepted;
  if (at_most == 0) return accepted;
  // Every interface is looked at: whether one is the channel of its
  // controller depends on the others of the same controller.
  bus.EnumerateInterfaces([&](const std::wstring& path) {
    std::unique_ptr<platform::HidHandle> handle = bus.Open(path, platform::OpenMode::kProbe);
    platform::HidAttributes attrs;
    if (!handle || !handle->GetAttributes(&attrs)) return true;
    const Personality who = ClassifyIds(attrs.vendor_id, attrs.product_id);
    if (who == Personality::kRefused) return true;
    FoundController c{path, who, attrs.vendor_id, attrs.product_id, {}};
    if (!bus.Describe(path, &c.details)) c.details = platform::HidInterfaceDetails();
    accepted.push_back(std::move(c));
    return true;
  });

  // A composite controller (a gamepad interface beside the vendor channel,
  // both with the accepted ids) is one controller: its interfaces that are
  // known not to be the channel go, when another interface of it may be.
  // A lone interface stays whatever its sizes: a backend's report sizes
  // must not lose a controller that has nothing else.
  auto sibling_may_be_channel = [&](const FoundController& c) {
    return std::any_of(accepted.begin(), accepted.end(), [&](const FoundController& o) {
      return &o != &c && o.Identity() == c.Identity() && !KnownNotChannel(o.details);
    });
  };
  std::vector<FoundController> found;
  for (const FoundController& c : accepted) {
    if (found.size() >= at_most) break;
    // Not even alone: an interface that declares input reports and no
    // output report cannot take the controller's reports (a system writes
    // only the output reports an interface declares). Such is a composite
    // controller's gamepad interface, alone while the controller is being
    // plugged or restarts, before its channel has come.
    if (KnownWithoutOutput(c.details)) continue;
    if (c.Identity().Known() && KnownNotChannel(c.details) && sibling_may_be_channel(c)) continue;
    if (keep && !keep(c)) continue;
    found.push_back(c);
  }
  return found;
}
