/*
 * Checks how the launcher's shared state moves through the life of a task: begin_task fills a
 * single slot, finish_task empties it and records an install or an error, and fail_task records an
 * error without needing a task. Most tests build a rig, make these calls and then read the fields
 * under the state's lock. Other tests cover the process-wide claim for showing the main window and
 * the ordering of versions. The last test runs starts, ends, failures and snapshots on several
 * threads at once.
 */
#include "quarnelith/launcher/state.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarnelith/app_testing/launcher_rig.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/launcher/emitter.hpp"
#include "quarnelith/launcher/errors.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/runtime/cancel.hpp"

namespace quarnelith::launcher {
namespace {

using app_testing::FakeShell;
using app_testing::LauncherRig;

// The first text is the error's code and the second its detail, as the error id test checks.
Error network_down() { return error::raise("offline", "connection refused"); }

TEST(TaskLifecycle, SecondTaskIsBusyAndLeavesTheRunningOneAlone) {
  LauncherRig rig;
  auto first = begin_task(*rig.state, TaskKind::install, "1.0.0");
  ASSERT_TRUE(first);
  first->progress->bytes_done = 7;

  auto second = begin_task(*rig.state, TaskKind::repair, "1.0.0");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind, ErrorKind::Busy);
  EXPECT_EQ(second.error().code, "busy");
  EXPECT_EQ(second.error().message, "A download is already running.");
  EXPECT_FALSE(second.error().retryable);

  auto fields = rig.state->lock();
  ASSERT_TRUE(fields->task);
  EXPECT_EQ(fields->task->kind, TaskKind::install);
  // Comparing the progress pointer and the cancel token, not only the kind, proves that the
  // refused start replaced nothing. A caller holding the first task can still report to it and
  // cancel it.
  EXPECT_EQ(fields->task->progress, first->progress);
  EXPECT_TRUE(fields->task->cancel.same_as(first->cancel));
  EXPECT_EQ(fields->task->progress->bytes_done, 7u);
}

TEST(TaskLifecycle, BeginClearsATaskErrorButKeepsAGameError) {
  struct Case {
    std::string action;
    bool kept;
  };
  // The action stored with the error decides, not the kind being started: an install here also
  // clears the error of an update or a repair. Only "game" survives.
  for (const Case& c : {Case{"install", false}, Case{"update", false}, Case{"repair", false}, Case{"game", true}}) {
    SCOPED_TRACE(c.action);
    LauncherRig rig;
    fail_task(*rig.state, c.action, network_down());
    ASSERT_TRUE(begin_task(*rig.state, TaskKind::install, "1.0.0"));
    EXPECT_EQ(rig.state->lock()->error.has_value(), c.kept);
  }
}

TEST(TaskLifecycle, ErrorIdsStartAtOneAndKeepRisingAfterADismissal) {
  LauncherRig rig;
  fail_task(*rig.state, "install", network_down());
  EXPECT_EQ(rig.state->lock()->error->id, 1u);
  // Only the stored error is cleared. The id counter is separate, so the next error gets 2 and
  // cannot be mistaken for the dismissed one.
  rig.state->lock()->error.reset();  // what dismiss_error does
  fail_task(*rig.state, "game", network_down());
  auto fields = rig.state->lock();
  EXPECT_EQ(fields->error->id, 2u);
  EXPECT_EQ(fields->error->action, "game");
  EXPECT_EQ(fields->error->code, "offline");
  EXPECT_EQ(fields->error->detail, "connection refused");
  EXPECT_EQ(fields->error->at, *rig.wall_ms);
}

TEST(TaskLifecycle, SuccessRecordsTheInstallAsksForAttentionOnlyWithoutFocusAndMeasuresTheDisk) {
  for (bool focused : {false, true}) {
    SCOPED_TRACE(focused);
    LauncherRig rig;
    rig.shell->set_focused(focused);
    ASSERT_TRUE(begin_task(*rig.state, TaskKind::update, "2.0.0"));
    // Changed after the task has begun, so the 123 found later can only have been measured by
    // finish_task.
    rig.shell->set_free_space(123);
    // begin_task has already signalled a change. Unless that signal is consumed here, the
    // pending() check at the end would pass even if finish_task signalled nothing.
    rig.state->snapshot_changed.wait_for(std::chrono::seconds(0), runtime::CancelToken::never());  // drain
    finish_task(*rig.state, TaskKind::update, std::string("2.0.0"), nullptr);

    auto fields = rig.state->lock();
    EXPECT_FALSE(fields->task);
    EXPECT_EQ(fields->disk_free, 123u);
    ASSERT_TRUE(fields->last_install);
    EXPECT_EQ(fields->last_install->kind, TaskKind::update);
    EXPECT_EQ(fields->last_install->version, "2.0.0");
    EXPECT_EQ(fields->last_install->at, *rig.wall_ms);
    EXPECT_FALSE(fields->error);
    fields.unlock();
    EXPECT_EQ(rig.shell->attention_requests(), focused ? 0u : 1u);
    // A success leaves the taskbar alone, and so does the start; only the failure below makes a
    // call.
    EXPECT_TRUE(rig.shell->taskbar_calls().empty());
    EXPECT_TRUE(rig.state->snapshot_changed.pending());
  }
}

TEST(TaskLifecycle, FailureBecomesTheErrorAndSetsTheTaskbarToError) {
  LauncherRig rig;
  ASSERT_TRUE(begin_task(*rig.state, TaskKind::repair, "1.0.0"));
  finish_task(*rig.state, TaskKind::repair, std::unexpected(error::raise("disk_full", "no room")), nullptr);
  auto fields = rig.state->lock();
  EXPECT_FALSE(fields->task);
  ASSERT_TRUE(fields->error);
  EXPECT_EQ(fields->error->action, "repair");
  EXPECT_EQ(fields->error->kind, ErrorKind::DiskFull);
  EXPECT_FALSE(fields->last_install);
  fields.unlock();
  // The whole list is compared, so exactly one call may have been made across the start and the
  // failure.
  EXPECT_EQ(rig.shell->taskbar_calls(), (std::vector<FakeShell::TaskbarCall>{{TaskbarStatus::error, 100}}));
}

TEST(TaskLifecycle, FinishWithAnEmptySlotStillMeasuresHandlesAndWakes) {
  LauncherRig rig;
  rig.shell->set_free_space(std::nullopt);
  // No task was begun, yet the outcome is handled in full: the disk is measured, the error stored
  // and waiters woken.
  finish_task(*rig.state, TaskKind::install, std::unexpected(network_down()), nullptr);
  auto fields = rig.state->lock();
  EXPECT_FALSE(fields->disk_free);  // a failed query leaves no figure
  EXPECT_TRUE(fields->error);
  fields.unlock();
  EXPECT_TRUE(rig.state->snapshot_changed.pending());
}

// A paused download's staging directory, as the engine leaves it, for the sample release.
std::filesystem::path paused_download(LauncherRig& rig) {
  const auto dir = rig.engine->layout.staging / install::build_dir_name("1.0.0", 10);
  // A subdirectory makes the directory non-empty, so discarding it takes a recursive removal.
  std::filesystem::create_directories(dir / "files");
  return dir;
}

TEST(TaskLifecycle, OnlyACancelledTaskThatAskedForDiscardWithAConfigurationDiscards) {
  struct Case {
    const char* name;
    bool discard;
    bool with_config;
    bool cancelled;
    bool removed;
  };
  // Removal needs all three at once: a discard request, a configuration and a cancelled outcome.
  // Each later row takes one away and expects the directory to stay.
  const Case cases[] = {
      {"cancelled with discard", true, true, true, true},
      {"cancelled without discard", false, true, true, false},
      {"discard without a configuration", true, false, true, false},
      {"success after a discard request", true, true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherRig rig;
    const auto staging = paused_download(rig);
    ASSERT_TRUE(begin_task(*rig.state, TaskKind::install, "1.0.0"));
    // The flag belongs to the running task, so it can be set only after begin_task has filled the
    // slot.
    if (c.discard) rig.state->lock()->task->discard = true;  // what cancel_task with discard does
    auto config = c.with_config ? app_testing::sample_config("live", "https://cdn.quarnelith.example") : nullptr;
    Result<std::string> outcome =
        c.cancelled ? Result<std::string>(std::unexpected(error::raise("cancelled"))) : Result<std::string>("1.0.0");
    finish_task(*rig.state, TaskKind::install, outcome, config);
    EXPECT_EQ(std::filesystem::exists(staging), !c.removed);
    EXPECT_FALSE(rig.state->lock()->error);  // a cancel is no error
  }
}

TEST(TaskLifecycle, CurrentChannelIsACopyOfTheSelection) {
  LauncherRig rig;
  EXPECT_EQ(current_channel(*rig.state), "live");
  rig.state->lock()->channel = "beta";
  EXPECT_EQ(current_channel(*rig.state), "beta");
}

TEST(MainWindowShown, OnlyTheFirstClaimWins) {
  std::atomic<int> winners{0};
  std::vector<std::thread> threads;
  // The claim takes no state argument and holds for the whole process, so this test expects that
  // nothing has claimed it earlier in the same run.
  for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += claim_main_window_shown() ? 1 : 0; });
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(winners, 1);
  EXPECT_FALSE(claim_main_window_shown());
}

TEST(Versions, BuildMetadataRanksLast) {
  struct Case {
    const char* a;
    const char* b;
    bool above;
  };
  // Build metadata counts only when the rest is equal, so 1.1.0+999 stays below 1.2.0. Numeric
  // parts compare as numbers: +10 is above +9, though as text it would be below. A word ranks
  // above a number, and any metadata above none.
  const Case cases[] = {
      {"1.2.0", "1.1.9", true},
      {"1.1.9", "1.2.0", false},
      {"1.2.0", "1.2.0", false},
      {"1.2.0", "1.2.0-rc.1", true},
      {"1.2.0-rc.2", "1.2.0-rc.10", false},
      {"1.2.0+2", "1.2.0+1", true},
      {"1.2.0+10", "1.2.0+9", true},
      {"1.2.0+a", "1.2.0+9", true},
      {"1.2.0+1", "1.2.0", true},
      {"1.2.0", "1.2.0+1", false},
      {"1.2.0+1.b", "1.2.0+1.a", true},
      {"1.1.0+999", "1.2.0", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " vs " + c.b);
    EXPECT_EQ(version_above(*semver::parse(c.a), *semver::parse(c.b)), c.above);
  }
}

// Many threads start, finish and fail tasks and build snapshots at once; run under
// ThreadSanitizer this shows the state's fields are only touched under its lock.
TEST(TaskLifecycle, ConcurrentBeginFinishFailAndSnapshotsStayConsistent) {
  LauncherRig rig(
      app_testing::RigOptions{.config = HeldConfig{app_testing::sample_config("live", "https://cdn.quarnelith.example"),
                                                   1, remote::ConfigSource::Network}});
  constexpr int kRounds = 200;
  std::atomic<int> started{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        auto task = begin_task(*rig.state, static_cast<TaskKind>(t), "1.0.0");
        // The other threads compete for the same slot, so a refusal is normal here and is counted,
        // not treated as a failure.
        if (!task) {
          ++refused;
          continue;
        }
        ++started;
        task->progress->download_total = 1000;
        // Reaches 1990 against a total of 1000, so the later rounds also test that the fraction
        // stays at or below 1. These writes happen without the state's lock while snapshots read
        // the same counters.
        task->progress->download_done = static_cast<std::uint64_t>(i) * 10;
        task->progress->phase = TaskPhase::Downloading;
        Result<std::string> outcome =
            i % 3 == 0 ? Result<std::string>(std::unexpected(error::raise("io", "x"))) : Result<std::string>("1.0.0");
        finish_task(*rig.state, static_cast<TaskKind>(t), outcome, nullptr);
      }
    });
  }
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) fail_task(*rig.state, "game", launcher::errors::raise("game_crashed", "boom"));
  });
  // Filled by one thread only and read after all are joined, so it needs no lock.
  std::vector<std::uint64_t> revs;
  threads.emplace_back([&] {
    for (int i = 0; i < kRounds; ++i) {
      auto document = nlohmann::json::parse(snapshot_json(*rig.state));
      revs.push_back(document["rev"].get<std::uint64_t>());
      // The task is null whenever the builder looks between two tasks.
      const double fraction = document["task"].is_null() ? 0.0 : document["task"]["progress"]["fraction"].get<double>();
      EXPECT_GE(fraction, 0.0);
      EXPECT_LE(fraction, 1.0);
    }
  });
  for (auto& thread : threads) thread.join();

  EXPECT_EQ(started + refused, 3 * kRounds);
  auto fields = rig.state->lock();
  EXPECT_FALSE(fields->task);
  // Only snapshots raise the revision: 200 builds give exactly 200, whatever the other threads
  // did.
  EXPECT_EQ(fields->rev, static_cast<std::uint64_t>(kRounds));
  // One id per recorded error: every game error and every third task outcome.
  EXPECT_GE(fields->next_error_id, static_cast<std::uint64_t>(kRounds));
  EXPECT_TRUE(std::is_sorted(revs.begin(), revs.end()));
}

}  // namespace
}  // namespace quarnelith::launcher
