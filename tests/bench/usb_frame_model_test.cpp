// The frame model on the virtual clock: when each answer becomes readable.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <vector>

#include "emulator/emulated_bus.h"
#include "emulator/virtual_clock.h"
#include "usb_frame_model.h"

namespace {

using platform::Micros;

// Answers every report with `answers` reports, each `delay` after the time
// the report reached it; remembers that time.
class EchoDevice final : public sim::Device {
 public:
  EchoDevice(int answers, Micros delay) : answers_(answers), delay_(delay) {}
  bool OnOutputReport(const sim::Report& report, sim::DeviceIo& io) override {
    std::lock_guard<std::mutex> lock(mutex_);
    seen_at_.push_back(io.Now());
    for (int i = 0; i < answers_; ++i) {
      sim::Report answer = {};
      answer[1] = report[1];
      answer[2] = static_cast<std::uint8_t>(i);
      io.QueueInput(answer, delay_);
    }
    return true;
  }
  std::vector<Micros> SeenAt() {
    std::lock_guard<std::mutex> lock(mutex_);
    return seen_at_;
  }

 private:
  const int answers_;
  const Micros delay_;
  std::mutex mutex_;
  std::vector<Micros> seen_at_;
};

struct Case {
  const char* name;
  std::vector<Micros> writes;  // clock times of the host's writes
  int answers_per_report;
  Micros device_delay;
  std::vector<Micros> taken_at;     // when the device saw each report
  // When each answer was read, in order; the reads follow the last write.
  std::vector<Micros> readable_at;
  std::uint64_t deferred;
};

TEST(UsbFrameModel, ReportsAndAnswersKeepToFrames) {
  const std::vector<Case> cases = {
      {"a write is taken at the next boundary and answered in the frame after",
       {300}, 1, 0, {1000}, {2000}, 0},
      {"a write on a boundary waits for the next one", {1000}, 1, 0, {2000}, {3000}, 0},
      // The first answer has waited since 2000; the second request, written
      // just after it arrived, is answered 2 frames later.
      {"request, answer, request: two frames per exchange",
       {300, 2010}, 1, 0, {1000, 3000}, {2010, 4000}, 0},
      {"a second write in the same frame goes one frame later",
       {300, 400}, 1, 0, {1000, 2000}, {2000, 3000}, 1},
      {"a slow device's answer goes up at the first boundary after it is ready",
       {300}, 1, 1500, {1000}, {3000}, 0},
      {"several answers to one report take one frame each",
       {300}, 3, 0, {1000}, {2000, 3000, 4000}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sim::VirtualClock clock;
    platform::ClockParticipant participant(clock);
    sim::EmulatedBus bus(clock);
    auto echo = std::make_shared<EchoDevice>(c.answers_per_report, c.device_delay);
    auto model = std::make_shared<bench::UsbFrameModel>(echo);
    const std::wstring path = bus.Plug(model, 0x1234, 0x5678);
    auto writer = bus.Open(path, platform::OpenMode::kWrite);
    auto reader = bus.Open(path, platform::OpenMode::kRead);
    ASSERT_TRUE(writer && reader);

    std::uint8_t report[platform::kReportSize] = {};
    for (std::size_t i = 0; i < c.writes.size(); ++i) {
      {
        std::unique_lock<std::mutex> lock(clock.Mutex());
        clock.WaitUntil(lock, [] { return false; }, c.writes[i]);
      }
      report[1] = static_cast<std::uint8_t>(i + 1);
      ASSERT_TRUE(writer->Write(report));
    }
    std::vector<Micros> read_at;
    for (std::size_t i = 0; i < c.readable_at.size(); ++i) {
      std::uint8_t in[platform::kReportSize];
      ASSERT_EQ(reader->Read(in, 100), platform::kReadOk);
      read_at.push_back(clock.Now());
    }
    std::uint8_t extra[platform::kReportSize];
    EXPECT_EQ(reader->Read(extra, 10), platform::kReadTimeout) << "no more answers than the device sent";

    EXPECT_EQ(echo->SeenAt(), c.taken_at);
    EXPECT_EQ(read_at, c.readable_at);
    const bench::UsbFrameModel::Stats stats = model->GetStats();
    EXPECT_EQ(stats.out_reports, c.writes.size());
    EXPECT_EQ(stats.in_reports, c.readable_at.size());
    EXPECT_EQ(stats.out_frames_deferred, c.deferred);
  }
}

}  // namespace
