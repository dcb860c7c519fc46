#include "platform/linux/logind_awake.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/trace.h"
#include "platform/utf.h"

namespace platform::linux_hid {
namespace {

class InhibitorHold final : public AwakeHold {
 public:
  InhibitorHold(int fd, const char* what) : fd_(fd), what_(what) {}
  ~InhibitorHold() override {
    // Closing logind's descriptor is what ends the lock.
    ::close(fd_);
    TRACE_PLAIN(L"logind inhibitor released: %s\n", what_);
  }
  InhibitorHold(const InhibitorHold&) = delete;
  InhibitorHold& operator=(const InhibitorHold&) = delete;

 private:
  const int fd_;
  const char* const what_;
};

struct BusDeleter {
  void operator()(sd_bus* bus) const { sd_bus_flush_close_unref(bus); }
};
using BusPtr = std::unique_ptr<sd_bus, BusDeleter>;

// One Inhibit call; the descriptor (ours, close-on-exec), or -1 with `error`
// set to what went wrong.
int Inhibit(sd_bus* bus, const char* what, const std::string& why, std::string* error_name,
            std::string* error) {
  sd_bus_message* call = nullptr;
  sd_bus_message* reply = nullptr;
  sd_bus_error bus_error = SD_BUS_ERROR_NULL;
  int fd = -1;
  int r = sd_bus_message_new_method_call(bus, &call, "org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "Inhibit");
  if (r >= 0) r = sd_bus_message_append(call, "ssss", what, kInhibitWho, why.c_str(), kInhibitMode);
  if (r >= 0) r = sd_bus_call(bus, call, kInhibitCallTimeoutUs, &bus_error, &reply);
  if (r >= 0) {
    int received = -1;
    r = sd_bus_message_read(reply, "h", &received);
    // The descriptor belongs to the message: a copy of our own outlives it.
    if (r >= 0) fd = ::fcntl(received, F_DUPFD_CLOEXEC, 3);
    if (r >= 0 && fd < 0) r = -errno;
  }
  if (fd < 0) {
    *error_name = bus_error.name ? bus_error.name : "";
    *error = bus_error.message ? bus_error.message : std::strerror(r < 0 ? -r : EIO);
  }
  sd_bus_error_free(&bus_error);
  sd_bus_message_unref(reply);
  sd_bus_message_unref(call);
  return fd;
}

bool LogindAbsent(const std::string& error_name) {
  return error_name == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         error_name == "org.freedesktop.DBus.Error.NameHasNoOwner";
}

class LogindAwake final : public Awake {
 public:
  std::unique_ptr<AwakeHold> Hold(const std::wstring& why) override {
    sd_bus* raw = nullptr;
    // A connection of its own for the call: nothing of it is shared with
    // another thread, and it is closed once the descriptor is ours.
    const int r = sd_bus_open_system(&raw);
    BusPtr bus(raw);
    if (r < 0) {
      TRACE_PLAIN(L"no system bus, so nothing keeps the computer awake during the flash: %s\n",
                  std::strerror(-r));
      return nullptr;
    }
    const std::string reason = ToUtf8(why);
    std::string error_name;
    std::string error;
    for (const char* what : {kInhibitWhat, kInhibitWhatWithoutLid}) {
      const int fd = Inhibit(bus.get(), what, reason, &error_name, &error);
      if (fd >= 0) {
        TRACE_PLAIN(L"logind inhibitor taken: %s, %s\n", what, kInhibitMode);
        return std::make_unique<InhibitorHold>(fd, what);
      }
      if (LogindAbsent(error_name) || error_name.empty()) break;
      // Refused (the lid switch's lock may need a right the user lacks):
      // the others are still worth having.
      TRACE_PLAIN(L"logind refused the inhibitor %s: %s %s\n", what, error_name.c_str(), error.c_str());
    }
    if (LogindAbsent(error_name))
      TRACE_PLAIN(L"logind is absent, so nothing keeps the computer awake during the flash\n");
    else
      TRACE_PLAIN(L"no logind inhibitor, so nothing keeps the computer awake during the flash: %s %s\n",
                  error_name.c_str(), error.c_str());
    return nullptr;
  }
};

}  // namespace

std::unique_ptr<Awake> MakeLogindAwake() { return std::make_unique<LogindAwake>(); }

}  // namespace platform::linux_hid
