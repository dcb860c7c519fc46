/*
 * Turns a recording into simulated controllers and, when the run ends, judges whether the program
 * did what was recorded. PlugReplay loads the file, plugs one ReplayDevice per recorded interface
 * into the backend's simulated bus and keeps each device in backend->replays. WatchReplays has to
 * come after it, since it looks at that list once to decide whether to set a hook on the shared
 * Output. The hook reads each device's progress, reports it as text and as a JSON line, and may
 * change the exit code.
 */
#include "cli/replay.h"

#include <cctype>

#include "cli/cli_texts.h"
#include "cli/options.h"
#include "cli/output.h"
#include "emulator/emulated_bus.h"
#include "emulator/recording_file.h"
#include "emulator/replay_device.h"
#include "platform/utf.h"

namespace cli {

namespace {

// Puts %XX back as the byte it stands for: in "a%20b" the digits 20 are read as hex and give a
// space, and i then skips them. Both digits are checked beforehand because std::stoi throws on
// text that is no number; a % without two hex digits after it is copied as it stands.
std::string Unescaped(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::string Say(const char* en, const char* zh) { return ChineseTexts() ? zh : en; }

// The search for the second %s starts behind the text put in for the first, so a %s inside `a` (a
// file name, say) is left alone. With a single %s in the text, `b` goes unused.
std::string Fill(std::string text, const std::string& a, const std::string& b = std::string()) {
  std::size_t at = text.find("%s");
  if (at != std::string::npos) {
    text.replace(at, 2, a);
    at = text.find("%s", at + a.size());
    if (at != std::string::npos) text.replace(at, 2, b);
  }
  return text;
}

}  // namespace

bool IsReplay(const std::string& text) { return text.rfind("replay:", 0) == 0; }

bool PlugReplay(const std::string& text, Backend* backend, std::string* error) {
  // 7 is the length of "replay:", so the text must have passed IsReplay before it gets here.
  const std::string file = text.substr(7);
  if (file.empty()) {
    *error = Say("replay: needs the recording's file (replay:FILE)", "replay: 需要记录文件（replay:FILE）");
    return false;
  }
  sim::Recording recording;
  if (!sim::LoadRecording(file, &recording, error)) return false;
  for (const sim::RecordedInterface& in : recording.interfaces) {
    if (!in.ids_known) {
      *error = file + ": interface #" + std::to_string(in.number) + " has no ids to show";
      return false;
    }
    auto device = std::make_shared<sim::ReplayDevice>(in);
    const std::wstring path = backend->sim_bus->Plug(device, in.vendor_id, in.product_id,
                                                     platform::FromUtf8(Unescaped(in.path)));
    if (path.empty()) backend->sim_bus->Plug(device, in.vendor_id, in.product_id);  // the path is taken: a new one
    // Both lists share the one device that was plugged in, so the progress read at the end is that
    // of the device the program talked to.
    backend->devices.push_back(device);
    backend->replays.push_back({file, recording.program, in.number, device});
  }
  return true;
}

void WatchReplays(Backend& backend) {
  if (backend.replays.empty()) return;
  // The hook holds a reference to `backend`, so it must be gone before the backend is; Dispatch
  // sets before_outcome to nullptr for that.
  Out().before_outcome = [&backend](int* code) {
    Output& out = Out();
    for (const Backend::Replay& r : backend.replays) {
      const sim::ReplayProgress p = r.device->Progress();
      JsonLine j("replay");
      j.Add("file", r.file).Add("interface", std::int64_t{r.interface}).Add("recorded_by", r.program);
      j.Add("matched", std::int64_t{p.matched}).Add("recorded", std::int64_t{p.recorded});
      std::string where = r.file + " #" + std::to_string(r.interface);
      if (p.departure) {
        const sim::Departure& d = *p.departure;
        out.Error(Say("replay ", "回放 ") + where + ": " + sim::DescribeDeparture(d));
        j.Add("result", "departed").Add("report", std::int64_t{d.report});
        if (!d.past_end) j.Add("line", std::int64_t{d.line}).Add("first_difference", std::int64_t{d.first_difference});
        // Only a clean exit is turned into a failure; a command that failed by itself keeps its
        // own code.
        if (*code == kExitDone) *code = kExitFailed;
      } else if (p.matched < p.recorded) {
        // The Chinese sentence names the total first, so the numbers trade places: with 3 of 10
        // reports sent, the English text takes 3 then 10, the Chinese 10 then 3.
        out.Error(Say("replay ", "回放 ") + where + ": " +
                  Fill(Say("the program sent %s of the %s output reports recorded, and stopped there",
                           "记录中有 %s 个输出报告，程序只发送了其中 %s 个就停止了"),
                       ChineseTexts() ? std::to_string(p.recorded) : std::to_string(p.matched),
                       ChineseTexts() ? std::to_string(p.matched) : std::to_string(p.recorded)));
        j.Add("result", "stopped-short");
        if (*code == kExitDone) *code = kExitFailed;
      } else {
        out.Line(Say("replay ", "回放 ") + where + ": " +
                 Fill(Say("the program sent all %s output reports recorded, as recorded",
                          "程序按记录发送了全部 %s 个输出报告"),
                      std::to_string(p.recorded)));
        j.Add("result", "complete");
      }
      out.json.Emit(j);
    }
  };
}

}  // namespace cli
