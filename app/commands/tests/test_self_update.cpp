// The launcher's own update wired into the launcher state and the router, against a loopback
// feed: a configuration refresh naming a newer launcher starts a check, the snapshot follows the
// download, and launcher_update_install installs into a copy of the program and asks for the
// restart, which the test records instead of replacing the process.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "../../updater/tests/feed_fixture.hpp"
#include "commands_fixture.hpp"
#include "quarnelith/app_testing/launcher_rig.hpp"
#include "quarnelith/error_json.hpp"
#include "quarnelith/launcher/refresh.hpp"
#include "quarnelith/launcher/self_update.hpp"
#include "quarnelith/testing/https_server.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith {
namespace {

namespace fs = std::filesystem;
using commands_testing::eventually;
using commands_testing::Gate;
using nlohmann::json;

const std::string kNewerLauncherDoc =
    R"({"schema":1,"channel":"live","files_base_url":"https://cdn.quarnelith.example/files",)"
    R"("launcher":{"latest_version":"1.5.0"}})";
const std::string kOldProgram = "#!/bin/sh\necho 1.4.0\n";
const std::string kNewProgram = "#!/bin/sh\necho 1.5.0\n";

// A file that cannot be opened reads as an empty string, which equals neither program text, so a
// vanished program fails the comparisons below instead of passing unnoticed.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Each test gets its own loopback configuration server, update feed and one-file program
// directory. A refresh or the router's install command drives the update host, whose restart
// callback only records the path and, when restart_failure_ is set, reports that failure back.
// Tests see the outcome through the router's snapshot, the shared state and the file on disk.
class SelfUpdate : public ::testing::Test {
 protected:
  SelfUpdate() {
    config_server_.route("/v1/config/live",
                         [](const testing::RecordedRequest&) { return testing::Reply::text(200, kNewerLauncherDoc); });
    program_ = program_dir_.path() / "quarnelith-launcher";
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before its mode is set.
    std::ofstream(program_, std::ios::binary) << kOldProgram;
    fs::permissions(program_, fs::perms(0755));

    updater::FeedSettings settings = feed_.settings();
    settings.executable = program_;
    host_ = std::make_shared<launcher::LauncherUpdateHost>(
        rig_.state, std::move(settings), [this](const fs::path& to, const launcher::RestartFailed& failed) {
          std::optional<updater::Failure> failure;
          {
            // The lock covers only the recording and the copy of the failure. It is released
            // before failed runs, so whatever that call sets off may take mutex_ again, as
            // restarts() does.
            std::lock_guard lock(mutex_);
            restarts_.push_back(to);
            failure = restart_failure_;
          }
          if (failure) failed(*failure);
        });
    launcher::attach_update_host(*rig_.state, host_);
    router_->attach(rig_.state);
    // The lambda owns a share of the host, so the installer stays usable for as long as the router
    // keeps it. The state it is handed is ignored because the host was built over the same one.
    router_->set_update_installer([host = host_](const std::shared_ptr<launcher::LauncherState>&) {
      return updater::install_launcher_update(*host);
    });
  }

  // Runs before any member is destroyed, so a package request still held in the hook is let go
  // even when a test ends early on a failed assertion.
  ~SelfUpdate() override { gate_.open(); }

  // The router's answer to a call that is answered; none when it never is.
  std::optional<commands::Answer> call(const std::string& name) {
    // The callback shares ownership of the list and its mutex, so an answer that arrives after
    // this function has given up waiting still has somewhere valid to go.
    auto answers = std::make_shared<std::vector<commands::Answer>>();
    auto mutex = std::make_shared<std::mutex>();
    // The baseline must be taken before the call. If it is 5, a running body makes it 6 or more,
    // and the return to 5 marks the end; this is what tells "never answered" from "not answered
    // yet".
    const long before = rig_.state.use_count();
    commands::invoke_handler(*router_, commands::Call{name, "{}", [answers, mutex](commands::Answer answer) {
                                                        std::lock_guard lock(*mutex);
                                                        answers->push_back(std::move(answer));
                                                      }});
    // The body holds the state until it has ended, answered or not.
    EXPECT_TRUE(eventually([&] { return rig_.state.use_count() == before; }));
    std::lock_guard lock(*mutex);
    EXPECT_LE(answers->size(), 1u);
    if (answers->empty()) return std::nullopt;
    return answers->front();
  }
  // Without an answer this gives a null value, on which the callers' at() throws, so the test
  // fails rather than comparing nothing.
  json launcher_update() {
    auto answer = call("snapshot");
    EXPECT_TRUE(answer && answer->ok);
    return answer ? json::parse(answer->json).at("launcher").at("update") : json();
  }
  launcher::LauncherUpdateStatus status() { return rig_.state->lock()->launcher_update.status; }
  bool reaches(launcher::LauncherUpdateStatus wanted) {
    return eventually([&] { return status() == wanted; });
  }
  std::vector<fs::path> restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
  }
  // Publishes the new program and refreshes the configuration, which names 1.5.0.
  void offer_and_refresh() {
    // The release and the hook are in place before the refresh, since the check it starts may
    // reach the feed at once. Only the package is held at the gate; the feed document itself is
    // answered freely.
    feed_.publish("1.5.0", kNewProgram, "Faster start");
    feed_.set_package_hook([this](const testing::RecordedRequest&) {
      gate_.pass();
      return feed_.package_reply();
    });
    ASSERT_TRUE(launcher::refresh_config(rig_.state, "live"));
  }

  updater::test::FeedServer feed_;
  // Declared before rig_, whose initialiser reads this server's address; rig_ in turn precedes
  // router_, which is built from its shell.
  testing::HttpsServer config_server_;
  app_testing::LauncherRig rig_{app_testing::RigOptions{.content_base_url = config_server_.base_url(),
                                                        .clock_mode = runtime::ManualClock::Mode::blocking}};
  testing::TempDir program_dir_{"quarnelith-program"};
  fs::path program_;
  Gate gate_;
  std::shared_ptr<launcher::LauncherUpdateHost> host_;
  std::shared_ptr<commands::Router> router_ =
      std::make_shared<commands::Router>(rig_.shell, std::make_shared<commands_testing::RecordingOpener>());
  std::mutex mutex_;
  std::vector<fs::path> restarts_;
  std::optional<updater::Failure> restart_failure_;  // the fake restart's failure, when set
};

TEST_F(SelfUpdate, ARefreshNamingANewerLauncherChecksAndTheSnapshotFollowsTheDownload) {
  EXPECT_EQ(launcher_update().at("status"), "idle");
  offer_and_refresh();
  ASSERT_TRUE(reaches(launcher::LauncherUpdateStatus::downloading));
  EXPECT_EQ(feed_.feed_requests(), 1u);

  const json downloading = launcher_update();
  EXPECT_EQ(downloading.at("status"), "downloading");
  EXPECT_EQ(downloading.at("version"), "1.5.0");
  EXPECT_EQ(downloading.at("notes"), "Faster start");
  // Zero is certain here, not a matter of timing: the hook waits at the gate before it produces
  // any reply.
  EXPECT_EQ(downloading.at("downloadedBytes"), 0);
  EXPECT_EQ(downloading.at("required"), false);

  (void)rig_.state->snapshot_changed.wait_for(std::chrono::nanoseconds(0), runtime::CancelToken::never());
  // The zero-length wait above comes before the gate opens, so that a notification left over from
  // the download phase does not by itself satisfy the pending check below.
  gate_.open();
  ASSERT_TRUE(reaches(launcher::LauncherUpdateStatus::ready));
  EXPECT_TRUE(eventually([&] { return rig_.state->snapshot_changed.pending(); }));  // the page hears of it
  const json ready = launcher_update();
  EXPECT_EQ(ready.at("status"), "ready");
  EXPECT_EQ(ready.at("downloadedBytes"), kNewProgram.size());
  EXPECT_EQ(ready.at("totalBytes"), kNewProgram.size());
  EXPECT_EQ(ready.at("error"), nullptr);
  // Both program texts are 21 bytes long, so only the content can tell them apart.
  EXPECT_EQ(read_file(program_), kOldProgram);  // nothing is installed before the player asks

  // A ready update is not looked for again on the next refresh.
  ASSERT_TRUE(launcher::refresh_config(rig_.state, "live"));
  EXPECT_EQ(status(), launcher::LauncherUpdateStatus::ready);
  EXPECT_EQ(feed_.feed_requests(), 1u);
}

TEST_F(SelfUpdate, InstallThroughTheRouterReplacesTheProgramAndRestartsUnanswered) {
  offer_and_refresh();
  gate_.open();
  ASSERT_TRUE(reaches(launcher::LauncherUpdateStatus::ready));

  const auto answer = call("launcher_update_install");
  // A restart that succeeds would replace the process, so no answer is due. The streamed
  // answer->json is evaluated only on failure, when there is an answer to read.
  EXPECT_FALSE(answer.has_value()) << answer->json;
  EXPECT_EQ(restarts(), std::vector<fs::path>{program_});
  EXPECT_EQ(read_file(program_), kNewProgram);
  struct stat info {};
  ASSERT_EQ(::stat(program_.c_str(), &info), 0);
  // The mask drops the file type and keeps the permission and set-id bits: 0100755 becomes 0755,
  // the mode the old program had.
  EXPECT_EQ(info.st_mode & 07777, 0755u);
  EXPECT_EQ(launcher_update().at("status"), "installing");
  // The program is the sole entry, so the install left no temporary or backup file beside it.
  EXPECT_EQ(std::distance(fs::directory_iterator(program_dir_.path()), fs::directory_iterator()), 1);
}

TEST_F(SelfUpdate, ARestartThatFailsAnswersWithTheErrorOverTheInstalledProgram) {
  restart_failure_ = updater::Failure{"exec: permission denied"};
  // No refresh comes first: the install command has to find and download the release itself. The
  // package hook is not set either, so the gate plays no part.
  feed_.publish("1.5.0", kNewProgram);
  const auto answer = call("launcher_update_install");
  ASSERT_TRUE(answer.has_value()) << "the page would wait for ever";
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(json::parse(answer->json), error::to_page_json(updater::update_failed_error(*restart_failure_)));
  EXPECT_EQ(restarts().size(), 1u);
  // The new program stays in place although the answer is an error, because the restart is asked
  // for only after the replacement.
  EXPECT_EQ(read_file(program_), kNewProgram);
  const json failed = launcher_update();
  EXPECT_EQ(failed.at("status"), "error");
  EXPECT_EQ(failed.at("error"), updater::update_failed_error(*restart_failure_).message);
}

TEST_F(SelfUpdate, APackageSignedForAnotherVersionIsRefusedAndTheProgramIsLeftAsItWas) {
  // The feed offers 1.5.0 while the signature is made for 1.3.0; the bytes are the same as in the
  // tests that succeed, so the version mismatch alone causes the refusal.
  feed_.publish("1.5.0", kNewProgram, std::nullopt, "1.3.0");
  const auto answer = call("launcher_update_install");
  ASSERT_TRUE(answer.has_value());
  EXPECT_FALSE(answer->ok);
  EXPECT_EQ(json::parse(answer->json).at("code"), "launcher_update_failed");
  EXPECT_TRUE(restarts().empty());
  EXPECT_EQ(read_file(program_), kOldProgram);
  EXPECT_EQ(std::distance(fs::directory_iterator(program_dir_.path()), fs::directory_iterator()), 1);

  const json failed = launcher_update();
  EXPECT_EQ(failed.at("status"), "error");
  // The failed state still names the version that was offered, not the signed 1.3.0.
  EXPECT_EQ(failed.at("version"), "1.5.0");
  EXPECT_TRUE(failed.at("error").is_string());
}

}  // namespace
}  // namespace quarnelith
