// The --simulate text: what each desc builds, and what each mistake says.
#include <gtest/gtest.h>

#include <string>

#include "emulator/emulated_bus.h"
#include "emulator/simulate_options.h"
#include "emulator/virtual_clock.h"

namespace {

using sim::SimulateOptions;

SimulateOptions Parse(const std::string& text) {
  SimulateOptions desc;
  std::string error;
  // EXPECT is used because ASSERT needs a function that returns void. After a failed parse the
  // test goes on with the desc as it stands, and the parser's own error is printed.
  EXPECT_TRUE(sim::ParseSimulateOptions(text, &desc, &error)) << text << ": " << error;
  return desc;
}

TEST(SimulateOptions, VersionTexts) {
  struct Case {
    const char* text;
    std::uint32_t word;
  };
  // The low 16 bits hold the version times 100 and the high 16 bits the beta number: 1.40b2 is
  // 140, or 0x8C, plus 2 << 16, which gives 0x2008C. A single digit after the point means tenths,
  // so 1.4 is 140, and a bare 2 is 200.
  const Case good[] = {
      {"1.37", 137},          {"1.4", 140},           {"2", 200},
      {"1.40b2", 0x2008C},    {"1.40beta2", 0x2008C}, {"1.40 beta2", 0x2008C},
      {"1.40B2", 0x2008C},    {"0.05", 5},            {"655.35beta65535", 0xFFFFFFFF},
  };
  for (const Case& c : good) {
    std::uint32_t word = 0;
    EXPECT_TRUE(sim::ParseVersionText(c.text, &word)) << c.text;
    EXPECT_EQ(word, c.word) << c.text;
  }
  // Each half must fit in 16 bits, so 655.36 (65536) and beta 65536 are refused. A point needs one
  // or two digits after it, b or beta needs a number, and no stray text may come before or after.
  for (const char* bad : {"", "1.", ".37", "1.375", "1.37x", "1.40b", "1.40beta", "655.36", "1.40b65536",
                          "-1.37", "1.37b2x", "v1.37"}) {
    // The 7 is a marker: a refused text must leave the caller's word untouched.
    std::uint32_t word = 7;
    EXPECT_FALSE(sim::ParseVersionText(bad, &word)) << bad;
    EXPECT_EQ(word, 7u) << bad;
  }
}

TEST(SimulateOptions, AppSpecsSetTheUpdater) {
  // A bare kind takes the defaults. No vendor id is filled in at this stage; the factory puts in
  // the one it is given when the field is empty.
  const SimulateOptions plain = Parse("app");
  EXPECT_EQ(plain.kind, SimulateOptions::Kind::kApp);
  EXPECT_EQ(plain.app.firmware_version, 137u);
  EXPECT_EQ(plain.app.firmware_type, 1);
  EXPECT_FALSE(plain.vendor_id.has_value());

  const SimulateOptions full = Parse("app:version=1.40b2,fw=200,hw=2,boot=0x105,vid=0x0483");
  EXPECT_EQ(full.app.firmware_version, 0x2008Cu);
  EXPECT_EQ(full.app.firmware_type, 200);
  EXPECT_EQ(full.app.hardware_type, 2);
  EXPECT_EQ(full.app.boot_version, 0x105);
  EXPECT_EQ(full.vendor_id, 0x0483);

  // none is the all-ones word. A 0x text is taken as the word itself, with no splitting into
  // version and beta. Letter case and the spaces around names and values do not matter.
  EXPECT_EQ(Parse("app:version=none").app.firmware_version, 0xFFFFFFFFu);
  EXPECT_EQ(Parse("app:version=0x0001008C").app.firmware_version, 0x1008Cu);
  EXPECT_EQ(Parse(" APP : Version = 1.37 ").app.firmware_version, 137u);

  // What an updater does about the erase and the version after the end.
  const SimulateOptions timing = Parse("app:erase_ms=8000,old_version_after_end=1500");
  // The one key erase_ms fills app.erase_ms here and app.envelope.erase_ms in EnvelopeKnobs.
  // old_version_after_end and old_version, by contrast, are separate keys with fields of their
  // own.
  EXPECT_EQ(timing.app.erase_ms, 8000u);
  EXPECT_EQ(timing.app.old_version_after_end_ms, 1500u);
  EXPECT_FALSE(timing.app.old_version_until_replug);
  // Given without a value, the key means until the controller is plugged in again; with a value it
  // is a time in milliseconds.
  EXPECT_TRUE(Parse("app:old_version_after_end").app.old_version_until_replug);
  EXPECT_TRUE(Parse("app:no_version_after_end").app.no_version_after_end);
}

TEST(SimulateOptions, BootSpecsSetTheLoader) {
  const SimulateOptions plain = Parse("boot");
  EXPECT_EQ(plain.kind, SimulateOptions::Kind::kBoot);
  EXPECT_EQ(plain.boot.product_id, 0x3009u);
  // An erase time that was not given stays an empty optional, so it can be told from one given as
  // 0.
  EXPECT_FALSE(plain.boot.erase_ms.has_value());

  const SimulateOptions full = Parse("boot:pid=0x6007,version=1.37,erase_ms=300,flash_size=0x80000");
  EXPECT_EQ(full.boot.product_id, 0x6007u);
  EXPECT_EQ(full.boot.version_word, 137u);
  EXPECT_EQ(full.boot.erase_ms, 300u);
  EXPECT_EQ(full.boot.flash_size, 0x80000u);
}

TEST(SimulateOptions, FaultKnobs) {
  // A bare foreign means every answer, a period of 1, and wrong_header=3 means every third one. In
  // error=0x15@50 the part before the @ is the code and the part after it the percentage.
  const SimulateOptions app = Parse("app:silent,slow=20,foreign,wrong_header=3,error=0x15@50,refuse=7,unplug=100,drop=4");
  const sim::Faults& f = app.app.faults;
  EXPECT_TRUE(f.silent);
  EXPECT_EQ(f.slow_ms, 20u);
  EXPECT_EQ(f.foreign_every, 1u);
  EXPECT_EQ(f.wrong_header_every, 3u);
  EXPECT_EQ(f.error_code, 0x15);
  EXPECT_EQ(f.error_percent, 50u);
  EXPECT_EQ(f.refuse_from, 7u);
  EXPECT_EQ(f.unplug_after, 100u);
  EXPECT_EQ(f.drop_every, 4u);

  const SimulateOptions boot = Parse("boot:pid=0x6007,error=0x18@0,foreign=2");
  EXPECT_EQ(boot.boot.faults.error_code, 0x18);
  EXPECT_EQ(boot.boot.faults.error_percent, 0u);
  EXPECT_EQ(boot.boot.faults.foreign_every, 2u);
  EXPECT_FALSE(boot.app.faults.foreign_every) << "the knobs go to the kind named";

  // late takes two numbers: every 3rd answer, 400 ms late. Without the @ part the delay is 250 ms,
  // as the last check shows.
  const SimulateOptions late = Parse("boot:late=3@400,duplicate,other_command=5,chatty=7,refuse_reads");
  const sim::Faults& g = late.boot.faults;
  EXPECT_EQ(g.late_every, 3u);
  EXPECT_EQ(g.late_ms, 400u);
  EXPECT_EQ(g.duplicate_every, 1u);
  EXPECT_EQ(g.other_command_every, 5u);
  EXPECT_EQ(g.chatty_ms, 7u);
  EXPECT_TRUE(g.refuse_image_reads);
  EXPECT_EQ(Parse("app:late=2").app.faults.late_ms, 250u) << "late past every read time-out by default";
}

TEST(SimulateOptions, EnvelopeKnobs) {
  const SimulateOptions app = Parse("app:erase_ms=8000,old_version=1500,end_restart=700,loose,lose=9");
  EXPECT_EQ(app.app.envelope.erase_ms, 8000u);
  EXPECT_EQ(app.app.envelope.old_version_ms, 1500u);
  EXPECT_FALSE(app.app.envelope.old_version_until_replug);
  EXPECT_EQ(app.app.envelope.restart_after_end_ms, 700u);
  EXPECT_TRUE(app.app.envelope.loose_fields);
  EXPECT_EQ(app.app.envelope.lose_report_every, 9u);
  EXPECT_TRUE(Parse("app:old_version=replug").app.envelope.old_version_until_replug);
  const sim::Envelope more =
      Parse("app:fw=mixed,pace=400,resend=mixed,ignored=10,probe_version=any,after_end=any,jitter=60,draws=7")
          .app.envelope;
  EXPECT_TRUE(more.mixed_firmware_type);
  EXPECT_EQ(more.pace_ms, 400u);
  EXPECT_EQ(more.resend_answer, sim::Envelope::ResendAnswer::kMixed);
  EXPECT_EQ(more.ignored_percent, 10u);
  EXPECT_TRUE(more.any_probe_version);
  EXPECT_TRUE(more.any_after_end);
  EXPECT_EQ(more.jitter_ms, 60u);
  EXPECT_EQ(more.draw_seed, 7u);
  EXPECT_EQ(Parse("app:resend=ignore").app.envelope.resend_answer, sim::Envelope::ResendAnswer::kIgnore);
  EXPECT_EQ(Parse("app:fw=200").app.firmware_type, 200);
  EXPECT_TRUE(Parse("app:loose=mixed").app.envelope.loose_mixed);

  const SimulateOptions boot = Parse("boot:header=next,refuse_reads=outside_version,finish_restart=300,finish_silent");
  EXPECT_EQ(boot.boot.envelope.header_fill, sim::Envelope::HeaderFill::kNextAddress);
  EXPECT_EQ(boot.boot.envelope.refuse_reads, sim::Envelope::RefuseReads::kOutsideVersionWord);
  EXPECT_EQ(boot.boot.envelope.finish_restart_ms, 300u);
  EXPECT_TRUE(boot.boot.envelope.finish_unanswered);
  EXPECT_EQ(Parse("boot:refuse_reads=all").boot.envelope.refuse_reads, sim::Envelope::RefuseReads::kAll);
  // One key, two homes: image sets the flag in faults, the same one a bare refuse_reads sets,
  // while outside_version and all are envelope settings. Code that looks at only one of the two
  // misses part of what the key can ask for.
  EXPECT_TRUE(Parse("boot:refuse_reads=image").boot.faults.refuse_image_reads);
  // std::pair deduces const char* for the text, so literals of different lengths still make pairs
  // of one type, which the braced list needs. The std::string starts the sum because two C strings
  // cannot be added.
  for (const auto& [text, fill] : {std::pair{"echo", sim::Envelope::HeaderFill::kEcho},
                                   std::pair{"zero", sim::Envelope::HeaderFill::kZero},
                                   std::pair{"noise", sim::Envelope::HeaderFill::kNoise}})
    EXPECT_EQ(Parse(std::string("boot:header=") + text).boot.envelope.header_fill, fill) << text;
  using R = sim::Envelope::RefusalForm;
  for (const auto& [text, form] : {std::pair{"ff", R::kParamsFF}, std::pair{"cmd", R::kCmdOne},
                                   std::pair{"other", R::kOtherCode}, std::pair{"both", R::kBoth},
                                   std::pair{"silent", R::kSilent}, std::pair{"mixed", R::kMixed}})
    EXPECT_EQ(Parse(std::string("boot:refusal=") + text).boot.envelope.refusal_form, form) << text;
  using G = sim::Envelope::GuardedReads;
  for (const auto& [text, how] : {std::pair{"refuse", G::kRefuse}, std::pair{"zero", G::kZeros},
                                  std::pair{"ff", G::kOnes}, std::pair{"noise", G::kNoise},
                                  std::pair{"mixed", G::kMixed}})
    EXPECT_EQ(Parse(std::string("boot:guarded=") + text).boot.envelope.guarded_reads, how) << text;
}

TEST(SimulateOptions, ErrorsNameTheBadKeyOrValue) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Messages are compared whole, so the wording and the order of the known keys are fixed here. A
  // new key has to be added to the list of each kind that takes it, and the list for boot stands
  // in this table twice. For app, refuse_reads and swap get a message of their own, while pid gets
  // the unknown-key list.
  const Case cases[] = {
      {"", "empty controller kind: expected app or boot"},
      {"usb", "unknown controller kind 'usb': expected app or boot"},
      {"app:pid=0x6007", "unknown key 'pid' for app (known: version, fw, hw, boot, vid, erase_ms, old_version, "
                         "end_restart, loose, old_version_after_end, no_version_after_end, pace, resend, ignored, "
                         "probe_version, after_end, jitter, draws, silent, slow, foreign, "
                         "wrong_header, error, refuse, unplug, drop, late, duplicate, other_command, chatty, restart, "
                         "lose, composite)"},
      {"app:old_version_after_end=0",
       "bad value '0' for 'old_version_after_end': expected milliseconds, or nothing for until re-plugged"},
      {"app:no_version_after_end=1", "'no_version_after_end' takes no value"},
      {"boot:fw=1", "unknown key 'fw' for boot (known: pid, version, erase_ms, flash_size, header, refusal, "
                    "guarded, jitter, draws, finish_restart, finish_silent, lose_write, silent, slow, foreign, wrong_header, error, refuse, unplug, drop, late, duplicate, "
                    "other_command, chatty, restart, lose, refuse_reads, swap, composite)"},
      {"boot:header=random", "bad value 'random' for 'header': expected echo, zero, next, noise or mixed"},
      {"boot:refusal=no", "bad value 'no' for 'refusal': expected ff, cmd, other, both, silent or mixed"},
      {"boot:refuse_reads=some", "bad value 'some' for 'refuse_reads': expected image, outside_version or all"},
      {"app:old_version=soon", "bad value 'soon' for 'old_version': expected milliseconds or replug"},
      {"app:lose=0", "bad value '0' for 'lose': expected every Nth output report, N of 1 or more"},
      {"app:loose=1", "'loose' takes no value"},
      {"boot:loose", "unknown key 'loose' for boot (known: pid, version, erase_ms, flash_size, header, "
                     "refusal, guarded, jitter, draws, finish_restart, finish_silent, lose_write, silent, slow, foreign, wrong_header, error, refuse, unplug, drop, "
                     "late, duplicate, other_command, chatty, restart, lose, refuse_reads, swap, composite)"},
      {"app:refuse_reads", "'refuse_reads' is a boot loader setting"},
      {"boot:late=0", "bad value '0' for 'late': expected N or N@MS: every Nth answer, MS milliseconds late"},
      {"boot:late=2@x", "bad value '2@x' for 'late': expected N or N@MS: every Nth answer, MS milliseconds late"},
      {"boot:chatty=0", "bad value '0' for 'chatty': expected milliseconds between reports, 1 or more"},
      {"app:swap=3@0x3009", "'swap' is a boot loader setting"},
      {"boot:swap=3", "bad value '3' for 'swap': expected N@PID or N@PID@MS: after N output reports, a boot loader of "
                      "product PID"},
      {"app:restart=0", "bad value '0' for 'restart': expected N or N@MS: after N output reports, back MS later"},
      {"app:version=1.375", "bad value '1.375' for 'version': expected a version such as 1.37 or 1.40b2, none, or a 0x word"},
      {"app:version", "'version' needs a value: expected a version such as 1.37 or 1.40b2, none, or a 0x word"},
      {"app:fw=256", "bad value '256' for 'fw': expected a firmware type, 0 to 255"},
      {"app:vid=0x10000", "bad value '0x10000' for 'vid': expected a USB vendor id, 0 to 0xFFFF"},
      {"boot:erase_ms=fast", "bad value 'fast' for 'erase_ms': expected milliseconds"},
      {"boot:pid=0x", "bad value '0x' for 'pid': expected a product id"},
      {"app:slow=", "'slow' needs a value: expected milliseconds"},
      {"app:silent=1", "'silent' takes no value"},
      {"app:drop=0", "bad value '0' for 'drop': expected every Nth answer, N of 1 or more"},
      {"app:foreign=0", "bad value '0' for 'foreign': expected a count of 1 or more"},
      {"app:error=0x16@50", "bad value '0x16@50' for 'error': expected CODE@PERCENT with CODE 0x15 or 0x18 and PERCENT 0 to 100"},
      {"app:error=0x15@101", "bad value '0x15@101' for 'error': expected CODE@PERCENT with CODE 0x15 or 0x18 and PERCENT 0 to 100"},
      {"app:error=0x15", "bad value '0x15' for 'error': expected CODE@PERCENT with CODE 0x15 or 0x18 and PERCENT 0 to 100"},
      {"app:version=1.37,version=1.40", "'version' is given twice"},
      {"app:version=1.37,", "empty item in 'app:version=1.37,'"},
      {"app:=5", "item '=5' has no key"},
      {"boot:flash_size=4096", "bad value '4096' for 'flash_size': expected bytes, 0x20000 to 0x4000000"},
      {"app:composite=2", "'composite' takes no value"},
      {"boot:composite,composite", "'composite' is given twice"},
  };
  for (const Case& c : cases) {
    SimulateOptions desc;
    // None of the texts sets 42, so finding it afterwards shows that the version was not written.
    // That covers texts whose first item is good, such as app:version=1.37,version=1.40, where
    // applying the items one by one would leave 137.
    desc.app.firmware_version = 42;
    std::string error;
    EXPECT_FALSE(sim::ParseSimulateOptions(c.text, &desc, &error)) << c.text;
    EXPECT_EQ(error, c.message) << c.text;
    EXPECT_EQ(desc.app.firmware_version, 42u) << "a failed parse leaves the desc alone";
  }
}

TEST(SimulateOptions, FactoryBuildsTheDeviceWithItsUsbIds) {
  // This id is used when the text has no vid key; vid=0x0483 below takes its place.
  const std::uint16_t maker = 0xF055;
  sim::SimulatedDevice app = sim::MakeSimulatedDevice(Parse("app:version=1.40b2,slow=5"), maker);
  ASSERT_TRUE(app.app);
  EXPECT_FALSE(app.boot);
  // Without restart or swap, the device to plug in is the updater itself.
  // RestartAndSwapBringAControllerBack checks the other case, where the two differ.
  EXPECT_EQ(app.device.get(), app.app.get());
  EXPECT_EQ(app.vendor_id, maker);
  EXPECT_EQ(app.product_id, 0x5750);
  EXPECT_EQ(app.app->FirmwareVersion(), 0x2008Cu);
  EXPECT_EQ(app.app->GetFaults().slow_ms, 5u);
  EXPECT_EQ(sim::MakeSimulatedDevice(Parse("app:vid=0x0483"), maker).vendor_id, 0x0483);

  sim::SimulatedDevice boot = sim::MakeSimulatedDevice(Parse("boot:pid=0x6007,version=1.37,erase_ms=300"), maker);
  ASSERT_TRUE(boot.boot);
  EXPECT_EQ(boot.vendor_id, maker);
  // The USB product id and the loader's own ProductId are separate values: the pid key sets the
  // second to 0x6007 and leaves the first at 0x3208.
  EXPECT_EQ(boot.product_id, 0x3208);
  EXPECT_EQ(boot.boot->ProductId(), 0x6007u);
  EXPECT_EQ(boot.boot->VersionWord(), 137u);
  EXPECT_EQ(boot.boot->EraseMs(), 300u);
  // The flash layout follows the product: for 0x6007 the version word is at 0x01017040, where the
  // envelope tests read it at 0x08003434 for 0x3009.
  EXPECT_EQ(boot.boot->Layout().version_address, 0x01017040u);
}

// composite: a gamepad interface beside the channel, one USB device.
TEST(SimulateOptions, CompositePlugsAGamepadInterfaceBesideTheChannel) {
  EXPECT_FALSE(Parse("app").composite);
  for (const char* text : {"app:composite", "boot:pid=0x6007,composite"}) {
    SCOPED_TRACE(text);
    // The participant and the bus are built on the clock, so the clock is declared first and
    // destroyed last.
    sim::VirtualClock clock;
    platform::ClockParticipant participant(clock);
    sim::EmulatedBus bus(clock);
    const sim::SimulatedDevice made = sim::MakeSimulatedDevice(Parse(text), 0xF055);
    ASSERT_TRUE(made.composite);
    const std::wstring channel = sim::PlugSimulatedDevice(bus, made, 1);
    std::vector<std::wstring> paths;
    bus.EnumerateInterfaces([&](const std::wstring& p) {
      paths.push_back(p);
      return true;
    });
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_EQ(paths[1], channel) << "the gamepad interface comes first, as interface 0";
    platform::HidInterfaceDetails pad, own;
    ASSERT_TRUE(bus.Describe(paths[0], &pad));
    ASSERT_TRUE(bus.Describe(channel, &own));
    // The non-empty checks come first because two empty strings would pass the comparisons that
    // follow. A shared port and serial are what mark the two interfaces as one USB device.
    EXPECT_FALSE(pad.port.empty());
    EXPECT_FALSE(pad.serial.empty());
    EXPECT_EQ(pad.port, own.port);
    EXPECT_EQ(pad.serial, own.serial);
    EXPECT_EQ(pad.interface_number, 0);
    EXPECT_EQ(own.interface_number, 1);
    // The report sizes tell the two apart: the gamepad sends 8-byte reports and takes none, while
    // the channel carries 64 bytes each way.
    EXPECT_EQ(pad.input_report_bytes, 8);
    EXPECT_EQ(pad.output_report_bytes, 0);
    EXPECT_EQ(own.input_report_bytes, 64);
    EXPECT_EQ(own.output_report_bytes, 64);
    for (const std::wstring& p : paths) {
      auto probe = bus.Open(p, platform::OpenMode::kProbe);
      platform::HidAttributes attrs;
      ASSERT_TRUE(probe && probe->GetAttributes(&attrs));
      EXPECT_EQ(attrs.vendor_id, made.vendor_id);
      EXPECT_EQ(attrs.product_id, made.product_id);
    }
  }
}

// restart and swap: after N output reports the controller drops off and,
// MS of clock time later, comes back on the same port, itself or another
// product's boot loader.
TEST(SimulateOptions, RestartAndSwapBringAControllerBack) {
  struct Case {
    const char* text;
    bool swapped;
  };
  // Both texts act after 2 output reports and bring a controller back 500 ms later; swap has the
  // new product id between those two numbers.
  for (const Case& c : {Case{"boot:pid=0x6007,restart=2@500", false}, Case{"boot:pid=0x6007,swap=2@0x3009@500", true}}) {
    SCOPED_TRACE(c.text);
    sim::VirtualClock clock;
    platform::ClockParticipant participant(clock);
    sim::SimulatedDevice made = sim::MakeSimulatedDevice(Parse(c.text), 0xF055);
    // With either key, device is an object other than the loader, and it is device that goes on
    // the bus below. A newcomer exists for swap alone.
    ASSERT_NE(made.device.get(), made.boot.get());
    ASSERT_EQ(made.newcomer != nullptr, c.swapped);
    sim::EmulatedBus bus(clock);
    const std::wstring path = bus.Plug(made.device, made.vendor_id, made.product_id);
    platform::HidInterfaceDetails first;
    ASSERT_TRUE(bus.Describe(path, &first));
    auto handle = bus.Open(path, platform::OpenMode::kWrite);
    ASSERT_TRUE(handle);
    // An all-zero report lacks the 5 that starts a boot command. The loader counts it as ignored,
    // yet it still moves the controller toward the N reports after which it leaves.
    std::uint8_t report[platform::kReportSize] = {};
    EXPECT_TRUE(handle->Write(report));
    EXPECT_TRUE(bus.IsPresent(path));
    // The second write succeeds although the controller leaves on it: the report still reaches the
    // loader, as its ignored count at the end confirms.
    EXPECT_TRUE(handle->Write(report));
    EXPECT_FALSE(bus.IsPresent(path)) << "gone after the second report";
    const platform::Micros gone_at = clock.Now();
    // 499 ms is one short of the delay and 2 more make 501, so the return is bracketed without
    // depending on the exact tick.
    clock.SleepMs(499);
    EXPECT_FALSE(bus.IsPresent(path));
    clock.SleepMs(2);
    // The host still has the old node open, so it comes back on another
    // one, on the same port (as a kernel numbers hidraw nodes).
    std::vector<std::wstring> present;
    bus.EnumerateInterfaces([&](const std::wstring& p) {
      present.push_back(p);
      return true;
    });
    ASSERT_EQ(present.size(), 1u) << "back";
    const std::wstring back = present.front();
    EXPECT_NE(back, path);
    platform::HidInterfaceDetails after;
    ASSERT_TRUE(bus.Describe(back, &after));
    EXPECT_EQ(after.port, first.port) << "the same port";
    EXPECT_GE(clock.Now() - gone_at, platform::MsToUs(500));
    auto again = bus.Open(back, platform::OpenMode::kWrite);
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->Write(report));
    EXPECT_TRUE(bus.IsPresent(back)) << "restarts once";
    // A restart brings back the same loader, so it has seen all three reports. After a swap the
    // old one stays at 2 and the third report goes to the newcomer, whose count is 1.
    EXPECT_EQ(made.boot->Counts().ignored, c.swapped ? 2u : 3u);
    if (c.swapped) {
      EXPECT_EQ(made.newcomer->Counts().ignored, 1u);
    }
  }
}

}  // namespace
