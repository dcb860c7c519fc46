/*
 * Puts a plain-value face on UpdateSession: setters collect the wishes in one request, Run hands
 * that request over whole, and the result it returns is kept for the getters. Until Run or
 * RefuseHeld has stored a result, those getters give the defaults of an empty one.
 */
#include "cli/flash_session.h"

#include "cli/terminal_observer.h"
#include "protocol/update_session.h"

namespace cli {

namespace {
ControllerFacts FactsOf(const UpdateSession& s, bool present) {
  ControllerFacts f;
  f.present = present;
  // Version stays VERSION_UNKNOWN and boot false here, so Answered() is false for an absent
  // controller.
  if (!present) return f;
  const ControllerInfo info = s.Controller();
  f.boot = info.boot_loader;
  f.version = info.version;
  f.path = s.m_hid.DevicePath();
  f.busy = s.m_hid.ControllerBusy();
  // An updater keeps boot_pid 0, which means silence only when boot is true.
  if (f.boot) {
    f.boot_pid = info.product_id;
    f.image_base = info.image_base;
    f.version_address = info.version_address;
  }
  return f;
}
}  // namespace

ControllerFacts ExamineQuietly(platform::HidBus& bus, platform::Clock& clock) {
  SilentObserver quiet;
  UpdateSession session(bus, clock, quiet);
  const bool present = session.Examine();
  return FactsOf(session, present);
}

ControllerUpdate::ControllerUpdate(platform::HidBus& bus, platform::Clock& clock, UpdateObserver& observer)
    : session_(std::make_unique<UpdateSession>(bus, clock, observer)) {}

// Defined here because unique_ptr needs the complete UpdateSession to delete it; the header only
// declares the class.
ControllerUpdate::~ControllerUpdate() = default;

void ControllerUpdate::Configure(const UpdatePolicy& policy) { request_.policy = policy; }
void ControllerUpdate::KeepAwakeWith(platform::Awake* awake) { session_->SetAwake(awake); }

// Examine runs as an argument, so it has finished before FactsOf reads the session.
ControllerFacts ControllerUpdate::Examine() { return FactsOf(*session_, session_->Examine()); }

void ControllerUpdate::UseRecordAt(std::int64_t offset) { request_.known_record_offset = offset; }
void ControllerUpdate::ResumeFrom(std::uint32_t bytes) { request_.resume_from = bytes; }
bool ControllerUpdate::Resuming() const { return request_.resume_from != 0; }
UpdateOutcome ControllerUpdate::Run() {
  result_ = session_->Run(request_);
  return result_.outcome;
}

// The outcome goes into result_ as Run's does, so End() reports both alike.
UpdateOutcome ControllerUpdate::RefuseHeld() {
  result_ = session_->AbandonBegun(L"the controller is in use by another program");
  return result_.outcome;
}

void ControllerUpdate::RequestStop() { session_->RequestStop(); }
bool ControllerUpdate::StopRequested() const { return session_->StopRequested(); }
bool ControllerUpdate::Running() const { return session_->UpdateRunning(); }

// With 4096 bytes sent and 3072 confirmed, a boot loader counts as holding 3072, and a resume
// point saved from it starts there.
std::uint32_t ControllerUpdate::BytesHeld(bool boot) const {
  return boot ? result_.confirmed_bytes : result_.sent_bytes;
}
std::uint32_t ControllerUpdate::ImageLength() const { return result_.image_length; }
const std::vector<std::uint8_t>& ControllerUpdate::Image() const { return session_->Personality().Transfer().Image(); }

UpdateEnd ControllerUpdate::End() const {
  UpdateEnd end;
  end.outcome = result_.outcome;
  end.verify = result_.verify;
  end.failure = result_.failure;
  end.disconnected = result_.cause == FailureCause::kDisconnected;
  return end;
}

}  // namespace cli
