#include "platform/one_path_bus.h"

#include <utility>

namespace platform {
namespace {

class OnePathBus final : public HidBus {
 public:
  OnePathBus(HidBus& inner, std::wstring path) : inner_(inner), path_(std::move(path)) {}
  void EnumerateInterfaces(const std::function<bool(const std::wstring& path)>& visit) override {
    inner_.EnumerateInterfaces([&](const std::wstring& p) { return p == path_ ? visit(p) : true; });
  }
  std::unique_ptr<HidHandle> Open(const std::wstring& path, OpenMode mode) override {
    return path == path_ ? inner_.Open(path, mode) : nullptr;
  }
  std::unique_ptr<HidHandle> TryOpen(const std::wstring& path, OpenMode mode, OpenStatus* status) override {
    if (path == path_) return inner_.TryOpen(path, mode, status);
    if (status) *status = OpenStatus::kFailed;
    return nullptr;
  }
  // An update without a window to notify registers nothing.
  std::unique_ptr<NotificationRegistration> RegisterNotifications(NotifyTarget* target) override {
    return target ? inner_.RegisterNotifications(target) : nullptr;
  }

 private:
  HidBus& inner_;
  const std::wstring path_;
};

}  // namespace

std::unique_ptr<HidBus> MakeOnePathBus(HidBus& inner, const std::wstring& path) {
  return std::make_unique<OnePathBus>(inner, path);
}

}  // namespace platform
