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
  // A file that cannot be opened is named as such, not as one without the record.
  if (!opened) return problem(RecordChoice::Problem::kCannotOpen, L"the package file cannot be opened");
  if (IsAltLayoutPid(controller.product_id)) {
    choice.offset = FindRecordOffset(package, controller.product_id, known_offset);
    if (choice.offset < 0)
      return problem(RecordChoice::Problem::kNoRecord,
                     platform::Format(L"the package holds no record for product 0x%x", controller.product_id));
  }
  if (package.Vanished()) return problem(RecordChoice::Problem::kCutShort, kPackageCutWhileRead);
  if (!ReadHeaderAt(package, choice.offset, &choice.header))
    return package.Vanished()
               ? problem(RecordChoice::Problem::kCutShort, kPackageCutWhileRead)
               : problem(RecordChoice::Problem::kHeaderCut, L"the package's record header is cut short");
  // An empty image or one that runs past the end of the file would make the
  // device wait for data that never comes; refused before anything is sent.
  const PackageProblem record = CheckRecord(package.Size(), choice.offset, choice.header);
  if (!record.ok) return problem(RecordChoice::Problem::kBadRecord, record.message);
  choice.refusal = JudgeRecord(choice.header, controller, policy);
  return choice;
}

std::optional<SelectedFirmware> FirmwareSelection::SelectFirmware(const ControllerInfo& controller) {
  const std::optional<std::wstring> chosen = observer_.AskPackage();
  if (!chosen) {
    state_.SetOutcome(UpdateOutcome::kCancelled, L"no package file was chosen");
    return std::nullopt;
  }
  SelectedFirmware selected;
  selected.path = *chosen;

  // The package is mapped: the lookup and the header touch only the record
  // headers, however large the images are.
  platform::MappedFile package;
  const bool opened = package.Open(selected.path);
  if (IsAltLayoutPid(controller.product_id))
    TRACE_DLG(L"Get_OffsetForUpdatefile open the [%ls] file\r\n", selected.path.c_str());
  const RecordChoice choice = ChooseRecord(package, opened, controller, state_.Policy(), state_.KnownRecordOffset());
  if (choice.problem == RecordChoice::Problem::kBadRecord || choice.problem == RecordChoice::Problem::kCutShort) {
    TRACE_DLG(L"%ls\n", choice.reason.c_str());
    state_.SetOutcome(UpdateOutcome::kRefused, choice.reason);
    observer_.Tell(UpdateObserver::Notice::kNotRecognized);
    return std::nullopt;
  }
  if (choice.problem != RecordChoice::Problem::kNone) {
    state_.SetOutcome(UpdateOutcome::kRefused, choice.reason);
    return std::nullopt;
  }
  selected.offset = choice.offset;
  selected.header = choice.header;

  const std::optional<RecordRefusal>& refusal = choice.refusal;
  if (refusal && refusal->stage == RuleStage::kBeforeQuestion) {
    state_.SetOutcome(UpdateOutcome::kRefused, refusal->reason);
    return std::nullopt;
  }

  // The image is read now, from the file whose header the question names,
  // so that the record confirmed is the record written: the transfer, the
  // read-back and the resume check take it from memory, and the mapping is
  // not touched again.
  const PackageProblem image = ReadRecordImage(package, selected.offset, selected.header, &selected.image);
  package.Close();
  if (!image.ok) {
    TRACE_DLG(L"%ls\n", image.message.c_str());
    state_.SetOutcome(UpdateOutcome::kRefused, image.message);
    observer_.Tell(UpdateObserver::Notice::kNotRecognized);
    return std::nullopt;
  }

  observer_.OnRecordChosen(selected.header, refusal && refusal->stage == RuleStage::kAtQuestion
                                                ? refusal
                                                : std::optional<RecordRefusal>());
  if (!observer_.AskConfirmation(selected.header.version, state_.DeviceVersion())) {
    TRACE_PLAIN(L"MessageBox == IDCANCEL\n");
    state_.SetOutcome(UpdateOutcome::kCancelled, L"the version change was not confirmed");
    return std::nullopt;
  }

  if (refusal && refusal->stage == RuleStage::kAfterQuestion) {
    if (refusal->not_recognized) observer_.Tell(UpdateObserver::Notice::kNotRecognized);
    state_.SetOutcome(UpdateOutcome::kRefused, refusal->reason);
    return std::nullopt;
  }

  // The question may have been up a long time: a package replaced, cut
  // short or removed meanwhile (a download or a build writing it again) no
  // longer holds what the user confirmed, and nothing is written.
  const PackageProblem still = RecordStillHolds(selected.path, selected.offset, selected.header, selected.image);
  if (!still.ok) {
    TRACE_DLG(L"%ls\n", still.message.c_str());
    state_.SetOutcome(UpdateOutcome::kRefused, still.message);
    return std::nullopt;
  }
  return selected;
}
