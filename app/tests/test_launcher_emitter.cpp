#include "quarnelith/launcher/emitter.hpp"

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarnelith/app_testing/launcher_rig.hpp"
#include "quarnelith/log.hpp"

namespace quarnelith::launcher {
namespace {

using app_testing::FakeShell;
using app_testing::LauncherRig;
using app_testing::RigOptions;
using Call = TaskbarMemory::Call;
using namespace std::chrono_literals;

TEST(TaskbarPercent, CapsAt100AndNeverDividesByZero) {
  struct Case {
    std::uint64_t done, total, percent;
  };
  const Case cases[] = {
      {0, 0, 0},
      {5, 0, 0},
      {0, 10, 0},
      {1, 3, 33},
      {2, 3, 66},
      {10, 10, 100},
      {11, 10, 100},
      {UINT64_MAX, UINT64_MAX, 100},  // done × 100 does not fit 64 bits: still 100, not 1
      {UINT64_MAX - 1, UINT64_MAX, 99},
      {UINT64_MAX / 2, UINT64_MAX, 49},
      {UINT64_MAX, 1, 100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
    EXPECT_EQ(taskbar_percent(c.done, c.total), c.percent);
  }
}

TEST(TaskbarMemory, CallsOnlyWhenWhatItShowsChanges) {
  TaskbarMemory memory;
  // Not set yet: the first pass always sets it, also to nothing.
  EXPECT_EQ(memory.update(std::nullopt), (Call{TaskbarStatus::none, 0}));
  EXPECT_EQ(memory.update(std::nullopt), std::nullopt);
  EXPECT_EQ(memory.update(0), (Call{TaskbarStatus::normal, 0}));
  EXPECT_EQ(memory.update(0), std::nullopt);
  EXPECT_EQ(memory.update(40), (Call{TaskbarStatus::normal, 40}));
  EXPECT_EQ(memory.update(40), std::nullopt);
  EXPECT_EQ(memory.update(std::nullopt), (Call{TaskbarStatus::none, 0}));
  TaskbarMemory fresh;
  EXPECT_EQ(fresh.update(7), (Call{TaskbarStatus::normal, 7}));
}

// Runs the emitter on its own thread over a blocking manual clock; stops and joins it at the end.
class EmitterTest : public ::testing::Test {
 protected:
  EmitterTest() : rig_(RigOptions{.clock_mode = runtime::ManualClock::Mode::blocking}) {}
  ~EmitterTest() override {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }
  void start() {
    thread_ = std::thread([state = rig_.state, stop = stop_] { snapshot_emitter(state, stop); });
  }
  // Waits until the emitter has begun its `n`-th clock sleep (the post-emission pause or a tick
  // wait) and blocks in it.
  void wait_for_sleep(std::size_t n) { ASSERT_TRUE(app_testing::wait_for_sleep(*rig_.clock, n)) << n; }
  std::uint64_t rev_of(std::size_t emission) {
    return nlohmann::json::parse(rig_.shell->emissions().at(emission).payload)["rev"].get<std::uint64_t>();
  }

  LauncherRig rig_;
  runtime::CancelToken stop_;
  std::thread thread_;
};

TEST_F(EmitterTest, NothingChangingSendsNothing) {
  start();
  rig_.clock->advance(10s);
  // The emitter waits for a wake-up only: it neither sleeps on the clock nor emits.
  EXPECT_FALSE(rig_.shell->wait_for_emissions(1, 50ms));
  EXPECT_TRUE(rig_.clock->sleeps().empty());
}

TEST_F(EmitterTest, TenWakeUpsInOneTickGiveAtMostTwoSnapshots) {
  start();
  for (int i = 0; i < 10; ++i) rig_.state->snapshot_changed.notify();
  ASSERT_TRUE(rig_.shell->wait_for_emissions(1));
  wait_for_sleep(1);  // the pause after the first emission
  EXPECT_EQ(rig_.clock->sleeps().back(), std::chrono::duration_cast<runtime::Duration>(kEmitPause));
  rig_.clock->advance(kEmitPause);
  // Wake-ups stored while the first emission ran collapse into one more.
  if (rig_.shell->wait_for_emissions(2, 200ms)) {
    wait_for_sleep(2);
    rig_.clock->advance(kEmitPause);
  }
  EXPECT_FALSE(rig_.shell->wait_for_emissions(3, 100ms));
  EXPECT_LE(rig_.shell->emission_count(), 2u);
  EXPECT_EQ(rig_.shell->emissions().front().event, "launcher://snapshot");
  EXPECT_EQ(rev_of(0), 1u);
  // No task ever ran: the taskbar was cleared once and not touched again.
  EXPECT_EQ(rig_.shell->taskbar_calls(), (std::vector<FakeShell::TaskbarCall>{{TaskbarStatus::none, 0}}));
}

TEST_F(EmitterTest, AFailedEmissionIsLoggedAndTheLoopGoesOn) {
  log::Capture logs;
  rig_.shell->set_emit_failure("the web view is gone");
  start();
  rig_.state->snapshot_changed.notify();
  wait_for_sleep(1);
  EXPECT_EQ(logs.messages(log::Level::Warn, kLogTarget),
            std::vector<std::string>{"cannot emit snapshot: the web view is gone"});
  EXPECT_EQ(rig_.shell->taskbar_calls().size(), 1u);  // the rest of the pass still ran
  rig_.shell->set_emit_failure(std::nullopt);
  rig_.clock->advance(kEmitPause);
  rig_.state->snapshot_changed.notify();
  ASSERT_TRUE(rig_.shell->wait_for_emissions(1));
  EXPECT_EQ(rev_of(0), 2u);  // a fresh snapshot, not the lost one again
}

TEST_F(EmitterTest, ARunningTaskEmitsEveryTickAndTheTaskbarFollowsItsPercentage) {
  auto task = begin_task(*rig_.state, TaskKind::install, "1.0.0");  // wakes the emitter once
  ASSERT_TRUE(task);
  task->progress->bytes_total = 200;
  task->progress->bytes_done = 50;
  start();
  ASSERT_TRUE(rig_.shell->wait_for_emissions(1));
  // Each pass: the 80 ms pause, then a tick wait until the next 100 ms boundary.
  std::size_t sleeps = 0;
  for (std::size_t emitted = 1; emitted < 4; ++emitted) {
    wait_for_sleep(++sleeps);  // pause
    rig_.clock->advance(kEmitPause);
    wait_for_sleep(++sleeps);  // tick
    EXPECT_EQ(rig_.clock->sleeps().back(), 20ms);
    if (emitted == 2) task->progress->bytes_done = 150;
    rig_.clock->advance(20ms);
    ASSERT_TRUE(rig_.shell->wait_for_emissions(emitted + 1));
  }
  EXPECT_EQ(rev_of(3), rev_of(0) + 3);  // unchanged counters still go out, each with a new rev
  EXPECT_EQ(rig_.shell->taskbar_calls(),
            (std::vector<FakeShell::TaskbarCall>{{TaskbarStatus::normal, 25}, {TaskbarStatus::normal, 75}}));

  // The task ends: the next pass clears the taskbar, and then the emitter waits for wake-ups only.
  wait_for_sleep(++sleeps);
  finish_task(*rig_.state, TaskKind::install, std::string("1.0.0"), nullptr);
  rig_.clock->advance(kEmitPause);
  ASSERT_TRUE(rig_.shell->wait_for_emissions(5));
  wait_for_sleep(++sleeps);
  EXPECT_EQ(rig_.shell->taskbar_calls().back(), (FakeShell::TaskbarCall{TaskbarStatus::none, 0}));
  rig_.clock->advance(kEmitPause);
  rig_.clock->advance(1s);
  EXPECT_FALSE(rig_.shell->wait_for_emissions(6, 100ms));
}

TEST_F(EmitterTest, MissedTicksComeOnceAndLaterOnesKeepTheTimersSchedule) {
  ASSERT_TRUE(begin_task(*rig_.state, TaskKind::repair, "1.0.0"));
  start();                                         // the timer's schedule: every 100 ms from now (0)
  ASSERT_TRUE(rig_.shell->wait_for_emissions(1));  // at 0, for the stored wake-up
  wait_for_sleep(1);
  rig_.clock->advance(kEmitPause);  // 80
  wait_for_sleep(2);
  EXPECT_EQ(rig_.clock->sleeps()[1], 20ms);  // up to the tick at 100
  rig_.clock->advance(1000ms);               // 1080: ten ticks went by while the emitter was held up
  ASSERT_TRUE(rig_.shell->wait_for_emissions(2));
  wait_for_sleep(3);
  EXPECT_EQ(rig_.shell->emission_count(), 2u);  // one late tick, not a burst of ten
  // From here each pass pauses 80 ms and then waits for the next boundary of the schedule,
  // which the pause may already have passed (a late tick, delivered at once).
  const std::vector<runtime::Duration> tick_waits = {0ms, 0ms, 0ms, 0ms, 20ms};  // at 1160, 1240, 1320, 1400, 1480
  for (std::size_t pass = 0; pass < tick_waits.size(); ++pass) {
    SCOPED_TRACE(pass);
    const std::size_t before = rig_.clock->sleeps().size();
    rig_.clock->advance(kEmitPause);
    if (tick_waits[pass] == 0ms) {
      ASSERT_TRUE(rig_.shell->wait_for_emissions(3 + pass));
      wait_for_sleep(before + 2);
    } else {
      wait_for_sleep(before + 1);
    }
    EXPECT_EQ(rig_.clock->sleeps()[before], tick_waits[pass]);
  }
}

}  // namespace
}  // namespace quarnelith::launcher
