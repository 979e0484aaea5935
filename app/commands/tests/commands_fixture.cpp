/*
 * Builds a complete launcher for each test and takes it apart afterwards: the constructor loads an
 * engine over a temporary root, wraps it in a launcher state and attaches that state to a router
 * with a recording shell and opener. Tests go in through start or call, which pass a named command
 * to the router and collect the answers in a block shared with the responder. publish writes a
 * release and the configuration that offers it, and hold puts a gate in front of a content path so
 * that a test can act in the middle of a download. The state's reference count tells wait_task_end
 * and TearDown when background work has let go.
 */
#include "commands_fixture.hpp"

#include "quarnelith/launcher/emitter.hpp"
#include "quarnelith/launcher/game_exit.hpp"
#include "quarnelith/testing/build_publisher.hpp"

namespace quarnelith::commands_testing {

// Against the 4096-byte kChunkSize, levels.pak is exactly 12 times that size, while music.ogg is 3
// times that size plus 100 bytes.
std::vector<testing::SourceFile> sample_game() {
  return {
      {"bin/game", std::string(kGameScript), true},
      {"data/levels.pak", testing::random_bytes(48 * 1024, 1), false},
      {"data/music.ogg", testing::random_bytes(12 * 1024 + 100, 2), false},
      {"readme.txt", "Quarnelith sample game\n", false},
  };
}

// ---- Gate ----

void Gate::open() {
  {
    std::lock_guard lock(mutex_);
    open_ = true;
  }
  // Notified after the lock is released, so a woken waiter need not block on the mutex again.
  // Several requests can stand at one gate, hence notify_all.
  changed_.notify_all();
}

// The wait releases the mutex, so open and waiting can get in while callers stand here. A gate
// already open lets the caller through at once, because the predicate is checked before the first
// sleep, and nothing closes a gate again.
bool Gate::pass(std::chrono::milliseconds guard) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  changed_.notify_all();
  const bool opened = changed_.wait_for(lock, guard, [&] { return open_; });
  --waiting_;
  return opened;
}

std::size_t Gate::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

// ---- RecordingOpener ----

std::expected<void, std::string> RecordingOpener::open(const std::string& target) {
  std::lock_guard lock(mutex_);
  // Recorded before the failure is looked at, so targets also lists the attempts that were made to
  // fail.
  targets_.push_back(target);
  if (failure_) return std::unexpected(*failure_);
  return {};
}

std::vector<std::string> RecordingOpener::targets() const {
  std::lock_guard lock(mutex_);
  return targets_;
}

// Stays in force for each later open until it is replaced; nullopt makes them succeed again.
void RecordingOpener::fail_with(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(failure);
}

// ---- PendingCall ----

bool PendingCall::answered() const {
  std::lock_guard lock(shared_->mutex);
  return !shared_->answers.empty();
}

std::optional<std::thread::id> PendingCall::answered_on() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->first_answer_thread;
}

std::size_t PendingCall::answers() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->answers.size();
}

// Returns the first answer even if more have come; answers shows the duplicates. On a timeout the
// failure is recorded without stopping the test, and the substitute rejection is valid JSON, so
// code_of can still read it, as "<text> no answer".
commands::Answer PendingCall::wait(std::chrono::milliseconds limit) const {
  std::unique_lock lock(shared_->mutex);
  if (!shared_->changed.wait_for(lock, limit, [&] { return !shared_->answers.empty(); })) {
    ADD_FAILURE() << "no answer within " << limit.count() << " ms";
    return commands::Answer{false, "\"no answer\""};
  }
  return shared_->answers.front();
}

// ---- CommandsTest ----

CommandsTest::CommandsTest() : CommandsTest(nullptr) {}

// server_ is built from content_.path(), which works because content_ is declared before it in the
// class; members are built in declaration order.
CommandsTest::CommandsTest(const std::function<void(const fs::path&)>& prepare_root)
    : key_(testing::generate_signing_key()), server_(content_.path()) {
  if (prepare_root) prepare_root(root_.path());
  // The reply is read under the lock at each request, so answer_sign_in can change it between two
  // calls of one test.
  signin_.route("/login", [this](const testing::RecordedRequest&) {
    std::lock_guard lock(signin_mutex_);
    return signin_reply_;
  });
  engine::EngineOptions options;
  options.root = root_.path();
  options.content_base_url = server_.base_url();
  options.launcher_version = std::string(kLauncherVersion);
  options.allowed_hosts = std::vector<std::string>{"127.0.0.1"};
  options.permissive = true;
  // The same key_ that publish hands to publish_game.
  options.keys = std::vector<trust::KeyEntry>{key_.entry()};
  options.client_options.extra_ca_file = server_.ca_file();
  options.skip_keychain = true;
  auto made = engine::load_engine(std::move(options));
  // Google Test's fatal assertions cannot be used in a constructor, so a failed load throws
  // instead.
  if (!made) throw std::runtime_error(made.error().text());
  engine_ = std::move(*made);

  auto version = semver::parse(kLauncherVersion);
  // No configuration is held at first, so install answers "offline" until one is.
  state_ = std::make_shared<launcher::LauncherState>(launcher::LauncherStateInit{
      .engine = engine_,
      .shell = shell_,
      .launcher_version = *version,
      .channel = "live",
      .config = std::nullopt,
      .disk_free = shell_->free_space_of(root_.path()),
  });
  instances::set_exit_handler(*engine_->instances, launcher::make_game_exit_handler(state_));
  router_ = std::make_unique<commands::Router>(shell_, opener_);
  router_->attach(state_);
  // Taken last, so that the references set-up itself leaves behind count as idle.
  idle_refs_ = state_.use_count();
}

void CommandsTest::TearDown() {
  // A game still running is told to stop, so none outlives its test.
  testing::write_file(root_ / "data" / "stop", "");
  eventually([&] { return instances::list_instances(*engine_->instances).empty(); }, 10s);
  {
    std::lock_guard lock(held_mutex_);
    // Goes through gates_ rather than held_, because a second hold on a path replaces the entry in
    // held_ and requests may still stand at the earlier gate.
    for (const auto& gate : gates_) gate->open();
  }
  stop_.cancel();
  if (emitter_.joinable()) emitter_.join();
  // Whatever a command started holds the state; the runtime it runs on goes with the state.
  router_.reset();
  EXPECT_TRUE(eventually([&] { return state_.use_count() == 1; }, 60s)) << "work still running at the end";
}

testing::Publication CommandsTest::publish(std::string_view version, std::uint64_t seq,
                                           const std::vector<testing::SourceFile>& files, std::string_view channel) {
  auto published = testing::publish_game(key_, files, content_.path(), channel, version, seq, kChunkSize);
  auto document = testing::config_document(published, server_.base_url());
  document["download"] = {{"concurrency", 4}};
  document["auth"] = {{"login_url", signin_.url("/login")}};
  // Applied last, so an extra member replaces a default of the same name whole: an extra
  // "download" object drops the concurrency of 4 unless it repeats it.
  for (const auto& [key, value] : config_extra_.items()) document[key] = value;
  testing::write_config(content_.path(), channel, document);
  return published;
}

void CommandsTest::answer_sign_in(int status, std::string body) {
  std::lock_guard lock(signin_mutex_);
  signin_reply_ = testing::Reply::text(status, std::move(body));
}

// The responder shares ownership of the block, so an answer that comes after the test has dropped
// its handle still has somewhere to go.
PendingCall CommandsTest::start(std::string name, std::optional<std::string> args) {
  PendingCall pending;
  const commands::Responder respond = [shared = pending.shared_](commands::Answer answer) {
    {
      std::lock_guard lock(shared->mutex);
      if (shared->answers.empty()) shared->first_answer_thread = std::this_thread::get_id();
      shared->answers.push_back(std::move(answer));
    }
    shared->changed.notify_all();
  };
  // The call gets copies of the name and the responder, since both are needed again here when the
  // router does not know the name.
  if (!commands::invoke_handler(*router_, commands::Call{name, std::move(args), respond})) {
    respond(commands::not_found_answer(name));
  }
  return pending;
}

commands::Answer CommandsTest::call(std::string name, std::optional<std::string> args) {
  const PendingCall pending = start(std::move(name), std::move(args));
  auto answer = pending.wait();
  EXPECT_EQ(pending.answers(), 1u);
  return answer;
}

json CommandsTest::body(const commands::Answer& answer) { return json::parse(answer.json); }

// A rejection is either an error object, which gives its code, or a bare string, which gives
// "<text> " and the string, so tests can tell the two forms apart.
std::string CommandsTest::code_of(const commands::Answer& answer) {
  if (answer.ok) return "<ok>";
  const json parsed = body(answer);
  return parsed.is_object() ? parsed.value("code", "<no code>") : "<text> " + parsed.get<std::string>();
}

// Edits a copy and swaps it in, so a task already running keeps the configuration it started with.
// The edit runs while the state is locked and must not call helpers that lock it, such as
// held_config.
void CommandsTest::hold_config(const std::function<void(config::ChannelConfig&)>& edit) {
  auto locked = state_->lock();
  auto copy = locked->config ? std::make_shared<config::ChannelConfig>(*locked->config->config)
                             : std::make_shared<config::ChannelConfig>();
  edit(*copy);
  locked->config = launcher::HeldConfig{copy, 1, remote::ConfigSource::Network};
}

void CommandsTest::drop_config() { state_->lock()->config.reset(); }

std::shared_ptr<const config::ChannelConfig> CommandsTest::held_config() {
  auto locked = state_->lock();
  return locked->config ? locked->config->config : nullptr;
}

// The count must match idle_refs_ exactly, so a test that keeps its own copy of state_ makes this
// time out.
bool CommandsTest::wait_task_end(std::chrono::milliseconds limit) {
  // The slot empties first; the task's end goes on (last install, discard) until its job lets
  // go of the state.
  return eventually([&] { return !state_->lock()->task.has_value() && state_.use_count() == idle_refs_; }, limit);
}

// A failed assertion leaves only this helper, not the test that called it.
void CommandsTest::install_and_wait() {
  ASSERT_EQ(code_of(call("install")), "<ok>");
  ASSERT_TRUE(wait_task_end());
  ASSERT_FALSE(state_->lock()->error.has_value()) << state_->lock()->error->message;
}

// The thread's copy of the state is one more idle reference, without which wait_task_end would
// wait for a count that is not reached. Call it once per test: assigning over a thread that is
// still joinable terminates the process.
void CommandsTest::start_emitter() {
  emitter_ =
      std::thread([state = state_, stop = stop_]() mutable { launcher::snapshot_emitter(std::move(state), stop); });
  ++idle_refs_;
}

std::vector<json> CommandsTest::pushed_snapshots() const {
  std::vector<json> out;
  for (const auto& emission : shell_->emissions()) {
    if (emission.event == launcher::kSnapshotEvent) out.push_back(json::parse(emission.payload));
  }
  return out;
}

// The path must start with a slash, which is cut off before joining, as an absolute path would
// replace the content root.
std::shared_ptr<Gate> CommandsTest::hold(const std::string& path) {
  auto gate = std::make_shared<Gate>();
  std::lock_guard lock(held_mutex_);
  gates_.push_back(gate);
  // Read before the assignment below, which would make it true every time.
  const bool routed = held_.contains(path);
  held_[path] = gate;
  if (routed) return gate;
  // One route a path for the fixture's life; each request waits at the gate current when it came.
  const fs::path file = content_.path() / path.substr(1);
  server_.server().route(path, [this, path, file](const testing::RecordedRequest&) {
    std::shared_ptr<Gate> current;
    {
      std::lock_guard held(held_mutex_);
      // Only the lookup is done under the lock. Waiting at the gate with it held would block hold
      // and TearDown, and with them the opening of the gate.
      current = held_[path];
    }
    current->pass();
    // Read once the gate has let the request through, so a test can change or delete the file
    // while the request is held; a missing file gives a 404.
    auto bytes = testing::read_file(file);
    if (!bytes) return testing::Reply::text(404, "gone");
    return testing::Reply{.status = 200, .headers = {}, .body = std::move(*bytes)};
  });
  return gate;
}

// Gives an empty string when no file has that path; a chunk index past the end throws from at.
std::string CommandsTest::chunk_path_of(const testing::Publication& publication, std::string_view file,
                                        std::size_t chunk) const {
  for (const auto& entry : publication.payload.files) {
    if (entry.path == file) return testing::ContentServer::chunk_path(util::hex_lower(entry.chunks.at(chunk).sha256));
  }
  return {};
}

}  // namespace quarnelith::commands_testing
