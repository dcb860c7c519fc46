#include "cli/flash_session.h"

#include "cli/terminal_observer.h"
#include "protocol/update_session.h"

namespace cli {

namespace {
ControllerFacts FactsOf(const UpdateSession& s, bool present) {
  ControllerFacts f;
  f.present = present;
  if (!present) return f;
  const ControllerInfo info = s.Controller();
  f.boot = info.boot_loader;
  f.version = info.version;
  f.path = s.m_hid.DevicePath();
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

ControllerUpdate::~ControllerUpdate() = default;

void ControllerUpdate::Configure(const UpdatePolicy& policy) { session_->m_policy = policy; }

ControllerFacts ControllerUpdate::Examine() { return FactsOf(*session_, session_->Examine()); }

void ControllerUpdate::UseRecordAt(std::int64_t offset) { session_->m_knownRecordOffset = offset; }
void ControllerUpdate::ResumeFrom(std::uint32_t bytes) { session_->m_resumeFrom = bytes; }
bool ControllerUpdate::Resuming() const { return session_->m_resumeFrom != 0; }
UpdateOutcome ControllerUpdate::Run() { return session_->Run(); }

void ControllerUpdate::RequestStop() { session_->RequestStop(); }
bool ControllerUpdate::StopRequested() const { return session_->StopRequested(); }
bool ControllerUpdate::Running() const { return session_->UpdateRunning(); }

std::uint32_t ControllerUpdate::BytesHeld(bool boot) const {
  return boot ? session_->m_confirmedBytes.load() : session_->read_pos;
}
std::uint32_t ControllerUpdate::ImageLength() const { return session_->m_imageLength; }

UpdateEnd ControllerUpdate::End() const {
  UpdateEnd end;
  end.outcome = session_->LastOutcome();
  end.verify = session_->LastVerify();
  end.failure = session_->LastFailure();
  end.disconnected = session_->LastFailureCause() == FailureCause::kDisconnected;
  return end;
}

}  // namespace cli
