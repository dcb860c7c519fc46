// The terminal program's own texts, in English and Chinese; the language
// follows --lang or the system's, as the dialog's texts do.
#pragma once

#include <string>

namespace cli {

enum class Tx {
  kOkToFlash,          // the prompt
  kAnswerOkByYes,
  kCancelNoTerminal,
  kCancelled,
  kDryRun,
  kVerified,
  kNotVerified,
  kCurrentUnknown,     // "unknown"
  kNoValidFirmware,    // "no valid firmware"
  kDowngrade,
  kSameVersion,
  kPidDiffers,         // %s: record pid, %s: loader pid
  kPidOtherFamily,     // refusal without --force
  kDowngradeNeedsForce,
  kNotAnswering,
  kStopping,
  kStoppedUntouched,
  kStoppedErased,
  kStoppedWritten,     // %s bytes of %s
  kStoppedSent,        // application mode: %s of %s bytes sent
  kResumeSaved,        // %s: byte
  kResumeNotSaved,
  kResuming,           // %s of %s
  kResumeOtherData,    // the resume check failed: erasing and writing all
  kResumeUnreadable,
  kDisconnected,       // failure reason
  kWaiting,
  kController,
  kWhichController,
  kPhaseErasing,
  kPhaseWriting,
  kPhaseVerifying,
  kNoController,
  kNoControllerHint,
  kUpdateFailed,
  kRefused,
  kSeveral,
  kChooseWithDevice,
  kNoControllerAt,     // %s: path
  kCannotRead,         // %s: why
  kNotRegular,
  kIsDirectory,
  kIsThePackage,       // %s: option and file
  kIncomplete,         // %s: option and file
  kAppUpdaterName,
  kBootLoaderName,
  kFirmwareWord,       // before a version: "firmware 1.37"
  kDoesNotAnswer,      // a listed loader that gave no product id
  kLayoutWord,
  kLayoutAlternate,
  kLayoutDefault,
  kImageAt,            // %s: image address, %s: version word address
  kAt,                 // " at " before a path
  // Usage errors.
  kNeedsValue,         // %s: option
  kTakesNoValue,       // %s: option
  kLangValue,          // %s: what was given
  kUnknownOption,      // %s: option
  kVirtualTimeNeedsSimulate,
  kAllExcludesDryRun,
  kAllExcludesDevice,
  kAllGoesWithFlash,
  kQuietExcludesTrace,
  kTakesNoArguments,   // %s: command
  kTakesOnePackage,    // %s: command
  kUnknownCommand,     // %s: command
  kTryHelp,
  kSameOutputFile,
  kCannotWrite,        // %s: file, %s: why
  kOutOfMemory,
  kNoneChosen,
  kNotInList,          // %s: what was typed, %s: highest number
  kPackageSize,        // %s bytes, %s records
  kPackageSizeOne,     // %s bytes, one record
  kInfoColumns,
  kDidNotStop,
  kColumnPath,
  kColumnPersonality,
  kColumnResult,
  kColumnReason,
  kBootLoaderShort,
  kUpdaterShort,
  kResultDone,
  kResultUnconfirmed,
  kResultCancelled,
  kResultRefused,
  kResultFailed,
  kNoLongerAttached,
  kStoppedBySignal,
  kTally,              // %s of %s
  kNoFirmwareTerminal,
  kCannotOpenNode,     // %s: node, %s: ids, %s: why
  kUseBootModeTerminal,
  kNoUsbBackend,
  kUnconfirmedRequired,  // --require-verified and an unconfirmed update
  kRequireVerifiedExcludesNoVerify,
  kResultDryRun,
  kResultStopped,
  kStateFolderRefused,  // %s: why
  kTextCount,
};

bool ChineseTexts();
std::string Text(Tx id);
// Replaces each %s of the text in turn.
std::string Text(Tx id, const std::string& a, const std::string& b = std::string(),
                 const std::string& c = std::string());
// A reason the update core gives (in English, as its trace and the dialog
// keep it), in the language of the texts: each known form with its values
// carried over; an unknown one as it is.
std::string Reason(const std::wstring& english);
std::string Reason(const std::string& english_utf8);

// A system error, in the language of the texts where it is a common one
// (the C library's messages follow the locale, not --lang).
std::string ErrnoText(int error);

// True for an answer that means yes: y, yes, and 是 with the Chinese texts.
bool IsYes(const std::string& answer);

}  // namespace cli
