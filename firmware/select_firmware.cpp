// The first step of every update: the user picks a package, we find the
// device's record in it, apply the version rules, ask for confirmation and
// read the record's image. The application-mode start command follows in
// the protocol (protocol/appmode/).
#include "firmware/select_firmware.h"

#include <string>

#include "platform/mapped_file.h"
#include "platform/trace.h"

RecordChoice ChooseRecord(const platform::MappedFile& package, bool opened, const ControllerInfo& controller,
                          const UpdatePolicy& policy, std::int64_t known_offset) {
  RecordChoice choice;
  auto problem = [&](RecordChoice::Problem p, std::wstring why) {
    choice.problem = p;
    choice.reason = std::move(why);
    return choice;
  };
  if (IsAltLayoutPid(controller.product_id)) {
    choice.offset = opened ? FindRecordOffset(package, controller.product_id, known_offset) : -1;
    if (choice.offset < 0)
      return problem(RecordChoice::Problem::kNoRecord,
                     platform::Format(L"the package holds no record for product 0x%x", controller.product_id));
  }
  if (!opened) return problem(RecordChoice::Problem::kCannotOpen, L"the package file cannot be opened");
  if (!ReadHeaderAt(package, choice.offset, &choice.header))
    return problem(RecordChoice::Problem::kHeaderCut, L"the package's record header is cut short");
  // An empty image or one that runs past the end of the file would make the
  // device wait for data that never comes; refused before anything is sent.
  const PackageProblem record = CheckRecord(package.Size(), choice.offset, choice.header);
  if (!record.ok) return problem(RecordChoice::Problem::kBadRecord, record.message);
  choice.refusal = JudgeRecord(choice.header, controller, policy);
  return choice;
}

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
  if (IsAltLayoutPid(controller.product_id))
    TRACE_DLG(L"Get_OffsetForUpdatefile open the [%ls] file\r\n", state_.m_firmwarePath.c_str());
  const RecordChoice choice = ChooseRecord(package, opened, controller, state_.m_policy, state_.m_knownRecordOffset);
  package.Close();
  const firmware_Header& header = choice.header;
  const std::int32_t offset = choice.offset;
  if (choice.problem == RecordChoice::Problem::kNone || choice.problem == RecordChoice::Problem::kBadRecord) {
    state_.m_firmwareHeader = header;
    state_.desVersion = header.version & 0xFFFF;
    state_.m_flashAddress = header.address;
    state_.m_imageLength = header.length;
    state_.read_pos = 0;
    state_.offset_pos = offset;
  }
  if (choice.problem == RecordChoice::Problem::kBadRecord) {
    TRACE_DLG(L"%ls\n", choice.reason.c_str());
    state_.SetOutcome(UpdateOutcome::kRefused, choice.reason);
    observer_.Tell(UpdateObserver::Notice::kNotRecognized);
    return 0;
  }
  if (choice.problem != RecordChoice::Problem::kNone) {
    state_.SetOutcome(UpdateOutcome::kRefused, choice.reason);
    return 0;
  }

  const std::optional<RecordRefusal>& refusal = choice.refusal;
  if (refusal && refusal->stage == RuleStage::kBeforeQuestion) {
    state_.SetOutcome(UpdateOutcome::kRefused, refusal->reason);
    return 0;
  }

  if (!observer_.AskConfirmation(header.version, state_.cur_devVersion.load())) {
    TRACE_PLAIN(L"MessageBox == IDCANCEL\n");
    state_.SetOutcome(UpdateOutcome::kCancelled, L"the version change was not confirmed");
    return 0;
  }

  if (refusal && refusal->stage == RuleStage::kAfterQuestion) {
    if (refusal->not_recognized) observer_.Tell(UpdateObserver::Notice::kNotRecognized);
    state_.SetOutcome(UpdateOutcome::kRefused, refusal->reason);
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
