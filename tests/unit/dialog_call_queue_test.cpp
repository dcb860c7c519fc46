// The queue of calls to the dialog's thread that the Win32 and Qt hosts
// share: order, one call per announcement, announcements that outlive their
// call, the end of the dialog, and a wake-up that fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dialog/dialog_call_queue.h"
#include "emulator/virtual_clock.h"

namespace {

using platform::ClockParticipant;
using platform::DialogCallQueue;
using sim::VirtualClock;

// The dialog's thread as the test thread: records the announcements the
// queue makes, and refuses the ones listed in `refuse`.
struct QueueFixture : ::testing::Test {
  VirtualClock clock;
  std::vector<std::uint64_t> woken;  // under the clock's lock
  std::vector<std::uint64_t> refuse;
  DialogCallQueue queue{clock, [this](std::uint64_t number) {
                          woken.push_back(number);
                          for (std::uint64_t r : refuse)
                            if (r == number) return false;
                          return true;
                        }};
  std::vector<std::string> ran;

  std::function<void()> Note(const std::string& what) {
    return [this, what] { ran.push_back(what); };
  }
  // Waits, in the clock's time, until `count` announcements were made.
  void AwaitWoken(std::size_t count) {
    std::unique_lock<std::mutex> lock(clock.Mutex());
    clock.WaitUntil(lock, [&] { return woken.size() >= count; }, std::nullopt);
  }
};

TEST_F(QueueFixture, PostedCallsRunInOrderOnePerAnnouncement) {
  queue.Open();
  ASSERT_TRUE(queue.Post(Note("a")));
  ASSERT_TRUE(queue.Post(Note("b")));
  ASSERT_TRUE(queue.Post(Note("c")));
  EXPECT_EQ(woken, (std::vector<std::uint64_t>{1, 2, 3}));

  queue.RunNext();
  EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
  queue.RunNext(2);
  queue.RunNext();
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
  queue.RunNext();  // nothing left
  EXPECT_EQ(ran.size(), 3u);
  queue.Close();
}

TEST_F(QueueFixture, AnnouncementRunsOnlyTheCallItWasMadeFor) {
  queue.Open();
  ASSERT_TRUE(queue.Post(Note("a")));
  ASSERT_TRUE(queue.Post(Note("b")));
  queue.RunNext(2);  // not at the head
  EXPECT_TRUE(ran.empty());
  queue.RunNext(1);
  queue.RunNext(1);  // a late repeat finds b at the head
  EXPECT_EQ(ran, (std::vector<std::string>{"a"}));
  queue.RunNext(2);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b"}));
  queue.Close();
}

TEST_F(QueueFixture, NothingRunsOutsideTheDialogAndDroppedCallsAreFreed) {
  auto token = std::make_shared<int>(0);
  auto holding = [&, token] { ran.push_back("held"); };

  EXPECT_FALSE(queue.Post(holding));  // before the dialog runs
  queue.Open();
  ASSERT_TRUE(queue.Post(holding));
  ASSERT_TRUE(queue.Post(holding));
  EXPECT_EQ(token.use_count(), 4);  // ours, holding's, two queued copies
  queue.Close();
  EXPECT_EQ(token.use_count(), 2);  // the queued copies were freed
  EXPECT_FALSE(queue.Post(holding));
  EXPECT_FALSE(queue.Invoke(holding));
  queue.RunNext();  // the announcements of the dropped calls still arrive
  queue.RunNext(1);
  EXPECT_TRUE(ran.empty());
  EXPECT_EQ(woken.size(), 2u);  // nothing announced while closed
}

TEST_F(QueueFixture, FailedAnnouncementDropsThatCallOnly) {
  refuse = {2};
  queue.Open();
  ASSERT_TRUE(queue.Post(Note("a")));
  EXPECT_FALSE(queue.Post(Note("b")));
  ASSERT_TRUE(queue.Post(Note("c")));
  queue.RunNext(1);
  queue.RunNext(3);
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "c"}));
  queue.Close();
}

TEST_F(QueueFixture, WaitingCallRunsOnTheDialogsThreadInItsTurn) {
  ClockParticipant attached(clock);
  queue.Open();
  ASSERT_TRUE(queue.Post(Note("posted first")));
  const std::thread::id dialog_thread = std::this_thread::get_id();
  bool on_dialog_thread = false;
  bool invoked = false;
  std::thread worker = clock.Spawn([&] {
    invoked = queue.Invoke([&] {
      on_dialog_thread = std::this_thread::get_id() == dialog_thread;
      ran.push_back("invoked");
      // Runs without the queue's lock: a call may post another one.
      queue.Post(Note("posted from the call"));
    });
  });
  AwaitWoken(2);
  queue.RunNext(1);
  queue.RunNext(2);
  clock.Join(worker);
  EXPECT_TRUE(invoked);
  EXPECT_TRUE(on_dialog_thread);
  queue.RunNext(3);
  EXPECT_EQ(ran, (std::vector<std::string>{"posted first", "invoked", "posted from the call"}));
  queue.Close();
}

TEST_F(QueueFixture, EndOfDialogReleasesAWaitingCallUnrun) {
  ClockParticipant attached(clock);
  queue.Open();
  bool invoked = true;
  std::thread worker = clock.Spawn([&] { invoked = queue.Invoke(Note("question")); });
  AwaitWoken(1);
  queue.Close();
  clock.Join(worker);
  EXPECT_FALSE(invoked);
  queue.RunNext(1);  // its announcement, arriving late
  EXPECT_TRUE(ran.empty());
}

}  // namespace
