// The launcher of the command tests: a real engine over a temporary data root, a loopback content
// server with a published sample game, a loopback sign-in server, the recording shell, a
// recording opener, the launcher state and the router, as set-up assembles them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarnelith/app_testing/fake_shell.hpp"
#include "quarnelith/commands/router.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/launcher/state.hpp"
#include "quarnelith/testing/content_server.hpp"
#include "quarnelith/testing/eventually.hpp"
#include "quarnelith/testing/publisher.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::commands_testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

inline constexpr std::uint64_t kChunkSize = 4096;
inline constexpr std::string_view kLauncherVersion = "1.4.0";

// Writes its environment where the test can read it, then runs until told to stop (at most 30 s).
inline constexpr std::string_view kGameScript =
    "#!/bin/sh\n"
    "env | grep '^QUARNELITH_' | sort > \"$QUARNELITH_DATA_DIR/env-$QUARNELITH_INSTANCE_ID\"\n"
    "i=0\n"
    "while [ $i -lt 600 ] && [ ! -e \"$QUARNELITH_DATA_DIR/stop\" ]; do sleep 0.05; i=$((i+1)); done\n";

std::vector<testing::SourceFile> sample_game();

using testing::eventually;

// A gate that holds requests until opened (or until its guard runs out, so no test can hang).
class Gate {
 public:
  void open();
  // Blocks the caller until open(); true when opened, false after the guard.
  bool pass(std::chrono::milliseconds guard = 30s);
  std::size_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  std::size_t waiting_ = 0;
};

// The desktop's opener: records each target, fails with `failure` when it is set.
class RecordingOpener final : public launcher::Opener {
 public:
  std::expected<void, std::string> open(const std::string& target) override;
  std::vector<std::string> targets() const;
  void fail_with(std::optional<std::string> failure);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::optional<std::string> failure_;
};

// One call in flight: its answer, once the router gave it.
class PendingCall {
 public:
  bool answered() const;
  // The answer, waiting for it for at most `limit` (a test failure then).
  commands::Answer wait(std::chrono::milliseconds limit = 60s) const;
  std::size_t answers() const;
  // The thread that gave the first answer; none before it came.
  std::optional<std::thread::id> answered_on() const;

 private:
  friend class CommandsTest;
  struct Shared {
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::vector<commands::Answer> answers;
    std::optional<std::thread::id> first_answer_thread;
  };
  std::shared_ptr<Shared> shared_ = std::make_shared<Shared>();
};

class CommandsTest : public ::testing::Test {
 protected:
  CommandsTest();
  // `prepare_root` runs on the empty data root before the engine is loaded from it.
  explicit CommandsTest(const std::function<void(const fs::path&)>& prepare_root);
  void TearDown() override;

  // Publishes the files as the channel's release; the configuration offers it.
  testing::Publication publish(std::string_view version, std::uint64_t seq,
                               const std::vector<testing::SourceFile>& files = sample_game(),
                               std::string_view channel = "live");
  // The sign-in server's answer from now on.
  void answer_sign_in(int status, std::string body);
  // The extra members of every configuration document written from now on.
  void set_config_extra(json extra) { config_extra_ = std::move(extra); }

  // Starts the call; the answer comes through the handle.
  PendingCall start(std::string name, std::optional<std::string> args = std::string("{}"));
  // Calls and waits for the answer; an unknown name is answered as the shell answers it.
  commands::Answer call(std::string name, std::optional<std::string> args = std::string("{}"));
  // The answer's JSON; a rejection's error object or text.
  static json body(const commands::Answer& answer);
  // The error object's code of a rejection, or "<ok>" for a success.
  static std::string code_of(const commands::Answer& answer);

  // The configuration in force replaced by a copy changed by `edit` (nothing: none held).
  void hold_config(const std::function<void(config::ChannelConfig&)>& edit);
  void drop_config();
  std::shared_ptr<const config::ChannelConfig> held_config();

  // Installs the offered release through the command and waits for the task to end.
  void install_and_wait();
  // Waits until no task runs and nothing the commands started holds the state any more.
  bool wait_task_end(std::chrono::milliseconds limit = 60s);
  // The snapshot emitter, for tests of what the page is pushed.
  void start_emitter();
  std::vector<json> pushed_snapshots() const;

  // Holds the next requests of a path of the content server until the gate opens.
  std::shared_ptr<Gate> hold(const std::string& path);

  std::string chunk_path_of(const testing::Publication& publication, std::string_view file, std::size_t chunk) const;
  fs::path build_dir(std::string_view dir) const { return root_ / "builds" / dir; }

  std::mutex held_mutex_;
  std::map<std::string, std::shared_ptr<Gate>> held_;
  std::vector<std::shared_ptr<Gate>> gates_;
  testing::TempDir root_{"quarnelith-commands"};
  testing::TempDir content_{"quarnelith-content"};
  testing::SigningKey key_;
  testing::ContentServer server_;
  std::mutex signin_mutex_;
  testing::Reply signin_reply_ = testing::Reply::text(404, "");
  testing::HttpsServer signin_;  // after what its handler uses, so that it stops before they go
  std::shared_ptr<Engine> engine_;
  std::shared_ptr<app_testing::FakeShell> shell_ = std::make_shared<app_testing::FakeShell>();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  std::shared_ptr<launcher::LauncherState> state_;
  std::unique_ptr<commands::Router> router_;

 private:
  json config_extra_ = json::object();
  runtime::CancelToken stop_;
  long idle_refs_ = 0;  // holders of the state while nothing runs
  std::thread emitter_;
};

}  // namespace quarnelith::commands_testing
