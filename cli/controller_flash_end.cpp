// How one controller's flash ended, or what a stop left on it: the texts,
// the JSON events, the exit code and the resume point.
#include <string>
#include <utility>

#include "app/texts.h"
#include "cli/controller_flash.h"
#include "platform/utf.h"

namespace cli {

// The observer is closed before the screen is touched, and the bar's line is finished so that the
// next text starts on a line of its own. The stopping notice appears only while the update is
// still running.
void ControllerFlash::BeginStop() {
  observer_.Close();
  screen_.FinishLine();
  if (update_.Running()) Line(Text(Tx::kStopping));
}

// done_ is loaded first because the other members belong to the worker until it has ended. With no
// controller or a silent boot loader the update was never run, so its outcome is not asked for. An
// unconfirmed update counts as finished, since its image went out whole.
bool ControllerFlash::FinishedAnyway() const {
  if (!done_.load() || no_controller_ || silent_) return false;
  const UpdateOutcome outcome = update_.End().outcome;
  return outcome == UpdateOutcome::kSucceeded || outcome == UpdateOutcome::kUnconfirmed;
}

// Sorts the stop into one state: unknown while the worker has not ended, untouched before a yes,
// then erased, written or sent. The exit code comes from the signal in each case.
FlashEnd ControllerFlash::StopReport(int signal) {
  FlashEnd end;
  end.code = StopSignals::ExitCodeFor(signal);
  end.result = "stopped";
  // What the worker found and the transfer's counters are read once it
  // has ended.
  const bool ended = done_.load();
  const bool boot = ended && facts_.boot;
  // Zero here also stands for a worker that has not ended, so the tests below check ended as well
  // before trusting it.
  const std::uint32_t held = !ended ? 0 : update_.BytesHeld(boot);
  const std::uint32_t total = ended ? update_.ImageLength() : 0;
  JsonLine s = Event("stopped");
  s.Add("signal", signal == 15 ? "SIGTERM" : "SIGINT");
  if (!ended) {
    end.message = Text(Tx::kDidNotStop);
    Error(end.message);
    s.Add("state", "unknown");
  } else if (!confirmed_.load()) {
    end.message = Text(Tx::kStoppedUntouched);
    s.Add("state", "untouched");
  } else if (boot && held == 0) {
    end.message = Text(Tx::kStoppedErased);
    s.Add("state", "erased");
  } else {
    // With 4096 of 65536 bytes held, a boot loader reports "written" and can get a resume point;
    // application mode reports "sent" and gets none.
    end.message = boot ? Text(Tx::kStoppedWritten, std::to_string(held), std::to_string(total))
                       : Text(Tx::kStoppedSent, std::to_string(held), std::to_string(total));
    s.Add("state", boot ? "written" : "sent").Add("bytes", static_cast<std::int64_t>(held));
  }
  Line(end.message);
  // Must come before the next test, which compares held with the key's length, and before the key
  // is saved.
  if (confirmed_.load() && boot && key_ && ended) KeyToImage(&*key_, update_.Image());
  // Both bounds are strict: for a length of 1000, only 1 to 999 bytes leave something to resume.
  if (confirmed_.load() && boot && key_ && held != 0 && held < key_->length && ended) {
    key_->confirmed = held;
    std::string why;
    if (plan_.store.Save(*key_, &why)) {
      Line(Text(Tx::kResumeSaved, std::to_string(held)));
      s.Add("resume_from", static_cast<std::int64_t>(held));
    } else {
      // A failed save is only told: the exit code stays, and the event carries no resume_from.
      Error(Text(Tx::kResumeNotSaved, Reason(why)));
    }
  }
  Out().json.Emit(s);
  return end;
}

FlashEnd ControllerFlash::EndReport() {
  screen_.FinishLine();
  FlashEnd end;
  if (no_controller_) {
    end.code = kExitNoController;
    end.result = "no-controller";
    end.message = "no controller found";
    if (plan_.several)
      Error(Text(Tx::kNoLongerAttached));
    else
      PrintNoControllerHint(!plan_.o.simulate.empty());
    return end;
  }
  if (silent_) {
    // Code and result keep FlashEnd's defaults, a failure.
    end.message = Text(Tx::kNotAnswering);
    Error(end.message);
    return end;
  }
  const UpdateEnd e = update_.End();
  // Only a boot loader's flash gets a key, hence the fixed true below. A cancelled or refused
  // update neither clears nor saves, so an earlier resume point survives it.
  if (key_) {
    const std::uint32_t held = update_.BytesHeld(true);
    if (e.outcome == UpdateOutcome::kSucceeded || e.outcome == UpdateOutcome::kUnconfirmed) {
      plan_.store.Clear(*key_);  // every chunk was taken: nothing to resume
    } else if (e.outcome == UpdateOutcome::kFailed && held != 0 && held < update_.Image().size()) {
      KeyToImage(&*key_, update_.Image());
      key_->confirmed = held;
      std::string why;
      if (plan_.store.Save(*key_, &why))
        screen_.PrintLine(Text(Tx::kResumeSaved, std::to_string(held)));
      else
        Error(Text(Tx::kResumeNotSaved, Reason(why)));
    }
  }
  if (e.verify != VerifyResult::kNotRun)
    Out().json.Emit(Event("verify").Add("result", e.verify == VerifyResult::kVerified      ? "verified"
                                                  : e.verify == VerifyResult::kNotVerified ? "unconfirmed"
                                                                                           : "mismatch"));
  switch (e.outcome) {
    case UpdateOutcome::kSucceeded:
      end.code = kExitDone;
      end.result = "done";
      // Success without a verified result is reported as "off".
      end.verify = e.verify == VerifyResult::kVerified ? "verified" : "off";
      if (e.verify == VerifyResult::kVerified) screen_.PrintLine(Text(Tx::kVerified));
      break;
    case UpdateOutcome::kUnconfirmed:
      // Sent whole, not confirmed: the sentence was shown with the
      // notice. Not a failure, unless the caller needs the confirmation.
      end.result = "unconfirmed";
      end.verify = "unconfirmed";
      end.message = platform::ToUtf8(LookupText(kTextUnconfirmed));
      // The dialog's text breaks its line for a box: one line here.
      {
        // Each CR LF pair becomes one space, the extra step skipping the LF: "a\r\nb" gives "a b".
        // At the last character compare sees a shorter piece, which cannot match.
        std::string one_line;
        for (std::size_t i = 0; i < end.message.size(); ++i) {
          if (end.message.compare(i, 2, "\r\n") == 0) {
            one_line += ' ';
            ++i;
          } else {
            one_line += end.message[i];
          }
        }
        end.message = std::move(one_line);
      }
      // The result stays "unconfirmed" either way; only the exit code and the error line depend on
      // the option.
      if (plan_.o.require_verified) {
        end.code = kExitFailed;
        Error(Text(Tx::kUpdateFailed) + ": " + Text(Tx::kUnconfirmedRequired));
      } else {
        end.code = kExitDone;
      }
      break;
    case UpdateOutcome::kCancelled:
      // OnConfirm answers false for a dry run and for a refusal alike, so both arrive as
      // cancelled. These two members tell them apart from a user's no.
      if (dry_run_stopped_) {
        end.code = kExitDone;
        end.result = "dry-run";
      } else if (!refused_.empty()) {
        end.code = kExitRefused;
        end.result = "refused";
        end.message = refused_;
        Error(Text(Tx::kRefused) + ": " + refused_);
      } else {
        end.code = kExitCancelled;
        end.result = "cancelled";
        end.message = Text(Tx::kCancelled);
        screen_.PrintLine(end.message);
      }
      break;
    case UpdateOutcome::kRefused:
      end.code = kExitRefused;
      end.result = "refused";
      end.message =
          Reason(e.failure.empty() ? std::wstring(L"the package does not fit the controller") : e.failure);
      Error(Text(Tx::kRefused) + ": " + end.message);
      break;
    default:
      // A disconnection takes precedence over the failure text. Code and result stay at their
      // failed defaults throughout this case.
      if (e.disconnected) {
        end.message = Text(Tx::kUpdateFailed) + ": " + Text(Tx::kDisconnected);
        Error(end.message);
        break;
      }
      end.message = e.failure.empty() ? Text(Tx::kUpdateFailed)
                                      : Text(Tx::kUpdateFailed) + ": " + Reason(e.failure);
      Error(end.message);
      break;
  }
  return end;
}

}  // namespace cli
