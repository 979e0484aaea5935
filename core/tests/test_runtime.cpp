/*
 * Tests the concurrency pieces that the rest of the program runs on: semaphore, cancel tokens,
 * wake signal, clocks, back-off, thread pool, task group and per-thread zstd contexts. The
 * threaded tests avoid guessing with sleeps: they start a thread, wait until it is seen to be
 * queued or asleep, and only then take the next step. Timeouts mostly run on a ManualClock, so an
 * hour costs no real time. Failures come back as values, and a cancelled wait is compared with the
 * same "cancelled" error throughout. Several tests show a fault by not finishing, because a lost
 * wake-up leaves a thread waiting.
 */
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/clock.hpp"
#include "quarnelith/runtime/pool.hpp"
#include "quarnelith/runtime/random.hpp"
#include "quarnelith/runtime/runtime.hpp"
#include "quarnelith/runtime/semaphore.hpp"
#include "quarnelith/runtime/task_group.hpp"
#include "quarnelith/runtime/wake.hpp"
#include "quarnelith/runtime/zstd.hpp"

#include <pthread.h>
#include <sched.h>
#include <zstd.h>

#include <atomic>
#include <future>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "quarnelith/testing/eventually.hpp"

namespace quarnelith::runtime {
namespace {

using namespace std::chrono_literals;

using testing::eventually;

// ----- semaphore ------------------------------------------------------------------------------

TEST(Semaphore, LargeWaiterAheadOfSmallOnesIsServedFirst) {
  // The default order is first come, first served. Nine and one units take all ten, so both later
  // requests have to queue.
  Semaphore semaphore(10);
  auto held_large = semaphore.acquire(9);
  auto held_small = semaphore.acquire(1);
  ASSERT_TRUE(held_large && held_small);

  auto large = std::async(std::launch::async, [&] { return semaphore.acquire(8); });
  // The large request must be in the queue before the small one starts, otherwise their order
  // would be up to the scheduler.
  ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 1; }));
  auto small = std::async(std::launch::async, [&] { return semaphore.acquire(1); });
  ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 2; }));

  // One unit comes free: the small waiter would fit but must not overtake the large one.
  held_small->release();
  EXPECT_EQ(semaphore.available(), 1u);
  EXPECT_EQ(semaphore.waiting(), 2u);
  // Trying without waiting does not get round the queue either: one unit is free, but a waiter is
  // ahead.
  EXPECT_FALSE(semaphore.try_acquire(1).has_value());

  // The nine units join the free one. The large request takes 8 of the 10 and the small one 1,
  // which leaves the one unit expected below.
  held_large->release();
  auto large_permit = large.get();
  auto small_permit = small.get();
  ASSERT_TRUE(large_permit && small_permit);
  EXPECT_EQ(large_permit->units(), 8u);
  EXPECT_EQ(semaphore.available(), 1u);
  large_permit->release();
  small_permit->release();
  EXPECT_EQ(semaphore.available(), 10u);
}

// One unit is free from the start, but the small request is stuck behind one for 8. When the large
// one gives up, nothing is released, so the cancellation itself has to let the next waiter
// through.
TEST(Semaphore, CancelledWaiterLeavesAndLetsTheOnesBehindThrough) {
  Semaphore semaphore(10);
  auto held = semaphore.acquire(9);
  ASSERT_TRUE(held);
  CancelToken token;
  auto large = std::async(std::launch::async, [&] { return semaphore.acquire(8, token); });
  ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 1; }));
  auto small = std::async(std::launch::async, [&] { return semaphore.acquire(1); });
  ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 2; }));

  token.cancel();
  auto large_result = large.get();
  ASSERT_FALSE(large_result);
  EXPECT_EQ(large_result.error(), error::raise("cancelled"));
  auto small_result = small.get();
  ASSERT_TRUE(small_result);
  EXPECT_EQ(semaphore.available(), 0u);
}

TEST(Semaphore, RequestEdges) {
  Semaphore semaphore(4);
  // More than the total could not be granted however long it waited, so it fails at once and does
  // not block.
  auto too_many = semaphore.acquire(5);
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().code, "internal");
  EXPECT_EQ(too_many.error().details, "semaphore: 5 units requested, 4 in all");

  auto all = semaphore.acquire(4);
  ASSERT_TRUE(all);
  // Zero units are granted even while all four are held.
  auto none = semaphore.acquire(0);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->units(), 0u);

  CancelToken cancelled;
  cancelled.cancel();
  // Nothing is free here, so a call that did not look at its token first would have to wait.
  EXPECT_EQ(semaphore.acquire(1, cancelled).error(), error::raise("cancelled"));

  // Moving a permit hands over its units; they go back exactly once.
  Permit moved = std::move(*all);
  EXPECT_EQ(moved.units(), 4u);
  // Assigning an empty permit returns the four units held until now. The permit they were moved
  // from holds nothing any more, so its destructor adds none.
  moved = Permit();
  EXPECT_EQ(semaphore.available(), 4u);
}

// Closing ends the wait of a queued request with the same error as a cancellation, and it cannot
// be undone by a later release.
TEST(Semaphore, CloseFailsWaitersAndLaterRequests) {
  Semaphore semaphore(1);
  auto held = semaphore.acquire(1);
  ASSERT_TRUE(held);
  auto waiter = std::async(std::launch::async, [&] { return semaphore.acquire(1); });
  ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 1; }));
  semaphore.close();
  EXPECT_EQ(waiter.get().error(), error::raise("cancelled"));
  // Frees the only unit, so that the two refusals below can come only from the closing and not
  // from a lack of units.
  held->release();
  EXPECT_EQ(semaphore.acquire(1).error(), error::raise("cancelled"));
  EXPECT_FALSE(semaphore.try_acquire(1).has_value());
}

// Two of three units are held. The large request needs two and waits, while the one free unit
// remains open to anybody it is enough for.
TEST(Semaphore, FirstFreeLetsASmallRequestPassAWaitingLargeOne) {
  Semaphore semaphore(3, SemaphoreOrder::first_free);
  auto held = semaphore.acquire(2);
  ASSERT_TRUE(held);
  auto large = std::async(std::launch::async, [&] { return semaphore.acquire(2); });
  ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 1; }));

  // The free unit is taken at once although somebody waits (first come, first served would
  // refuse it, see above).
  auto small = semaphore.try_acquire(1);
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(semaphore.available(), 0u);

  // The two units go to the large request. The small one still holds its unit, so nothing is left.
  held->release();
  auto large_permit = large.get();
  ASSERT_TRUE(large_permit);
  EXPECT_EQ(semaphore.available(), 0u);
  small->release();
  large_permit->release();
  EXPECT_EQ(semaphore.available(), 3u);
}

// A single unit and two waiters, of which the first gives up. The unit released afterwards must
// reach the second waiter; if the wake-up were spent on the one that left, second.get() would not
// return.
TEST(Semaphore, FirstFreeCancelledWaiterDoesNotKeepOthersWaiting) {
  Semaphore semaphore(1, SemaphoreOrder::first_free);
  auto held = semaphore.acquire(1);
  ASSERT_TRUE(held);
  CancelToken token;
  auto first = std::async(std::launch::async, [&] { return semaphore.acquire(1, token); });
  ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 1; }));
  auto second = std::async(std::launch::async, [&] { return semaphore.acquire(1); });
  ASSERT_TRUE(eventually([&] { return semaphore.waiting() == 2; }));

  token.cancel();
  EXPECT_EQ(first.get().error(), error::raise("cancelled"));
  held->release();
  auto permit = second.get();
  ASSERT_TRUE(permit);
  EXPECT_EQ(semaphore.available(), 0u);
}

// Many threads taking mixed amounts, some of them giving up, never hold more than the total at
// once, and nobody is left waiting while units are free (the test would not finish).
TEST(Semaphore, NeverGrantsMoreThanItsTotal) {
  struct Case {
    SemaphoreOrder order;
    std::size_t total;
    // Must not exceed total, or some requests would fail as too large and break the check that
    // only cancelled ones fail.
    std::size_t most_per_request;
  };
  for (const Case& c : {Case{SemaphoreOrder::fifo, 64, 64}, Case{SemaphoreOrder::first_free, 8, 1},
                        Case{SemaphoreOrder::first_free, 16, 3}}) {
    SCOPED_TRACE(c.order == SemaphoreOrder::fifo ? "fifo" : "first_free");
    Semaphore semaphore(c.total, c.order);
    std::atomic<std::size_t> held{0};
    std::atomic<std::size_t> peak{0};
    // Every fifth request waits on a token that a storm thread keeps cancelling and replacing,
    // so some give up while they wait, some just as they are woken.
    std::mutex storm_mutex;
    CancelToken storm;
    std::atomic<bool> done{false};
    // Cancels about every 50 microseconds and puts a fresh token in place. Both happen under the
    // mutex, so a worker copies either the token about to be cancelled or its successor, and does
    // not read it during the assignment.
    std::thread stormer([&] {
      while (!done.load()) {
        std::this_thread::sleep_for(50us);
        std::lock_guard lock(storm_mutex);
        storm.cancel();
        storm = CancelToken();
      }
    });
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < 16; ++t) {
      threads.emplace_back([&, t] {
        for (std::size_t i = 0; i < 200; ++i) {
          // Spreads the sizes over 1 to most_per_request without a random source. For t = 2, i = 3
          // and at most 3 units: 14 + 39 = 53, 53 % 3 = 2, plus 1 makes 3.
          const std::size_t units = (t * 7 + i * 13) % c.most_per_request + 1;
          CancelToken token;
          if ((t + i) % 5 == 0) {
            std::lock_guard lock(storm_mutex);
            // A copy shares the cancelled state, so the storm thread still reaches this waiter
            // after it has replaced its own token.
            token = storm;
          }
          auto permit = semaphore.acquire(units, token);
          if (!permit) {
            // Requests outside the storm use a private token that nobody cancels, so any failure
            // of theirs shows up here.
            ASSERT_TRUE(token.is_cancelled());
            continue;
          }
          // fetch_add returns the value before the addition, so the units are added again to get
          // the sum that includes this permit.
          const std::size_t now = held.fetch_add(units) + units;
          std::size_t previous = peak.load();
          // Raises peak to now unless another thread has already stored more. A failed exchange
          // loads the current peak into previous, so the condition is tested against the new
          // value.
          while (now > previous && !peak.compare_exchange_weak(previous, now)) {
          }
          // Has to come before the permit is destroyed at the end of the loop body. If the units
          // went back first, another thread could count them while they were still in held, and
          // peak could pass the total without any fault in the semaphore.
          held.fetch_sub(units);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    // Set only after the workers have ended, so the storm lasts as long as they do. The storm
    // thread must then be joined, because destroying a joinable std::thread ends the program.
    done.store(true);
    stormer.join();
    EXPECT_LE(peak.load(), c.total);
    EXPECT_EQ(semaphore.available(), c.total);
  }
}

// ----- cancellation ---------------------------------------------------------------------------

TEST(CancelToken, ParentReachesEveryDescendantButNotTheOtherWay) {
  // A tree of three levels: cancelling the child takes the grandchild with it and leaves the root
  // and the sibling alone, and cancelling the root then reaches the sibling too.
  CancelToken root;
  CancelToken child = root.child();
  CancelToken grandchild = child.child();
  CancelToken sibling = root.child();

  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());

  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  // A child made after its parent was cancelled starts cancelled.
  EXPECT_TRUE(root.child().is_cancelled());
  EXPECT_TRUE(root.child().child().is_cancelled());

  // Copies are handles to one state, not new tokens, so a copy can be passed to another thread and
  // cancelled from there.
  CancelToken copy = root;
  EXPECT_TRUE(copy.same_as(root));
  EXPECT_TRUE(copy.is_cancelled());
}

TEST(CancelToken, CallbacksRunOnceAndNotAfterUnregistering) {
  CancelToken parent;
  CancelToken token = parent.child();
  int fired = 0;
  int dropped = 0;
  // The registration has to be kept in a variable, since destroying it removes the callback.
  auto registration = token.on_cancel([&] { ++fired; });
  {
    // Goes out of scope before the cancellation, so its callback must not run.
    auto gone = token.on_cancel([&] { ++dropped; });
  }

  parent.cancel();
  // The parent has already cancelled this token. The second cancellation must not run the callback
  // again.
  token.cancel();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(dropped, 0);

  int late = 0;
  // On a token that is already cancelled the callback runs during the registration, so code that
  // registers late does not miss the event.
  auto after = token.on_cancel([&] { ++late; });
  EXPECT_EQ(late, 1);
}

TEST(CancelToken, WaitEndsWhenAnotherThreadCancels) {
  CancelToken root;
  CancelToken token = root.child();
  // The cancellation may come before or after the waiter starts to wait. Both orders have to end
  // with true, long before the hour is over.
  auto waiter = std::async(std::launch::async, [&] { return token.wait_for(std::chrono::hours(1)); });
  root.cancel();
  EXPECT_TRUE(waiter.get());
  // False means that the time ran out without a cancellation.
  EXPECT_FALSE(CancelToken().wait_for(0ms));
}

// Cancelling this token has no effect, so it suits callers with nothing to cancel. Its children
// are ordinary tokens and can be cancelled by themselves.
TEST(CancelToken, NeverTokenIgnoresCancel) {
  CancelToken never = CancelToken::never();
  never.cancel();
  EXPECT_FALSE(never.is_cancelled());
  CancelToken child = never.child();
  child.cancel();
  EXPECT_TRUE(child.is_cancelled());
  EXPECT_FALSE(never.is_cancelled());
}

// ----- wake signal ----------------------------------------------------------------------------

TEST(WakeSignal, WakeSentBeforeTheWaitIsKeptAndCollapses) {
  // A signal holds at most one pending wake. Both notifications come before any wait, and the
  // first wait takes the one that is kept.
  WakeSignal signal;
  ManualClock clock;
  signal.notify();
  signal.notify();
  EXPECT_TRUE(signal.pending());
  EXPECT_EQ(signal.wait(CancelToken()), WakeResult::woken);
  EXPECT_FALSE(signal.pending());
  // The two notifications made one wake-up: the next wait runs into its timeout.
  EXPECT_EQ(signal.wait_for(5s, CancelToken(), clock), WakeResult::timed_out);
  // The clock notes the requested 5s and moves ahead by itself, so the timeout passes without real
  // waiting.
  EXPECT_EQ(clock.sleeps(), std::vector<Duration>{5s});
}

TEST(WakeSignal, WakesOneWaiterAndEndsOnTimeoutOrCancel) {
  // In blocking mode time stands still until the test moves it, so the hour-long waits can end
  // only by a notification or a cancellation.
  ManualClock clock(ManualClock::Mode::blocking);
  WakeSignal signal;
  CancelToken token;

  auto woken = std::async(std::launch::async, [&] { return signal.wait_for(1h, token, clock); });
  // Makes sure that the other thread is really asleep on the clock, so the notification has to
  // wake it and is not merely found pending.
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  signal.notify();
  EXPECT_EQ(woken.get(), WakeResult::woken);
  EXPECT_FALSE(signal.pending());

  auto timed = std::async(std::launch::async, [&] { return signal.wait_for(10s, token, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(10s);
  EXPECT_EQ(timed.get(), WakeResult::timed_out);

  auto cancelled = std::async(std::launch::async, [&] { return signal.wait_for(1h, token, clock); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  token.cancel();
  EXPECT_EQ(cancelled.get(), WakeResult::cancelled);
  // The token stays cancelled, so a new wait without a pending wake ends at once.
  EXPECT_EQ(signal.wait(token), WakeResult::cancelled);
  // A wake that nobody took is still there, even for a waiter that is being cancelled.
  signal.notify();
  EXPECT_EQ(signal.wait(token), WakeResult::woken);
}

// ----- clock and back-off ---------------------------------------------------------------------

TEST(ManualClock, BlockingSleepEndsOnlyWhenTimeReachesItsDeadline) {
  ManualClock clock(ManualClock::Mode::blocking);
  const TimePoint start = clock.now();
  CancelToken token;
  auto sleeper = std::async(std::launch::async, [&] { return clock.sleep_for(10s, token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  clock.advance(9s);
  // After 9 of 10 seconds the sleeper must still be blocked. The next second reaches the deadline
  // exactly, and that is enough to end the sleep.
  EXPECT_EQ(clock.blocked_sleepers(), 1u);
  clock.advance(1s);
  EXPECT_TRUE(sleeper.get());
  EXPECT_EQ(clock.now() - start, 10s);

  auto interrupted = std::async(std::launch::async, [&] { return clock.sleep_for(10s, token); });
  ASSERT_TRUE(clock.wait_for_sleepers(1));
  token.cancel();
  EXPECT_EQ(interrupted.get().error(), error::raise("cancelled"));
  EXPECT_EQ(clock.sleep_for(1s, token).error(), error::raise("cancelled"));
  // Two entries for three calls: the interrupted sleep is listed with the full time it asked for,
  // while the one that began with a cancelled token is not listed.
  EXPECT_EQ(clock.sleeps(), (std::vector<Duration>{10s, 10s}));
}

// In the default mode a sleep adds its length to the clock and returns, so 400 ms and 800 ms make
// 1200 ms with a single thread.
TEST(ManualClock, AutoAdvanceMovesTimeAtOnce) {
  ManualClock clock;
  const TimePoint start = clock.now();
  EXPECT_TRUE(clock.sleep_for(400ms, CancelToken::never()));
  EXPECT_TRUE(clock.sleep_for(800ms, CancelToken::never()));
  EXPECT_EQ(clock.now() - start, 1200ms);
}

TEST(RealClock, SleepEndsEarlyOnCancel) {
  CancelToken token;
  token.cancel();
  // The token is cancelled beforehand, so an hour on the real clock returns straight away.
  EXPECT_EQ(real_clock().sleep_for(1h, token).error(), error::raise("cancelled"));
  EXPECT_TRUE(real_clock().sleep_for(0ms, CancelToken::never()));
}

// The window doubles from 400 ms with each failure and stops at 15000 ms. Half of it is always
// waited and the draw adds up to the other half. After 3 failures the window is 3200 ms, so a draw
// of 17 gives 1600 + 17 = 1617. After 6 it would be 25600, is capped at 15000, and the delay lies
// between 7500 and 15000.
TEST(Backoff, DelaysFollowTheCappedDoublingWithJitter) {
  constexpr std::uint64_t top = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint32_t failed;
    std::uint64_t drawn;
    std::int64_t expected_ms;
  };
  const std::vector<Case> cases = {
      {0, 0, 200},   {1, 0, 400},     {1, top, 800},   {2, 0, 800},     {2, top, 1600}, {3, 0, 1600},
      {3, 17, 1617}, {3, top, 3200},  {4, 0, 3200},    {4, top, 6400},  {5, 0, 6400},   {5, top, 12800},
      {6, 0, 7500},  {6, top, 15000}, {7, top, 15000}, {1000, 0, 7500},
  };
  for (const auto& c : cases) {
    // The sequence cuts a draw down to the range asked for, so top stands for the largest jitter
    // at every step.
    SequenceRandom random({c.drawn});
    EXPECT_EQ(backoff_delay(c.failed, random).count(), c.expected_ms) << "after " << c.failed;
  }
}

TEST(Backoff, FastRandomStaysInRange) {
  // The upper bound is itself a possible result, and a bound of 0 leaves only 0.
  for (std::uint64_t max : {0ull, 1ull, 400ull, 7500ull}) {
    for (int i = 0; i < 1000; ++i) EXPECT_LE(fast_random().uniform(max), max);
  }
  // Pins the helper that the delay table relies on: 5 fits, 9 is cut to 3, and then the list
  // starts again with 5.
  SequenceRandom sequence({5, 9});
  EXPECT_EQ(sequence.uniform(100), 5u);
  EXPECT_EQ(sequence.uniform(3), 3u);
  EXPECT_EQ(sequence.uniform(100), 5u);
}

// ----- pools and groups -----------------------------------------------------------------------

TEST(ThreadPool, JobResultsAndExceptionsBecomeValues) {
  ThreadPool pool({.name = "test", .max_threads = 4});
  auto value = pool.submit([] { return 42; });
  // A job that returns a Result is not wrapped in a second one: its own error comes out of join
  // unchanged.
  auto failure = pool.submit([]() -> Result<int> { return std::unexpected(error::raise("not_found", "x")); });
  auto nothing = pool.submit([] {});
  auto thrown = pool.submit([]() -> int { throw std::runtime_error("boom"); });
  // A thrown value that is not a std::exception has no message, so it is reported with a fixed
  // text.
  auto odd = pool.submit([] { throw 7; });

  EXPECT_EQ(value.join(), 42);
  EXPECT_EQ(failure.join().error(), error::raise("not_found", "x"));
  EXPECT_TRUE(nothing.join());
  auto thrown_result = thrown.join();
  ASSERT_FALSE(thrown_result);
  EXPECT_EQ(thrown_result.error(), error::worker_failed("boom"));
  EXPECT_EQ(thrown_result.error().code, "internal");
  EXPECT_EQ(odd.join().error(), error::worker_failed("unknown exception"));
  // A result is handed out once.
  EXPECT_EQ(value.join().error(), error::worker_failed("task already joined"));
}

// The outer job occupies a thread while it waits for the inner one, so the pool has to get the
// inner job run in spite of that. If the inner job failed, value_or(0) would make the sum 1 and
// not 2.
TEST(ThreadPool, JobWaitingForAnotherJobOfTheSamePoolFinishes) {
  ThreadPool pool({.name = "nested", .max_threads = 8});
  auto outer = pool.submit([&] {
    auto inner = pool.submit([] { return 1; });
    return inner.join().value_or(0) + 1;
  });
  EXPECT_EQ(outer.join(), 2);
}

// With one thread most of the fifty jobs are likely to be still queued when the inner scope ends,
// so the destructor has to work through the queue. The counter and the tasks are declared outside
// that scope because they are used after the pool is gone.
TEST(ThreadPool, DestructorRunsEveryQueuedJob) {
  std::atomic<int> ran{0};
  std::vector<Task<void>> tasks;
  {
    ThreadPool pool({.name = "fixed", .min_threads = 1, .max_threads = 1});
    for (int i = 0; i < 50; ++i) tasks.push_back(pool.submit([&] { ++ran; }));
    EXPECT_EQ(pool.thread_count(), 1u);
  }
  EXPECT_EQ(ran.load(), 50);
  for (auto& task : tasks) EXPECT_TRUE(task.ready());
}

// Each job counts itself in and waits until three are running, which makes the group fill up to
// its limit. The peak must be exactly 3: more would break the limit, less would mean that jobs
// were not run side by side.
TEST(TaskGroup, NeverRunsMoreThanItsLimit) {
  constexpr std::size_t limit = 3;
  constexpr int jobs = 20;
  ThreadPool pool({.name = "group", .max_threads = 16});
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t running = 0;
  std::size_t peak = 0;
  bool all_spawned = false;

  // Declared after the mutex, the condition variable and the counters, so it is destroyed before
  // them and its jobs do not outlive what they refer to.
  TaskGroup<int> group(pool, limit);
  for (int i = 0; i < jobs; ++i) {
    ASSERT_TRUE(group.spawn([&, i] {
      std::unique_lock lock(mutex);
      peak = std::max(peak, ++running);
      changed.notify_all();
      // Hold the slot until the group is full (or nothing more comes), so that a group that
      // let more through would be caught with more than `limit` running.
      changed.wait(lock, [&] { return running >= limit || all_spawned; });
      --running;
      return i;
    }));
  }
  {
    std::lock_guard lock(mutex);
    // Set under the mutex, so that a job cannot test the condition, miss the change and then sleep
    // through the notification. Without it the last jobs, fewer than three, would wait forever.
    all_spawned = true;
  }
  changed.notify_all();

  int sum = 0;
  int count = 0;
  // The loop ends when next has nothing more to hand out. The first dereference gives the job's
  // Result, the second its number; the results may come in any order, so only their count and sum
  // are checked, here 20 and 190.
  while (auto result = group.next()) {
    ASSERT_TRUE(*result);
    sum += **result;
    ++count;
  }
  EXPECT_EQ(count, jobs);
  EXPECT_EQ(sum, jobs * (jobs - 1) / 2);
  EXPECT_EQ(peak, limit);
}

TEST(TaskGroup, ReportsFailuresAndJoinsBeforeItGoesAway) {
  ThreadPool pool({.name = "group", .max_threads = 4});
  std::atomic<bool> finished{false};
  {
    TaskGroup<void> group(pool, 2);
    ASSERT_TRUE(group.spawn([] { throw std::logic_error("bad state"); }));
    auto failure = group.next();
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->error(), error::worker_failed("bad state"));
    // The only job has been collected, so there is nothing to take and try_next does not wait.
    EXPECT_FALSE(group.try_next().has_value());

    ASSERT_TRUE(group.spawn([&] {
      // Gives the job some length, so that it is probably still running when the group goes out of
      // scope.
      for (int i = 0; i < 1000; ++i) std::this_thread::yield();
      finished = true;
    }));
    CancelToken cancelled;
    cancelled.cancel();
    // One of the two slots is free, so the refusal comes from the token and not from a full group.
    EXPECT_EQ(group.spawn([] {}, cancelled).error(), error::raise("cancelled"));
  }
  // The flag is set at the end of the job, so it is true here only if leaving the scope waited for
  // that job.
  EXPECT_TRUE(finished.load());
}

// ----- processors and zstd --------------------------------------------------------------------

TEST(Processors, CountFollowsTheAffinityMask) {
  EXPECT_GE(available_processors(), 1u);
  // A thread restricted to one CPU sees one.
  std::size_t seen = 0;
  // The restriction applies only to the calling thread, so it is made in a separate one and the
  // rest of the test program keeps its processors.
  std::thread restricted([&] {
    cpu_set_t set;
    CPU_ZERO(&set);
    ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    // Looks for a processor this thread may already use, because number 0 need not be in the mask
    // when the tests run in a container.
    int first = 0;
    while (!CPU_ISSET(first, &set)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(sched_setaffinity(0, sizeof one, &one), 0);
    seen = available_processors();
  });
  restricted.join();
  EXPECT_EQ(seen, 1u);
}

// Two calls on one thread must give the same pointer, and another thread must get a different one,
// since a zstd context may not be used by two threads at once.
TEST(ThreadDctx, OneContextPerThreadReusedAcrossCalls) {
  auto first = thread_dctx();
  auto again = thread_dctx();
  ASSERT_TRUE(first && again);
  EXPECT_EQ(*first, *again);

  ZSTD_DCtx* other = nullptr;
  // Only the address is kept. The thread has ended, so the pointer is good for comparing but not
  // for decompressing.
  std::thread([&] { other = thread_dctx().value_or(nullptr); }).join();
  EXPECT_NE(other, nullptr);
  EXPECT_NE(other, *first);

  const std::string text(5000, 'q');
  // The bound is the largest size a frame for this text can have, so the compression does not run
  // out of room; the string is then cut to the size actually written.
  std::string frame(ZSTD_compressBound(text.size()), '\0');
  frame.resize(ZSTD_compress(frame.data(), frame.size(), text.data(), text.size(), 3));
  Runtime runtime({.blocking_threads = 2});
  // Uses the context on a pool thread for a real frame. The job refers to text and frame by
  // reference, which holds because join below waits for it before they go away.
  auto decoded = runtime.blocking().submit([&]() -> Result<std::string> {
    auto context = thread_dctx();
    if (!context) return std::unexpected(context.error());
    std::string out(text.size(), '\0');
    const std::size_t n = ZSTD_decompressDCtx(*context, out.data(), out.size(), frame.data(), frame.size());
    // zstd returns errors in the same number as the size, so it has to be tested before it is used
    // as a length.
    if (ZSTD_isError(n)) return std::unexpected(error::raise("internal", ZSTD_getErrorName(n)));
    out.resize(n);
    return out;
  });
  EXPECT_EQ(decoded.join(), text);
}

}  // namespace
}  // namespace quarnelith::runtime
