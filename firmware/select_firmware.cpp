// The first step of every update: the user picks a package, we find the
// device's record in it, apply the version rules, ask for confirmation and
// read the record's image. The application-mode start command follows in
// the protocol (protocol/appmode/).
#include "firmware/select_firmware.h"

#include <string>

#include "platform/mapped_file.h"
#include "platform/trace.h"

namespace {

std::uint32_t Low(std::uint32_t word) { return word & 0xFFFF; }
std::uint32_t High(std::uint32_t word) { return word >> 16; }

// Boot loader 0x105 cannot take application firmware older than the first
// release its hardware shipped with, nor a beta of that release.
bool BelowMinimum(std::uint8_t hw_type, std::uint32_t version) {
  std::uint32_t minimum;
  if (hw_type == 0 || hw_type == 1)
    minimum = MIN_VERSION_HW01;
  else if (hw_type == 2)
    minimum = MIN_VERSION_HW2;
  else
    return false;
  return Low(version) < minimum || (Low(version) == minimum && High(version) != 0);
}

}  // namespace

int FirmwareSelection::SelectFirmware(const ControllerInfo& controller) {
  const std::optional<std::wstring> chosen = observer_.AskPackage();
  if (!chosen) {
    state_.SetOutcome(UpdateOutcome::kCancelled, L"no package file was chosen");
    return 0;
  }
  state_.m_firmwarePath = *chosen;

  // The package is mapped: the lookup and the header touch only the record
  // headers, however large the images are.
  platform::MappedFile package;
  const bool opened = package.Open(state_.m_firmwarePath);
  std::int32_t offset = 0;
  if (IsAltLayoutPid(controller.product_id)) {
    TRACE_DLG(L"Get_OffsetForUpdatefile open the [%ls] file\r\n", state_.m_firmwarePath.c_str());
    offset = opened ? FindRecordOffset(package, controller.product_id, state_.m_knownRecordOffset) : -1;
    if (offset < 0) {
      state_.SetOutcome(UpdateOutcome::kRefused,
                        platform::Format(L"the package holds no record for product 0x%x", controller.product_id));
      return 0;
    }
  }
  if (!opened) {
    state_.SetOutcome(UpdateOutcome::kRefused, L"the package file cannot be opened");
    return 0;
  }
  firmware_Header header;
  if (!ReadHeaderAt(package, offset, &header)) {
    state_.SetOutcome(UpdateOutcome::kRefused, L"the package's record header is cut short");
    return 0;
  }
  const std::int64_t package_size = package.Size();
  package.Close();
  state_.m_firmwareHeader = header;
  state_.desVersion = Low(header.version);
  state_.m_flashAddress = header.address;
  state_.m_imageLength = header.length;
  state_.read_pos = 0;
  state_.offset_pos = offset;

  // An empty image or one that runs past the end of the file would make the
  // device wait for data that never comes; refuse it before anything is sent.
  const PackageProblem problem = CheckRecord(package_size, offset, header);
  if (!problem.ok) {
    TRACE_DLG(L"%ls\n", problem.message.c_str());
    state_.SetOutcome(UpdateOutcome::kRefused, problem.message);
    observer_.Tell(UpdateObserver::Notice::kNotRecognized);
    return 0;
  }

  if (m_hid.m_bBootMode.load() == 0 && controller.boot_version == BOOT_VERSION_WITH_MINIMUM &&
      BelowMinimum(controller.hw_type, header.version)) {
    state_.SetOutcome(UpdateOutcome::kRefused,
                      platform::Format(L"version %ls is below the minimum for this controller",
                                       VersionText(header.version).c_str()));
    return 0;
  }

  if (!observer_.AskConfirmation(header.version, state_.cur_devVersion.load())) {
    TRACE_PLAIN(L"MessageBox == IDCANCEL\n");
    state_.SetOutcome(UpdateOutcome::kCancelled, L"the version change was not confirmed");
    return 0;
  }

  if (IsAltLayoutPid(controller.product_id) == 1 && IsAltLayoutPid(header.pid) == 0) {
    observer_.Tell(UpdateObserver::Notice::kNotRecognized);
    state_.SetOutcome(UpdateOutcome::kRefused,
                      platform::Format(L"the record is for product 0x%x, not for this controller", header.pid));
    return 0;
  }

  // The image is read once, now that the user has said yes: the transfer
  // and the read-back stream it from memory. Checked again against the
  // file as it is now, since it may have changed while the question was up.
  if (state_.m_file.is_open()) state_.m_file.close();
  const PackageProblem image = ReadRecordImage(state_.m_firmwarePath, offset, header, &state_.m_image);
  if (!image.ok) {
    TRACE_DLG(L"%ls\n", image.message.c_str());
    state_.SetOutcome(UpdateOutcome::kRefused, image.message);
    return 0;
  }

  m_hid.SetReadTimeout(kReadTimeoutTransferMs);
  state_.desVersion = header.version;
  return 1;
}
