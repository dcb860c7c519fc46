#include "platform/one_path_bus.h"

#include <utility>

namespace platform {
namespace {

class OnePathBus final : public HidBus {
 public:
  OnePathBus(HidBus& inner, std::wstring path) : inner_(inner), path_(std::move(path)) {
    HidInterfaceDetails details;
    if (inner_.Describe(path_, &details)) {
      port_ = details.port;
      serial_ = details.serial;
    }
    // Without a port the serial alone stands for the controller, but only
    // while no other interface without a port shows it: two controllers
    // of one serial would otherwise be one, and the other might be flashed.
    if (port_.empty() && !serial_.empty()) {
      inner_.EnumerateInterfaces([&](const std::wstring& p) {
        HidInterfaceDetails other;
        if (p != path_ && inner_.Describe(p, &other) && other.port.empty() && other.serial == serial_)
          serial_.clear();
        return !serial_.empty();
      });
    }
  }
  void EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) override {
    inner_.EnumerateInterfaces([&](const std::wstring& p) { return Shows(p) ? visit(p) : true; });
  }
  std::unique_ptr<HidHandle> Open(const std::wstring& path, OpenMode mode) override {
    return Shows(path) ? inner_.Open(path, mode) : nullptr;
  }
  std::unique_ptr<HidHandle> TryOpen(const std::wstring& path, OpenMode mode, OpenStatus* status) override {
    if (Shows(path)) return inner_.TryOpen(path, mode, status);
    if (status) *status = OpenStatus::kFailed;
    return nullptr;
  }
  bool Describe(const std::wstring& path, HidInterfaceDetails* out) override {
    return Shows(path) && inner_.Describe(path, out);
  }
  std::unique_ptr<ControllerHold> HoldController(const std::wstring& path, OpenStatus* status) override {
    if (Shows(path)) return inner_.HoldController(path, status);
    if (status) *status = OpenStatus::kFailed;
    return nullptr;
  }
  // An update without a window to notify registers nothing.
  std::unique_ptr<NotificationRegistration> RegisterNotifications(NotifyTarget* target) override {
    return target ? inner_.RegisterNotifications(target) : nullptr;
  }

 private:
  // By identity alone where it is known: the path may be another
  // controller's by now (the system gives a freed node to the next one).
  bool Shows(const std::wstring& path) {
    if (port_.empty() && serial_.empty()) return path == path_;
    HidInterfaceDetails details;
    // A node the system cannot describe right now is judged by its path.
    if (!inner_.Describe(path, &details)) return path == path_;
    return details.port == port_ && details.serial == serial_;
  }

  HidBus& inner_;
  const std::wstring path_;
  std::wstring port_;
  std::wstring serial_;
};

}  // namespace

std::unique_ptr<HidBus> MakeOnePathBus(HidBus& inner, const std::wstring& path) {
  return std::make_unique<OnePathBus>(inner, path);
}

}  // namespace platform
