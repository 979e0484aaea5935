// The self-update's state machine against a loopback feed, with a clock the test moves.
#include <algorithm>
#include <condition_variable>
#include <future>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "feed_fixture.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/updater/errors.hpp"
#include "quarnelith/updater/service.hpp"

namespace quarnelith::updater {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using runtime::Duration;
using runtime::TimePoint;
using test::FeedServer;
using test::version;

constexpr auto kGuard = 30s;  // real time; only keeps a broken test from hanging

// Sleeps block until the test moves time past their end or their token is cancelled; sleeps of
// one chosen length may pass at once instead (the install's 100 ms polls).
class TestClock final : public runtime::Clock {
 public:
  TimePoint now() const override {
    std::lock_guard lock(mutex_);
    return now_;
  }

  // Notes the sleep, then blocks until now_ reaches the deadline or the token is cancelled. Real
  // time plays no part, so a test that never moves the clock leaves the sleeper blocked.
  Status sleep_for(Duration duration, const runtime::CancelToken& token) override {
    auto cancelled = std::make_shared<bool>(false);
    // Registered before the mutex is taken, because the callback locks the same mutex. Should the
    // token already be cancelled and the callback run at once, it would otherwise deadlock.
    auto registration = token.on_cancel([this, cancelled] {
      {
        // The flag changes under the mutex, so the change can't slip in between the sleeper's look
        // at it and the start of its wait, where the wake-up would be lost.
        std::lock_guard lock(mutex_);
        *cancelled = true;
      }
      changed_.notify_all();
    });
    std::unique_lock lock(mutex_);
    // An index and not a reference: another thread's sleep may grow the vector and move its
    // elements while this one blocks.
    const std::size_t index = sleeps_.size();
    sleeps_.push_back({duration, true});
    if (auto_advance_ && duration == *auto_advance_) now_ += duration;
    // An automatic sleep has already moved now_, so its deadline is now_ itself and the wait ends
    // at once. At time 0 a 100 ms poll sets now_ to 100 ms with the deadline at 100 ms, while an 8
    // s sleep leaves now_ at 0 with the deadline at 8 s.
    const TimePoint deadline = now_ + (auto_advance_ && duration == *auto_advance_ ? Duration(0) : duration);
    // Wakes wait_for_sleep, which watches for the new entry.
    changed_.notify_all();
    changed_.wait(lock, [&] { return *cancelled || now_ >= deadline; });
    sleeps_[index].blocked = false;
    // When the token is cancelled but the deadline has been reached as well, the sleep counts as
    // completed.
    const bool was_cancelled = *cancelled && now_ < deadline;
    lock.unlock();
    changed_.notify_all();
    if (was_cancelled) return std::unexpected(error::raise("cancelled"));
    return {};
  }

  // Sleepers measure from the time at which they began. A test must therefore wait for the sleep
  // to begin before it moves the clock, or the sleep starts late and ends later than intended.
  void advance(Duration duration) {
    {
      std::lock_guard lock(mutex_);
      now_ += duration;
    }
    changed_.notify_all();
  }
  // Applies to sleeps of exactly this length that begin from now on. Others, such as the 60 s
  // limit of a check, go on blocking.
  void auto_advance(Duration duration) {
    std::lock_guard lock(mutex_);
    auto_advance_ = duration;
  }
  // Waits until the n-th sleep (from 1) has begun and still blocks.
  bool wait_for_sleep(std::size_t n) {
    std::unique_lock lock(mutex_);
    // Returns false when the guard runs out. An entry that has begun but already ended doesn't
    // satisfy it, so a true result means that advance() will act on that sleep.
    return changed_.wait_for(lock, kGuard, [&] { return sleeps_.size() >= n && sleeps_[n - 1].blocked; });
  }
  // Lists the sleeps in the order they began, ended ones included, as entries are never removed.
  std::vector<Duration> sleeps() const {
    std::lock_guard lock(mutex_);
    std::vector<Duration> out;
    for (const auto& sleep : sleeps_) out.push_back(sleep.duration);
    return out;
  }

 private:
  struct Sleep {
    Duration duration;
    bool blocked;
  };
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  // Time starts at TimePoint{}, which is why the tests can write expected times as TimePoint{}
  // plus the amount they moved.
  TimePoint now_{};
  std::optional<Duration> auto_advance_;
  std::vector<Sleep> sleeps_;
};

// The launcher state as far as the updater sees it, recording every change.
class FakeHost final : public UpdateHost {
 public:
  FakeHost(FeedSettings settings, std::string_view running)
      : running_(version(running)), settings_(std::move(settings)) {}

  const semver::Version& launcher_version() const override { return running_; }
  // Applies the change and records the resulting status under one lock. A change that leaves the
  // status alone, such as download progress, adds the same status to the history again.
  void change_update(const std::function<void(UpdateState&)>& change) override {
    {
      std::lock_guard lock(mutex_);
      change(state_);
      history_.push_back(state_.status);
    }
    changed_.notify_all();
  }
  PendingSlot& pending_update() override { return slot_; }
  runtime::Runtime& runtime() override { return runtime_; }
  const FeedSettings& feed_settings() const override { return settings_; }
  // Counts the request but doesn't end the task. The task stays until its polls run out, so the
  // code under test has to wait for it as it would for a real download.
  bool cancel_running_task() override {
    std::lock_guard lock(mutex_);
    if (!task_) return false;
    cancels_++;
    return true;
  }
  bool task_running() override {
    std::lock_guard lock(mutex_);
    ++polls_;
    // The look that reaches the limit already reports the task as ended. With a limit of 4, looks
    // one to three return true and the fourth returns false.
    if (task_ && task_ends_after_polls_ && polls_ >= *task_ends_after_polls_) task_ = false;
    return task_;
  }
  // Notes the path instead of starting anything. The empty optional reports success.
  std::optional<Failure> restart(const fs::path& executable) override {
    std::lock_guard lock(mutex_);
    restarts_.push_back(executable);
    return std::nullopt;
  }

  UpdateState state() const {
    std::lock_guard lock(mutex_);
    return state_;
  }
  std::vector<UpdateStatus> history() const {
    std::lock_guard lock(mutex_);
    return history_;
  }
  bool wait_for_status(UpdateStatus status) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kGuard, [&] { return state_.status == status; });
  }
  // A game download in the task slot that ends after `polls` looks, or never.
  void run_task(std::optional<int> polls) {
    std::lock_guard lock(mutex_);
    task_ = true;
    task_ends_after_polls_ = polls;
  }
  int cancels() const {
    std::lock_guard lock(mutex_);
    return cancels_;
  }
  std::vector<fs::path> restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

  // Must stay declared above runtime_: members are initialised in the order of declaration, and
  // the runtime's options take this clock.
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();

 private:
  semver::Version running_;
  FeedSettings settings_;
  runtime::Runtime runtime_{runtime::RuntimeOptions{.max_workers = 16, .blocking_threads = 2, .clock = clock}};
  PendingSlot slot_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  UpdateState state_;
  std::vector<UpdateStatus> history_;
  bool task_ = false;
  std::optional<int> task_ends_after_polls_;
  int polls_ = 0;
  int cancels_ = 0;
  std::vector<fs::path> restarts_;
};

// The running program's stand-in, in a folder of its own.
struct Program {
  testing::TempDir dir{"quarnelith-updater"};
  fs::path path = dir / "launcher";
  Program() { testing::write_file(path, "old program"); }
  // Lists everything in the program's folder, so a test can see whether an install left temporary
  // files next to the program.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir.path())) names.push_back(entry.path().filename().string());
    return names;
  }
};

// The order of the members matters. The host is built from settings() which reads the feed and the
// program path, so both must be there first. On the way out the host and its runtime go before the
// server and the folder.
struct Fixture {
  explicit Fixture(std::string_view running = "0.1.1") : host(settings(), running) {}
  FeedSettings settings() {
    FeedSettings s = feed.settings();
    s.executable = program.path;
    return s;
  }
  FeedServer feed;
  Program program;
  FakeHost host;
};

// Holds a request back until the test lets it go (or the guard runs out). Shared with the
// server's handler, which may still be returning from pass() when the test ends.
struct Gate {
  std::promise<void> arrived_promise;
  std::shared_future<void> arrived = arrived_promise.get_future().share();
  std::promise<void> open_promise;
  std::shared_future<void> opened = open_promise.get_future().share();
  // A promise can be fulfilled once and a second set_value would throw, so a repeated request must
  // not announce its arrival again. For the same reason open() may be called one time per gate.
  std::once_flag once;
  // Called by the server's handler: reports that the request has come in, then holds it until
  // open() or the guard.
  void pass() {
    std::call_once(once, [&] { arrived_promise.set_value(); });
    (void)opened.wait_for(kGuard);
  }
  void open() { open_promise.set_value(); }
};

TEST(UpdateLoop, FirstCheckAt8sThenEvery14400sAfterTheCheckEnded) {
  Fixture f;
  f.feed.publish("0.1.1", "same program");
  runtime::CancelToken stop;
  // The thread uses the fixture and the token by reference, so the test has to cancel and join
  // before they go out of scope.
  std::thread loop([&] { update_check_loop(f.host, stop); });

  ASSERT_TRUE(f.host.clock->wait_for_sleep(1));
  EXPECT_EQ(f.host.clock->sleeps(), std::vector<Duration>{8s});
  // Seven of the eight seconds: the loop must still be asleep, with no request made. The next
  // second completes the delay.
  f.host.clock->advance(7s);
  EXPECT_EQ(f.feed.feed_requests(), 0u);
  f.host.clock->advance(1s);
  // The first sleep is the delay and the second is the check's 60 s limit, so the third can't
  // begin until the check has ended. Waiting for it makes the request count and the state below
  // settled values.
  ASSERT_TRUE(f.host.clock->wait_for_sleep(3));  // the check's own limit, then the interval
  EXPECT_EQ(f.feed.feed_requests(), 1u);
  EXPECT_EQ(f.host.state().status, UpdateStatus::up_to_date);
  EXPECT_EQ(f.host.state().last_check_at, TimePoint{} + 8s);

  // The interval began at 8 s, when the check ended, so the next check is due at 14,408 s. This
  // stops one second short of it.
  f.host.clock->advance(14'399s);
  EXPECT_EQ(f.feed.feed_requests(), 1u);
  f.host.clock->advance(1s);
  ASSERT_TRUE(f.host.clock->wait_for_sleep(5));
  EXPECT_EQ(f.feed.feed_requests(), 2u);
  // The whole pattern at once: the delay, then a pair of check limit and interval for both checks.
  EXPECT_EQ(f.host.clock->sleeps(), (std::vector<Duration>{8s, 60s, 14'400s, 60s, 14'400s}));
  stop.cancel();
  loop.join();
}

TEST(UpdateLoop, AFailedCheckIsLoggedAndTheLoopGoesOn) {
  Fixture f;
  f.feed.set_feed_reply(testing::Reply::text(500, "down"));
  // Starts before the loop does, so the warning of the first check is caught.
  log::Capture logs;
  runtime::CancelToken stop;
  std::thread loop([&] { update_check_loop(f.host, stop); });
  ASSERT_TRUE(f.host.clock->wait_for_sleep(1));
  f.host.clock->advance(8s);
  // The third sleep is the next interval. Reaching it shows that the loop outlived the failed
  // check.
  ASSERT_TRUE(f.host.clock->wait_for_sleep(3));
  EXPECT_EQ(f.host.state().status, UpdateStatus::error);
  EXPECT_EQ(f.host.state().error, "The launcher update failed.");
  const auto warnings = logs.messages(log::Level::Warn, kTarget);
  ASSERT_EQ(warnings.size(), 1u);
  // The line carries the user's message, then the error code in brackets, and the details after
  // the colon.
  EXPECT_TRUE(warnings[0].starts_with("launcher update check: The launcher update failed. (launcher_update_failed): "))
      << warnings[0];
  stop.cancel();
  loop.join();
}

TEST(UpdateLoop, ABuildWithoutAKeyNeverChecks) {
  Fixture f;
  // A second host is needed because the fixture's own one has already taken settings with a key.
  FeedSettings settings = f.feed.settings();
  settings.public_key.clear();
  FakeHost host(settings, "0.1.1");
  f.feed.publish("0.2.0", "p");
  // Without a key the check is a quiet "no package" and not an error, so the caller has nothing to
  // report.
  EXPECT_EQ(check_and_download(host), false);
  update_check_loop(host);  // returns at once
  EXPECT_EQ(install_launcher_update(host).error().code, "no_launcher_update");
  EXPECT_EQ(f.feed.feed_requests(), 0u);
  EXPECT_EQ(host.state(), UpdateState{});
  // Not even the first delay may begin. Nothing moves the clock in this test, so a loop that slept
  // would hang it.
  EXPECT_TRUE(host.clock->sleeps().empty());
}

TEST(RefreshRule, CheckAfterRefreshRunsOneCheckAndLogsItsFailure) {
  Fixture f;
  f.feed.publish("0.2.0", "new program");
  check_after_refresh(f.host);
  EXPECT_EQ(f.host.state().status, UpdateStatus::ready);
  // From here any request would end in an error, yet the ready package means that none is made and
  // the count stays at one.
  f.feed.set_feed_reply(testing::Reply::text(500, "down"));
  check_after_refresh(f.host);  // the kept package stands; no request
  EXPECT_EQ(f.feed.feed_requests(), 1u);

  // Needs a fresh fixture, as the first host holds a ready package and would not ask the feed at
  // all.
  Fixture failing;
  failing.feed.set_feed_reply(testing::Reply::text(500, "down"));
  log::Capture logs;
  check_after_refresh(failing.host);
  EXPECT_EQ(logs.messages(log::Level::Warn, kTarget).size(), 1u);
}

TEST(Check, OfferedVersionsAreDownloadedWhateverTheirRank) {
  struct Case {
    std::string running;
    std::string offered;
    bool downloaded;
  };
  // The rule is difference, not rank: 0.0.9 is downloaded over 0.1.1. Build metadata counts as
  // well, so b2 replaces b1 although semver ranks the two as equal.
  for (const auto& c : std::vector<Case>{{"0.1.1", "0.2.0", true},
                                         {"0.1.1", "0.0.9", true},
                                         {"0.1.1", "0.1.1", false},
                                         {"0.1.1+b1", "0.1.1+b1", false},
                                         {"0.1.1+b1", "0.1.1+b2", true}}) {
    SCOPED_TRACE(c.running + " offered " + c.offered);
    Fixture f(c.running);
    const std::string package(50'000, 'n');
    f.feed.publish(c.offered, package, "Fixes.");
    auto checked = check_and_download(f.host);
    ASSERT_TRUE(checked) << checked.error().text();
    EXPECT_EQ(*checked, c.downloaded);
    const UpdateState state = f.host.state();
    // The clock hasn't moved, so the start time is the expected value. It shows that the time of
    // the check was set in both outcomes.
    EXPECT_EQ(state.last_check_at, TimePoint{});
    if (c.downloaded) {
      EXPECT_EQ(state.status, UpdateStatus::ready);
      EXPECT_EQ(state.version, c.offered);
      EXPECT_EQ(state.notes, "Fixes.");
      EXPECT_EQ(state.downloaded_bytes, package.size());
      EXPECT_EQ(state.total_bytes, package.size());
      EXPECT_FALSE(state.error);
      const auto history = f.host.history();
      // How many progress changes are recorded depends on the pieces in which the package arrives.
      // That is why the test fixes just the first three statuses, the last one and a minimum
      // length.
      ASSERT_GE(history.size(), 5u);
      EXPECT_EQ(std::vector(history.begin(), history.begin() + 3),
                (std::vector{UpdateStatus::checking, UpdateStatus::available, UpdateStatus::downloading}));
      EXPECT_EQ(history.back(), UpdateStatus::ready);
    } else {
      EXPECT_EQ(state.status, UpdateStatus::up_to_date);
      EXPECT_FALSE(state.version);
      EXPECT_EQ(f.feed.package_requests(), 0u);
    }
  }
}

TEST(Check, BlankNotesAreAbsentOthersKeptAsReceived) {
  // Blank takes in Unicode spaces such as the no-break space and the em space, not just ASCII
  // ones. Notes with any text keep their outer spaces and newline, so nothing is trimmed.
  for (const auto& [notes, kept] :
       std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>>{{" \n\t \r\n", std::nullopt},
                                                                                      {"\u00a0\u2003\n", std::nullopt},
                                                                                      {std::nullopt, std::nullopt},
                                                                                      {"", std::nullopt},
                                                                                      {"  Fixes\n", "  Fixes\n"}}) {
    Fixture f;
    f.feed.publish("0.2.0", "p", notes);
    ASSERT_TRUE(check_and_download(f.host));
    EXPECT_EQ(f.host.state().notes, kept);
  }
}

TEST(Check, NoAnnouncedSizeLeavesTheTotalAbsent) {
  Fixture f;
  const std::string package(80'000, 'c');
  f.feed.publish("0.2.0", package);
  // A chunked reply has no Content-Length, so the size isn't known ahead. The 80,000 bytes come in
  // ten pieces of 8,000 and are still counted.
  f.feed.edit_package_reply([](testing::Reply& reply) {
    reply.shape = testing::Reply::Shape::Chunked;
    reply.piece_size = 8'000;
  });
  ASSERT_EQ(check_and_download(f.host), true);
  EXPECT_EQ(f.host.state().downloaded_bytes, package.size());
  // Absent, not zero, so that an unknown size can be told from an empty package.
  EXPECT_FALSE(f.host.state().total_bytes);
}

TEST(Check, ACheckWhileAnotherDownloadsReturnsFalseAtOnceAndChangesNothing) {
  Fixture f;
  f.feed.publish("0.2.0", "new program");
  auto gate = std::make_shared<Gate>();
  const testing::Reply package = f.feed.package_reply();
  // The hook owns the gate and a copy of the reply, because the handler may still be running when
  // the test's locals are gone.
  f.feed.set_package_hook([gate, package](const testing::RecordedRequest&) {
    gate->pass();
    return package;
  });
  auto first = std::async(std::launch::async, [&] { return check_and_download(f.host); });
  // Once the package request has arrived the first check is surely in its download, so what
  // follows doesn't depend on timing.
  ASSERT_EQ(gate->arrived.wait_for(kGuard), std::future_status::ready);
  const UpdateState during = f.host.state();
  EXPECT_EQ(during.status, UpdateStatus::downloading);
  // Runs on the test's own thread while the gate is shut. If it waited for the first check it
  // would be stuck until the guard ran out.
  EXPECT_EQ(check_and_download(f.host), false);
  EXPECT_EQ(f.host.state(), during);
  EXPECT_EQ(f.feed.feed_requests(), 1u);
  gate->open();
  EXPECT_EQ(first.get(), true);
  EXPECT_EQ(f.host.state().status, UpdateStatus::ready);

  // A check while the package is ready keeps it and asks nothing.
  const UpdateState ready = f.host.state();
  // True means that a package is ready, not that this call fetched it. The unchanged request count
  // shows the difference.
  EXPECT_EQ(check_and_download(f.host), true);
  EXPECT_EQ(f.host.state(), ready);
  EXPECT_EQ(f.feed.feed_requests(), 1u);
}

TEST(Check, ACheckOver60sEndsOffline) {
  Fixture f;
  f.feed.publish("0.2.0", "p");
  auto gate = std::make_shared<Gate>();
  const testing::Reply feed = f.feed.feed_reply();
  f.feed.set_feed_hook([gate, feed](const testing::RecordedRequest&) {
    gate->pass();
    return feed;
  });
  auto check = std::async(std::launch::async, [&] { return check_and_download(f.host); });
  ASSERT_EQ(gate->arrived.wait_for(kGuard), std::future_status::ready);
  // The check's own 60 s limit has to be running before the clock moves, or the 60 seconds would
  // be counted from a later start.
  ASSERT_TRUE(f.host.clock->wait_for_sleep(1));
  f.host.clock->advance(59s);
  // A wait of zero is just a look: timeout here means that the check is still running at 59 s.
  EXPECT_EQ(check.wait_for(0s), std::future_status::timeout);
  f.host.clock->advance(1s);
  // The gate is still shut, so the check must end through its limit without the server's answer.
  // The gate opens afterwards to let the handler finish.
  auto result = check.get();
  gate->open();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().code, "offline");
  EXPECT_EQ(result.error().kind, ErrorKind::Offline);
  EXPECT_TRUE(result.error().retryable);
  EXPECT_EQ(result.error().details, "the update check timed out");
  const UpdateState state = f.host.state();
  EXPECT_EQ(state.status, UpdateStatus::error);
  EXPECT_EQ(state.error, "Can't reach the Quarnelith servers. Check your connection.");
  // The time recorded is the one at which the check ended, 60 s, and not the one at which it
  // began.
  EXPECT_EQ(state.last_check_at, TimePoint{} + 60s);
}

TEST(Check, DownloadFailureKeepsTheCheckTimeAndCounters) {
  Fixture f;
  // Offers 0.3.0 with a package that was signed for 0.2.0, so the signature is genuine but belongs
  // to another version.
  f.feed.publish("0.3.0", "old but signed", std::nullopt, "0.2.0");
  auto checked = check_and_download(f.host);
  ASSERT_FALSE(checked);
  EXPECT_EQ(checked.error().code, "launcher_update_failed");
  const UpdateState state = f.host.state();
  EXPECT_EQ(state.status, UpdateStatus::error);
  EXPECT_EQ(state.error, "The launcher update failed.");
  EXPECT_EQ(state.version, "0.3.0");
  // "old but signed" is 14 bytes long. The package came in whole, so the refusal happened when it
  // was verified, and the counter keeps its value after the failure.
  EXPECT_EQ(state.downloaded_bytes, 14u);
  EXPECT_EQ(state.last_check_at, TimePoint{});
}

TEST(InstallCommand, InstallsTheVerifiedPackageAndRestarts) {
  Fixture f;
  f.feed.publish("0.2.0", "new program");
  // No check was run before, so the install has to do the check and the download itself.
  ASSERT_TRUE(install_launcher_update(f.host));
  EXPECT_EQ(testing::read_file(f.program.path), "new program");
  EXPECT_EQ(f.host.restarts(), std::vector<fs::path>{f.program.path});
  // Stays at installing after success, because the restarted program is expected to take over from
  // here.
  EXPECT_EQ(f.host.state().status, UpdateStatus::installing);
  EXPECT_EQ(f.program.entries(), std::vector<std::string>{"launcher"});
}

TEST(InstallCommand, WhileAGameDownloadRunsItIsCancelledAndAwaitedAtMost15s) {
  for (const std::optional<int> task_ends_after : {std::optional<int>(4), std::optional<int>()}) {
    SCOPED_TRACE(task_ends_after ? "the task ends" : "the task never ends");
    Fixture f;
    f.feed.publish("0.2.0", "new program");
    ASSERT_EQ(check_and_download(f.host), true);
    // With a limit of 4, three looks find the task running and each is followed by a 100 ms sleep,
    // which makes 300 ms. Without a limit the wait gives up after 150 polls of 100 ms, or 15 s,
    // and installs all the same.
    f.host.run_task(task_ends_after);
    f.host.clock->auto_advance(100ms);
    const TimePoint start = f.host.clock->now();
    ASSERT_TRUE(install_launcher_update(f.host));
    EXPECT_EQ(f.host.cancels(), 1);
    const auto sleeps = f.host.clock->sleeps();
    // Counts just the 100 ms sleeps, since the list also holds the 60 s limit from the check
    // above.
    const auto polls = std::count(sleeps.begin(), sleeps.end(), Duration(100ms));
    EXPECT_EQ(polls, task_ends_after ? 3 : 150);
    EXPECT_EQ(f.host.clock->now() - start, task_ends_after ? Duration(300ms) : Duration(15s));
    EXPECT_EQ(testing::read_file(f.program.path), "new program");
    EXPECT_EQ(f.host.restarts().size(), 1u);
  }
}

TEST(InstallCommand, WhileTheLauncherPackageDownloadsItWaitsForIt) {
  for (const bool download_fails : {false, true}) {
    SCOPED_TRACE(download_fails ? "the download fails" : "the download succeeds");
    Fixture f;
    f.feed.publish("0.2.0", "new program");
    auto gate = std::make_shared<Gate>();
    // The failing case answers 200 with other bytes, so the transfer works and the signature check
    // is what refuses the package.
    const testing::Reply package =
        download_fails ? testing::Reply::text(200, "something else") : f.feed.package_reply();
    f.feed.set_package_hook([gate, package](const testing::RecordedRequest&) {
      gate->pass();
      return package;
    });
    auto check = std::async(std::launch::async, [&] { return check_and_download(f.host); });
    ASSERT_EQ(gate->arrived.wait_for(kGuard), std::future_status::ready);
    auto install = std::async(std::launch::async, [&] { return install_launcher_update(f.host); });
    // Real time, since the install waits here on another thread's download and not on the clock.
    EXPECT_EQ(install.wait_for(100ms), std::future_status::timeout);
    gate->open();
    (void)check.get();
    auto installed = install.get();
    if (download_fails) {
      ASSERT_FALSE(installed);
      // After the other download has failed the install reports that there is no update. It
      // doesn't start a download of its own, which the single package request below confirms.
      EXPECT_EQ(installed.error().code, "no_launcher_update");
      EXPECT_EQ(testing::read_file(f.program.path), "old program");
    } else {
      ASSERT_TRUE(installed) << installed.error().text();
      EXPECT_EQ(testing::read_file(f.program.path), "new program");
    }
    EXPECT_EQ(f.feed.package_requests(), 1u);
  }
}

TEST(InstallCommand, NothingOfferedFailsAndLeavesUpToDate) {
  Fixture f;
  f.feed.publish("0.1.1", "same");
  auto installed = install_launcher_update(f.host);
  ASSERT_FALSE(installed);
  // Compares the whole error with a freshly raised one, not just its code.
  EXPECT_EQ(installed.error(), errors::raise("no_launcher_update"));
  EXPECT_EQ(f.host.state().status, UpdateStatus::up_to_date);
  EXPECT_TRUE(f.host.restarts().empty());
}

TEST(InstallCommand, AMisboundPackageIsNeverWritten) {
  Fixture f;
  f.feed.publish("0.3.0", "old but signed", std::nullopt, "0.2.0");
  auto installed = install_launcher_update(f.host);
  ASSERT_FALSE(installed);
  EXPECT_EQ(installed.error().code, "launcher_update_failed");
  // Verification comes before the program's folder is touched: the old program is intact and no
  // temporary file lies beside it.
  EXPECT_EQ(testing::read_file(f.program.path), "old program");
  EXPECT_EQ(f.program.entries(), std::vector<std::string>{"launcher"});
  EXPECT_EQ(f.host.state().status, UpdateStatus::error);
}

TEST(InstallCommand, AFailedInstallConsumesThePackageAndTheNextOneDownloadsAgain) {
  Fixture f;
  f.feed.publish("0.2.0", "new program");
  // Puts a directory where the program should be, so the download and the verification succeed and
  // the failure falls in the install step.
  fs::remove(f.program.path);
  fs::create_directory(f.program.path);  // nothing can be renamed over it
  auto failed = install_launcher_update(f.host);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().code, "launcher_update_failed");
  EXPECT_NE(failed.error().details.find("not a regular file"), std::string::npos) << failed.error().details;
  EXPECT_EQ(f.host.state().status, UpdateStatus::error);
  EXPECT_EQ(f.host.state().error, "The launcher update failed.");
  EXPECT_TRUE(f.host.restarts().empty());

  // Makes the path a regular file again, so the second attempt can succeed.
  fs::remove(f.program.path);
  testing::write_file(f.program.path, "old program");
  ASSERT_TRUE(install_launcher_update(f.host));
  // The second request shows that the failed install used up its package: the next one fetched it
  // again instead of reusing the kept copy.
  EXPECT_EQ(f.feed.package_requests(), 2u);
  EXPECT_EQ(testing::read_file(f.program.path), "new program");
}

// The texts the snapshot writes for each status.
TEST(Snapshot, StatusNames) {
  // The order must follow the values of UpdateStatus from 0 up, because the loop casts the index
  // to the enum. A status added in the middle needs its name at the same place here.
  const std::vector<std::string> names = {"idle",        "checking", "up_to_date", "available",
                                          "downloading", "ready",    "installing", "error"};
  for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(status_name(static_cast<UpdateStatus>(i)), names[i]);
}

}  // namespace
}  // namespace quarnelith::updater
