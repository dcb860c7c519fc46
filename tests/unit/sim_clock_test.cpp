// The virtual clock: time moves only when every attached thread waits, by
// exactly the earliest deadline, and never while a runnable thread exists.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <vector>

#include "emulator/virtual_clock.h"

namespace {

using platform::ClockParticipant;
using platform::Micros;
using platform::MsToUs;
using sim::VirtualClock;

TEST(VirtualClock, PollOfTwentySleepsCostsNoWallTimeAndEndsAtTheExactSum) {
  for (const bool attached : {true, false}) {
    SCOPED_TRACE(attached ? "attached thread" : "thread not attached");
    VirtualClock clock;
    std::optional<ClockParticipant> participant;
    if (attached) participant.emplace(clock);
    const auto wall_start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i) clock.SleepMs(500);
    const auto wall = std::chrono::steady_clock::now() - wall_start;
    EXPECT_EQ(clock.Now(), MsToUs(10'000));
    // Sleeping for real would take 10 s; anything near that is the fault.
    EXPECT_LT(wall, std::chrono::seconds(2));
  }
}

TEST(VirtualClock, WakesAtTheEarliestDeadlineAmongThreads) {
  VirtualClock clock;
  ClockParticipant participant(clock);  // holds time until both have started
  std::vector<std::pair<char, Micros>> wakes;  // guarded by the clock's lock
  auto sleeper = [&](char name, std::vector<std::uint32_t> naps) {
    return clock.Spawn([&, name, naps] {
      for (std::uint32_t ms : naps) {
        clock.SleepMs(ms);
        std::lock_guard<std::mutex> lock(clock.Mutex());
        wakes.emplace_back(name, clock.Now());
      }
    });
  };
  std::thread a = sleeper('a', {30, 30, 30});
  std::thread b = sleeper('b', {45, 10});
  clock.Join(a);
  clock.Join(b);
  const std::vector<std::pair<char, Micros>> expected = {
      {'a', MsToUs(30)}, {'b', MsToUs(45)}, {'b', MsToUs(55)}, {'a', MsToUs(60)}, {'a', MsToUs(90)}};
  EXPECT_EQ(wakes, expected);
}

// Threads due at the same instant run one at a time, in the order they were
// attached, whatever order they happened to start waiting in.
TEST(VirtualClock, SameInstantWakesFollowAttachOrder) {
  for (int run = 0; run < 20; ++run) {
    VirtualClock clock;
    ClockParticipant participant(clock);  // attached first: wakes first
    std::string order;  // guarded by the clock's lock
    std::vector<std::thread> threads;
    for (const char name : {'c', 'a', 'b'}) {
      threads.push_back(clock.Spawn([&, name] {
        clock.SleepMs(100);
        std::lock_guard<std::mutex> lock(clock.Mutex());
        order += name;
      }));
    }
    clock.SleepMs(100);
    {
      std::lock_guard<std::mutex> lock(clock.Mutex());
      order += 'm';
    }
    for (std::thread& t : threads) clock.Join(t);
    ASSERT_EQ(order, "mcab") << "run " << run;
    EXPECT_EQ(clock.Now(), MsToUs(100));
  }
}

// A waiter whose condition another thread sets goes on only once that
// thread has finished its step and blocked again, so it never sees a state
// half-way through the step.
TEST(VirtualClock, WaiterSeesTheWholeStepOfTheThreadThatWokeIt) {
  for (int run = 0; run < 50; ++run) {
    VirtualClock clock;
    ClockParticipant participant(clock);
    int step = 0;  // guarded by the clock's lock
    std::thread setter = clock.Spawn([&] {
      clock.SleepMs(1);  // starts its step once the waiter is waiting
      std::unique_lock<std::mutex> lock(clock.Mutex());
      step = 1;
      clock.NotifyAll();
      lock.unlock();
      for (int i = 0; i < 100; ++i) std::this_thread::yield();  // room for a wrong wake-up
      lock.lock();
      step = 2;  // same step: the waiter must not have run in between
      clock.WaitUntil(lock, [&] { return step == 3; }, std::nullopt);
    });
    {
      std::unique_lock<std::mutex> lock(clock.Mutex());
      clock.WaitUntil(lock, [&] { return step >= 1; }, std::nullopt);
      ASSERT_EQ(step, 2) << "run " << run;
      step = 3;
      clock.NotifyAll();
    }
    clock.Join(setter);
  }
}

// A condition that reads the clock comes true as time reaches it.
TEST(VirtualClock, ConditionOnTheTimeItselfWakesItsWaiter) {
  VirtualClock clock;
  ClockParticipant participant(clock);
  std::unique_lock<std::mutex> lock(clock.Mutex());
  EXPECT_TRUE(clock.WaitUntil(lock, [&] { return clock.Now() >= MsToUs(30); }, MsToUs(30)));
  EXPECT_EQ(clock.Now(), MsToUs(30));
}

// Two threads hand a token back and forth through predicates, one of them
// sleeping between turns; the interleaving and the times never vary.
TEST(VirtualClock, PingPongThroughPredicatesOrdersDeterministically) {
  std::string first_run;
  for (int run = 0; run < 25; ++run) {
    VirtualClock clock;
    ClockParticipant participant(clock);
    int turn = 0;  // guarded by the clock's lock
    std::string log;
    auto player = [&](int me, char name, std::uint32_t think_ms) {
      return clock.Spawn([&, me, name, think_ms] {
        for (int round = 0; round < 5; ++round) {
          clock.SleepMs(think_ms);
          std::unique_lock<std::mutex> lock(clock.Mutex());
          clock.WaitUntil(lock, [&] { return turn % 2 == me; }, std::nullopt);
          log += name + std::to_string(clock.Now() / 1000) + " ";
          ++turn;
          clock.NotifyAll();
        }
      });
    };
    std::thread ping = player(0, 'p', 7);
    std::thread pong = player(1, 'q', 3);
    clock.Join(ping);
    clock.Join(pong);
    if (run == 0) {
      first_run = log;
      EXPECT_EQ(log, "p7 q7 p14 q14 p21 q21 p28 q28 p35 q35 ");
    } else {
      ASSERT_EQ(log, first_run) << "run " << run;
    }
  }
}

TEST(VirtualClock, WakeupFromAnotherThreadBeatsTheDeadline) {
  struct Case {
    std::uint32_t deadline_ms;
    std::uint32_t wake_after_ms;
    bool expect_ready;
    Micros expect_now;
  };
  const Case cases[] = {
      {1000, 300, true, MsToUs(300)},    // woken early
      {1000, 2000, false, MsToUs(1000)}, // the deadline comes first
      {1000, 1000, false, MsToUs(1000)}, // a tie goes to the deadline
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "deadline " << c.deadline_ms << " wake " << c.wake_after_ms);
    VirtualClock clock;
    ClockParticipant participant(clock);
    bool flag = false;  // guarded by the clock's lock
    std::thread waker = clock.Spawn([&] {
      clock.SleepMs(c.wake_after_ms);
      std::lock_guard<std::mutex> lock(clock.Mutex());
      flag = true;
      clock.NotifyAll();
    });
    bool ready;
    Micros woke_at;
    {
      std::unique_lock<std::mutex> lock(clock.Mutex());
      ready = clock.WaitUntil(lock, [&] { return flag; }, MsToUs(c.deadline_ms));
      woke_at = clock.Now();
    }
    EXPECT_EQ(ready, c.expect_ready);
    EXPECT_EQ(woke_at, c.expect_now);
    clock.Join(waker);
  }
}

// A thread that is still starting counts as attached: otherwise the parent,
// the only attached thread waiting, would let its 1 ms deadline pass before
// the children could check in at time zero.
TEST(VirtualClock, SpawnedThreadsCountBeforeTheyRun) {
  constexpr int kChildren = 8;
  VirtualClock clock;
  ClockParticipant participant(clock);
  for (int round = 0; round < 20; ++round) {
    int started = 0;  // guarded by the clock's lock
    std::vector<std::thread> children;
    for (int i = 0; i < kChildren; ++i) {
      children.push_back(clock.Spawn([&] {
        std::lock_guard<std::mutex> lock(clock.Mutex());
        ++started;
        clock.NotifyAll();
      }));
    }
    bool ready;
    {
      std::unique_lock<std::mutex> lock(clock.Mutex());
      ready = clock.WaitUntil(lock, [&] { return started == kChildren; }, clock.Now() + 1000);
    }
    ASSERT_TRUE(ready) << "round " << round;
    for (std::thread& child : children) clock.Join(child);
  }
  EXPECT_EQ(clock.Now(), 0u);
  EXPECT_EQ(clock.AttachedCount(), 1u);
}

// A thread blocked outside the clock would freeze time; Join waits inside it.
TEST(VirtualClock, JoinFromAnAttachedThreadLetsTimeRun) {
  VirtualClock clock;
  ClockParticipant participant(clock);
  std::thread worker = clock.Spawn([&] { clock.SleepMs(1500); });
  clock.Join(worker);
  EXPECT_FALSE(worker.joinable());
  EXPECT_EQ(clock.Now(), MsToUs(1500));
}

TEST(VirtualClock, AttachingNestsAndDetachingLetsOthersAdvance) {
  VirtualClock clock;
  clock.AttachCurrentThread();
  clock.AttachCurrentThread();
  EXPECT_EQ(clock.AttachedCount(), 1u);
  clock.DetachCurrentThread();
  EXPECT_EQ(clock.AttachedCount(), 1u);
  // While this thread stays attached and runs, a sleeper elsewhere waits.
  bool done = false;  // guarded by the clock's lock
  std::thread sleeper = clock.Spawn([&] {
    clock.SleepMs(100);
    std::lock_guard<std::mutex> lock(clock.Mutex());
    done = true;
  });
  {
    // Not waiting in the clock: the sleeper cannot have finished.
    std::lock_guard<std::mutex> lock(clock.Mutex());
    EXPECT_FALSE(done);
    EXPECT_EQ(clock.Now(), 0u);
  }
  clock.DetachCurrentThread();
  sleeper.join();  // not attached any more: a plain join is fine
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.Now(), MsToUs(100));
}

TEST(VirtualClock, DeadlockCallsTheHandlerWithTheNumberOfWaiters) {
  VirtualClock clock;
  ClockParticipant participant(clock);
  std::size_t reported = 0;
  bool released = false;  // guarded by the clock's lock
  clock.SetDeadlockHandler([&](std::size_t waiters) {
    reported = waiters;
    released = true;  // the handler may break the deadlock
    clock.NotifyAll();
  });
  std::thread other = clock.Spawn([&] {
    std::unique_lock<std::mutex> lock(clock.Mutex());
    clock.WaitUntil(lock, [&] { return released; }, std::nullopt);
  });
  {
    std::unique_lock<std::mutex> lock(clock.Mutex());
    EXPECT_TRUE(clock.WaitUntil(lock, [&] { return released; }, std::nullopt));
  }
  clock.Join(other);
  EXPECT_EQ(reported, 2u);
  EXPECT_EQ(clock.Now(), 0u);
}

// When every attached thread waits and none can go on, only something
// outside the clock can move things (a native event loop, a thread that is
// not attached): its NotifyAll must reach the waiters, whichever thread
// found the clock stalled (the waiter itself, or a thread detaching).
TEST(VirtualClock, AChangeFromOutsideReachesWaitersWhenEveryAttachedThreadWaits) {
  for (const bool found_by_detach : {false, true}) {
    SCOPED_TRACE(found_by_detach ? "stall found by a detaching thread" : "stall found by the waiter");
    VirtualClock clock;
    clock.SetDeadlockHandler([](std::size_t) {});  // as the hosts with a native event loop do
    bool flag = false;  // guarded by the clock's lock
    std::promise<void> woke;
    std::future<void> woken = woke.get_future();
    if (found_by_detach) clock.AttachCurrentThread();
    std::thread waiter = clock.Spawn([&] {
      std::unique_lock<std::mutex> lock(clock.Mutex());
      clock.WaitUntil(lock, [&] { return flag; }, std::nullopt);
      woke.set_value();
    });
    if (found_by_detach) {
      clock.SleepMs(1);             // the waiter is asleep by the time this returns
      clock.DetachCurrentThread();  // and this thread's leaving stalls the clock
    }
    {
      std::lock_guard<std::mutex> lock(clock.Mutex());
      flag = true;
    }
    clock.NotifyAll();
    // Bounded in real time only so that the fault fails rather than hangs.
    if (woken.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      waiter.detach();
      FAIL() << "the waiter was not woken";
    }
    waiter.join();
  }
}

TEST(VirtualClockDeathTest, DeadlockAbortsWithAClearMessage) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        VirtualClock clock;
        ClockParticipant participant(clock);
        std::unique_lock<std::mutex> lock(clock.Mutex());
        clock.WaitUntil(lock, [] { return false; }, std::nullopt);
      },
      "VirtualClock: deadlock.*1 waiting thread");
}

}  // namespace
