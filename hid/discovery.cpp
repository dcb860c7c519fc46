#include "hid/discovery.h"

#include <memory>

std::vector<FoundController> FindControllers(platform::HidBus& bus, std::size_t at_most) {
  std::vector<FoundController> found;
  if (at_most == 0) return found;
  bus.EnumerateInterfaces([&](const std::wstring& path) {
    std::unique_ptr<platform::HidHandle> handle = bus.Open(path, platform::OpenMode::kProbe);
    platform::HidAttributes attrs;
    if (!handle || !handle->GetAttributes(&attrs)) return true;
    const Personality who = ClassifyIds(attrs.vendor_id, attrs.product_id);
    if (who != Personality::kRefused) found.push_back({path, who, attrs.vendor_id, attrs.product_id});
    return found.size() < at_most;
  });
  return found;
}
