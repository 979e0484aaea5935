/*
 * Fills a launcher state through a test rig and checks the snapshot built from it, both as JSON
 * text and as a struct. A test puts in a held configuration, install records, a staging marker or
 * a running task, then builds and compares. Building is more than a read: it raises the revision,
 * and for a running task it can take a rate sample and keep the fraction from falling, so the
 * number and order of builds matter. A task's progress object is shared with the state, so tests
 * move its counters directly. Task time comes from the rig's clock, which moves when a test
 * advances it.
 */
#include "quarnelith/launcher/snapshot.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <ostream>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "quarnelith/app_testing/launcher_rig.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/install/build.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/launcher/emitter.hpp"
#include "quarnelith/launcher/errors.hpp"
#include "quarnelith/launcher/snapshot_document.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/testing/temp_dir.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::launcher {
namespace {

namespace fs = std::filesystem;
using app_testing::LauncherRig;
using app_testing::RigOptions;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

constexpr std::string_view kFiles = "https://cdn.quarnelith.example/files";

// An unreadable fixture is reported with its name and then parsed as the text "null", so the
// caller's comparison fails too instead of reading an empty optional. EXPECT is needed here
// because ASSERT works only in functions that return void.
Json fixture(std::string_view name) {
  auto text = testing::read_file(fs::path(QUARNELITH_TEST_DATA_DIR) / name);
  EXPECT_TRUE(text) << name;
  return Json::parse(text.value_or("null"));
}

// The document with the data root (a fresh temporary directory) replaced by a placeholder.
Json document(LauncherRig& rig) {
  // Each call builds a snapshot and so uses up one revision. The result is ordered JSON, whose
  // comparison depends on key order, so a fixture with the same keys in another order does not
  // match.
  Json out = Json::parse(snapshot_json(*rig.state));
  EXPECT_EQ(out["launcher"]["root"], rig.data_root.string());
  // Assigning to a key that exists keeps its position, so the placeholder does not disturb the key
  // order. The real path is checked first, because it is lost here.
  out["launcher"]["root"] = "<root>";
  return out;
}

void install_build(LauncherRig& rig, std::string channel, std::string version, std::uint64_t seq,
                   bool with_directory = true) {
  // The record and the directory share this one name. With with_directory false the state file
  // claims a build that is not on disk, which is how the deleted build case is made.
  const std::string dir = install::build_dir_name(version, seq);
  if (with_directory) fs::create_directories(rig.engine->layout.builds / dir);
  ASSERT_TRUE(state::update_state(rig.engine->state, [&](state::StateFile& file) {
    state::BuildRecord record;
    record.dir = dir;
    record.channel = channel;
    record.version = version;
    record.seq = seq;
    record.installed_at = 1'700'000'000'000;
    file.channels[channel].installed = record;
  }));
}

void hold(LauncherRig& rig, std::shared_ptr<const config::ChannelConfig> config,
          remote::ConfigSource source = remote::ConfigSource::Network) {
  // The lock is a temporary, released at the end of this statement, so callers can build a
  // snapshot or start a task straight after.
  rig.state->lock()->config = HeldConfig{std::move(config), 1'749'999'000'000, source};
}

// The marker a paused download leaves in the sample release's staging directory.
void pause_download(LauncherRig& rig, std::string channel, std::uint8_t digest_byte = 0xab) {
  install::StagingInfo info;
  info.channel = std::move(channel);
  info.version = "1.0.0";
  info.seq = 10;
  // The default byte 0xab gives the digest of the sample release's manifest, so the marker counts
  // as resumable. Another byte, such as the 0xcd used below, makes it belong to a different
  // manifest with the same version and sequence number.
  info.manifest_sha256.fill(digest_byte);
  info.bytes_done = 1500;
  info.bytes_total = 400'000;
  const fs::path dir = rig.engine->layout.staging / install::build_dir_name("1.0.0", 10);
  fs::create_directories(dir);
  ASSERT_TRUE(install::write_staging_info(dir, info));
}

TEST(SnapshotDocument, FreshStateWritesEveryKeyWithNulls) {
  LauncherRig rig;
  EXPECT_EQ(document(rig), fixture("snapshot_fresh.json"));
  // Every build raises the revision, starting at 1.
  EXPECT_EQ(Json::parse(snapshot_json(*rig.state))["rev"], 2);
}

// Gives nearly every part of the state a value before one build and compares the whole document
// with a fixture. A key that is added, dropped, renamed or moved in the document fails here.
TEST(SnapshotDocument, FullStateMatchesTheDocumentKeyForKey) {
  LauncherRig rig;
  auto config = app_testing::sample_config("live", std::string(kFiles));
  config->login_url = "https://login.quarnelith.example/session";
  config->latest_launcher_version = *semver::parse("1.5.0");
  config->release->published_at = "2026-12-01T10:00:00Z";
  config::NewsItem full;
  full.id = "n1";
  full.title = "Winter \"Frost\" update";
  full.summary = "Snow.";
  full.body = {"First.", "Second\nline."};
  full.url = "https://quarnelith.example/news/n1";
  full.image = "https://cdn.quarnelith.example/files/n1.png";
  full.tag = "update";
  full.pinned = true;
  full.published_at = "2026-12-02T08:00:00Z";
  config::NewsItem bare;
  bare.id = "n2";
  bare.title = "Bare";
  // One item has all its optional fields set and the other only an id and a title, so both the
  // written value and the absent form of each field are covered.
  config->news = {full, bare};
  config->links = {{"l1", "Forum", std::nullopt, "https://forum.quarnelith.example/"}};
  hold(rig, config);
  install_build(rig, "live", "0.9.0", 5);

  // The process id 3,000,000,000 is above the signed 32-bit limit of 2,147,483,647, so a narrower
  // type on the way to the document would show up as a wrong number.
  rig.engine->instances = std::make_shared<InstanceRegistry>(
      rig.engine->layout,
      std::vector<InstanceRegistry::Entry>{
          {InstanceRecord{"i-1", 3'000'000'000u, "live", "0.9.0", "0.9.0_5", "a-1", "Ada", 1'749'000'000'000}, true}});
  // a-2 is stored first although a-1 was used later, so storage order and order of last use
  // differ. The two also differ in session storage and in an expiry of 2020 against 2099.
  ASSERT_TRUE(accounts::upsert_account(
      *rig.engine->accounts,
      Account{"a-2", "Bo", 1'740'000'000'000, "2020-01-01T00:00:00Z", SessionStorage::Keychain}));
  ASSERT_TRUE(accounts::upsert_account(
      *rig.engine->accounts, Account{"a-1", "Ada", 1'745'000'000'000, "2099-01-01T00:00:00Z", SessionStorage::File}));

  auto task = begin_task(*rig.state, TaskKind::update, "1.0.0");
  ASSERT_TRUE(task);
  // The state's running task holds this same progress object, so these writes reach the snapshot
  // without another call.
  task->progress->phase = TaskPhase::Downloading;
  task->progress->bytes_done = 250'000;
  task->progress->bytes_total = 1'000'000;
  task->progress->download_done = 250'000;
  task->progress->download_total = 1'000'000;
  task->progress->chunks_done = 3;
  task->progress->chunks_total = 12;
  // One second after the start 250,000 of 1,000,000 bytes are done. By the rules the rate tests
  // below check, that is 250,000 bytes per second, a fraction of 0.25 and 3 seconds left for the
  // other 750,000 bytes.
  rig.clock->advance(1s);
  fail_task(*rig.state, "game", launcher::errors::raise("game_crashed", "Exited with code 1 after 10 ms.\n"));
  {
    // The block limits the life of the lock. document() needs the state's lock to build, so it
    // must be free again by then.
    auto fields = rig.state->lock();
    fields->server_state = ServerState::online;
    fields->server_players = 42;
    fields->server_updated_at = "2026-12-16T15:00:00Z";
    fields->last_install = LastInstall{TaskKind::install, "0.9.0", 1'700'000'000'000};
    fields->launcher_update.status = LauncherUpdateStatus::downloading;
    fields->launcher_update.version = "1.5.0";
    fields->launcher_update.downloaded_bytes = 512;
    fields->sync_loading = false;
    fields->sync_offline = true;
  }
  EXPECT_EQ(document(rig), fixture("snapshot_full.json"));
}

TEST(SnapshotDocument, BrokenUtf8AndControlCharactersAreWrittenSafely) {
  // A data root whose name is not UTF-8, and a server text with a control character and a broken
  // sequence: the document still parses, with U+FFFD for each broken piece.
  LauncherRig rig(RigOptions{.root_child = "caf\xe9-\xff"});
  auto config = app_testing::sample_config("live", std::string(kFiles));
  config->maintenance = {true, std::string("down\x01 \xc3\x28 now")};
  hold(rig, config);
  Json out = Json::parse(snapshot_json(*rig.state));
  // 0xe9 opens a three-byte sequence but a hyphen follows, and 0xff never occurs in UTF-8, so each
  // becomes one U+FFFD and the hyphen survives. The expected text starts from the rig's outer
  // directory because data_root itself contains the broken bytes.
  EXPECT_EQ(out["launcher"]["root"], rig.root.path().string() + "/caf\xef\xbf\xbd-\xef\xbf\xbd");
  // 0xc3 needs a continuation byte and 0x28 is a plain "(", so only the first is replaced and the
  // bracket stays. The control character comes back unchanged after parsing, since it was escaped
  // and not dropped.
  EXPECT_EQ(out["config"]["maintenance"]["message"], "down\x01 \xef\xbf\xbd( now");
}

// The launcher's own update inside the `launcher` object: keys in their order, an absent value
// null, the largest byte count whole, texts escaped.
TEST(SnapshotDocument, TheLauncherUpdateObject) {
  struct Case {
    const char* name;
    LauncherUpdateSummary update;
    std::string text;
  };
  // The large count is 2^64 - 1, which a double cannot hold exactly, so it shows that the writer
  // goes through an unsigned integer. It is also far above the total of 7: the serializer writes
  // both numbers as given and does not cap one by the other.
  const Case cases[] = {
      {"nothing known",
       {},
       R"({"status":"idle","required":false,"version":null,"notes":null,"downloadedBytes":0,"totalBytes":null,)"
       R"("error":null})"},
      {"every value",
       {LauncherUpdateStatus::downloading, true, "0.2.0", "Fixes\n", 18'446'744'073'709'551'615ull, 7,
        "The launcher update failed."},
       R"({"status":"downloading","required":true,"version":"0.2.0","notes":"Fixes\n",)"
       R"("downloadedBytes":18446744073709551615,"totalBytes":7,"error":"The launcher update failed."})"},
  };
  for (const Case& c : cases) {
    JsonWriter out;
    serialize_launcher(out, LauncherSummary{"1.4.0", "linux-x86_64", true, "/r", c.update});
    // Comparing the raw text, not parsed JSON, fixes the key order, the spacing and the escapes as
    // well as the values.
    EXPECT_EQ(out.text(),
              R"({"version":"1.4.0","platform":"linux-x86_64","supported":true,"root":"/r","update":)" + c.text + "}")
        << c.name;
  }
  // `required`: the configuration asks for a newer launcher than this one (1.4.0).
  for (const auto& [minimum, required] : {std::pair{"1.5.0", true}, std::pair{"1.4.0", false}}) {
    LauncherRig rig;
    auto config = app_testing::sample_config("live", std::string(kFiles));
    config->min_launcher_version = *semver::parse(minimum);
    hold(rig, config);
    EXPECT_EQ(document(rig)["launcher"]["update"]["required"], required) << minimum;
  }
}

TEST(SnapshotDocument, NonFiniteNumbersAreNullAndWholeOnesStayFloats) {
  JsonWriter out;
  out.begin_array();
  // JSON has no spelling for NaN or infinity, and writing them as they are would make the whole
  // document unparsable.
  out.number(std::numeric_limits<double>::quiet_NaN());
  out.number(std::numeric_limits<double>::infinity());
  out.number(1.0);
  out.number(0.1);
  // The explicit integer type picks the integer form, written without a fraction, while the double
  // 1.0 above keeps its ".0".
  out.number(std::int64_t{-5});
  out.end_array();
  EXPECT_EQ(out.text(), "[null,null,1.0,0.1,-5]");
}

std::string written(std::string_view text) {
  JsonWriter out;
  out.string(text);
  return out.text();
}

TEST(JsonWriterStrings, EscapesLikeTheReferenceWriterAtEveryPosition) {
  // Each special byte at every offset of a 20-byte text, so it falls inside and across the
  // eight-byte words the writer skips over.
  const std::string specials[] = {"\"",   "\\", "\n",       "\t",           std::string(1, '\0'), "\x1f",
                                  "\x7f", "/",  "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8c\xb2"};
  for (const std::string& special : specials) {
    // 20 is included, so the special also lands at the very end. At offset 7 a two-byte character
    // takes bytes 7 and 8, the last of the first eight-byte word and the first of the second.
    for (std::size_t at = 0; at <= 20; ++at) {
      std::string text(20, 'a');
      text.insert(at, special);
      SCOPED_TRACE(::testing::PrintToString(text));
      // dump() throws on broken UTF-8 by default, so this comparison works only with well-formed
      // specials. Broken input has its own test below.
      EXPECT_EQ(written(text), nlohmann::json(text).dump());
    }
  }
}

TEST(JsonWriterStrings, IllFormedBytesBecomeReplacementCharacters) {
  // A fixed seed makes every run use the same texts, so a failure can be repeated. It must not be
  // zero, since the shifts and xors below would then return zero forever.
  std::uint64_t seed = 0x9e3779b97f4a7c15ULL;
  const auto next = [&seed] {
    seed ^= seed << 13;
    seed ^= seed >> 7;
    seed ^= seed << 17;
    return seed;
  };
  for (int round = 0; round < 2000; ++round) {
    // Lengths run from 0 to 39, so empty strings and texts shorter than one word occur too.
    std::string text(next() % 40, 'x');
    for (char& c : text) {
      const std::uint64_t r = next() % 8;
      // Five out of eight bytes are letters and the rest take any value, which places stray lead
      // and continuation bytes between readable runs.
      c = r < 5 ? static_cast<char>('a' + next() % 26) : static_cast<char>(next() & 0xff);
    }
    SCOPED_TRACE(::testing::PrintToString(text));
    // The parser rejects raw broken UTF-8, so parsing is already a check. The comparison then
    // requires the writer and lossy_utf8 to agree on how many replacement characters a broken run
    // gives, not just that some appear.
    const Json parsed = Json::parse(written(text));
    EXPECT_EQ(parsed.get<std::string>(), text::lossy_utf8(text));
  }
}

// These serializers return a complete object without a surrounding snapshot. Empty optionals stay
// in the text as null, and the process id is signed, so -1 is written as it is.
TEST(SnapshotDocument, AnswersOfLoginAndLaunchStandAlone) {
  EXPECT_EQ(serialize_account_summary(AccountSummary{"a", "Ada", 5, std::nullopt, false}),
            R"({"id":"a","displayName":"Ada","lastUsedAt":5,"expiresAt":null,"expired":false})");
  EXPECT_EQ(
      serialize_running_instance(RunningInstanceSummary{"i", -1, "beta", "2.0.0", std::nullopt, std::nullopt, 9}),
      R"({"id":"i","pid":-1,"channel":"beta","version":"2.0.0","accountId":null,"accountName":null,"startedAt":9})");
}

// ---- The game panel ----

enum class Installed { no, yes, directory_missing };
// What the staging directory holds before the snapshot is built. Only `matching` agrees with the
// held release in both channel and manifest digest; the other two markers each differ in one of
// them.
enum class Marker { none, matching, other_channel, other_digest };

// One row of the game panel table. The defaults describe an installed, current build with nothing
// going on, so a row names only what differs. Designated initializers must follow the order of
// declaration, so a new field has to be placed with the existing rows in mind.
struct GameCase {
  // Also used as the suffix of the test's name, so it must be unique among the rows and use only
  // letters, digits and underscores.
  const char* name;
  Installed installed = Installed::yes;
  bool config = true;
  std::uint64_t installed_seq = 10;  // the release is seq 10
  bool required = false;
  bool maintenance = false;
  bool platform_build = true;
  bool sync_loading = false;
  bool sync_offline = false;
  std::optional<TaskKind> task;
  Marker marker = Marker::none;
  const char* min_launcher = nullptr;  // we run 1.4.0
  GameStatus status;
  bool can_play;
  bool resume = false;
  // GoogleTest finds this by argument lookup and prints the row's name in failures instead of the
  // raw bytes of the struct.
  friend void PrintTo(const GameCase& c, std::ostream* out) { *out << c.name; }
};

class GamePanel : public ::testing::TestWithParam<GameCase> {};

TEST_P(GamePanel, StatusCanPlayAndResume) {
  const GameCase& c = GetParam();
  LauncherRig rig;
  if (c.config) {
    auto config = app_testing::sample_config("live", std::string(kFiles));
    config->release->required = c.required;
    config->maintenance.active = c.maintenance;
    // The release stays in the configuration but offers no build for any platform, which is not
    // the same as having no configuration.
    if (!c.platform_build) config->release->platforms.clear();
    if (c.min_launcher) config->min_launcher_version = *semver::parse(c.min_launcher);
    hold(rig, config);
  }
  if (c.installed != Installed::no) {
    install_build(rig, "live", "0.9.0", c.installed_seq, c.installed == Installed::yes);
  }
  switch (c.marker) {
    case Marker::none: break;
    case Marker::matching: pause_download(rig, "live"); break;
    case Marker::other_channel: pause_download(rig, "beta"); break;
    case Marker::other_digest: pause_download(rig, "live", 0xcd); break;
  }
  // Both flags are written even when false, so a row does not depend on the values the rig starts
  // with.
  rig.state->lock()->sync_loading = c.sync_loading;
  rig.state->lock()->sync_offline = c.sync_offline;
  if (c.task) {
    ASSERT_TRUE(begin_task(*rig.state, *c.task, "1.0.0"));
  }

  const LauncherSnapshot snapshot = build_snapshot(*rig.state);
  // Names are compared instead of enum values so that a failure prints words.
  EXPECT_EQ(game_status_name(snapshot.game.status), game_status_name(c.status));
  EXPECT_EQ(snapshot.game.can_play, c.can_play);
  EXPECT_EQ(snapshot.game.resume.has_value(), c.resume);
  // A record whose directory is gone must not be reported as installed, so directory_missing
  // expects the same absence as no record.
  EXPECT_EQ(snapshot.game.installed.has_value(), c.installed == Installed::yes);
  if (c.resume) {
    EXPECT_EQ(snapshot.game.resume->bytes_done, 1500u);
    EXPECT_EQ(snapshot.game.resume->bytes_total, 400'000u);
  }
}

// The rows fix which condition wins. A running task comes before a marker, and a marker before a
// required update: update_paused has both and shows paused. Maintenance shows only for an
// installed game. Without a configuration an installed build is still ready, while a missing one
// shows checking, offline or unavailable. can_play is separate from the status: an optional update
// leaves play on even while it downloads, and launcher_too_old is ready but not playable. Sequence
// 12 against the release's 10 is ready, so a newer build is not offered the older one.
INSTANTIATE_TEST_SUITE_P(
    Rows, GamePanel,
    ::testing::Values(
        GameCase{.name = "repair_runs", .task = TaskKind::repair, .status = GameStatus::repairing, .can_play = false},
        GameCase{.name = "install_runs",
                 .installed = Installed::no,
                 .task = TaskKind::install,
                 .status = GameStatus::installing,
                 .can_play = false},
        GameCase{.name = "update_runs_and_play_stays",
                 .installed_seq = 5,
                 .task = TaskKind::update,
                 .status = GameStatus::installing,
                 .can_play = true},
        GameCase{.name = "first_refresh_runs",
                 .installed = Installed::no,
                 .config = false,
                 .sync_loading = true,
                 .status = GameStatus::checking,
                 .can_play = false},
        GameCase{.name = "first_refresh_failed",
                 .installed = Installed::no,
                 .config = false,
                 .sync_offline = true,
                 .status = GameStatus::offline,
                 .can_play = false},
        // The server answered that it publishes no such channel.
        GameCase{.name = "channel_not_published",
                 .installed = Installed::no,
                 .config = false,
                 .status = GameStatus::unavailable,
                 .can_play = false},
        GameCase{.name = "update_paused",
                 .installed_seq = 5,
                 .required = true,
                 .marker = Marker::matching,
                 .status = GameStatus::paused,
                 .can_play = false,
                 .resume = true},
        GameCase{.name = "update_required",
                 .installed_seq = 5,
                 .required = true,
                 .status = GameStatus::update_required,
                 .can_play = false},
        GameCase{.name = "maintenance", .maintenance = true, .status = GameStatus::maintenance, .can_play = false},
        GameCase{
            .name = "update_available", .installed_seq = 5, .status = GameStatus::update_available, .can_play = true},
        GameCase{.name = "ready", .status = GameStatus::ready, .can_play = true},
        GameCase{.name = "ready_without_configuration", .config = false, .status = GameStatus::ready, .can_play = true},
        GameCase{
            .name = "newer_installed_is_ready", .installed_seq = 12, .status = GameStatus::ready, .can_play = true},
        GameCase{.name = "no_build_for_this_platform",
                 .installed = Installed::no,
                 .platform_build = false,
                 .status = GameStatus::unavailable,
                 .can_play = false},
        GameCase{.name = "install_paused",
                 .installed = Installed::no,
                 .marker = Marker::matching,
                 .status = GameStatus::paused,
                 .can_play = false,
                 .resume = true},
        GameCase{.name = "not_installed",
                 .installed = Installed::no,
                 .status = GameStatus::not_installed,
                 .can_play = false},
        GameCase{.name = "deleted_build_directory",
                 .installed = Installed::directory_missing,
                 .status = GameStatus::not_installed,
                 .can_play = false},
        GameCase{.name = "marker_of_another_channel",
                 .installed = Installed::no,
                 .marker = Marker::other_channel,
                 .status = GameStatus::not_installed,
                 .can_play = false},
        GameCase{.name = "marker_of_another_manifest",
                 .installed = Installed::no,
                 .marker = Marker::other_digest,
                 .status = GameStatus::not_installed,
                 .can_play = false},
        GameCase{.name = "maintenance_when_not_installed",
                 .installed = Installed::no,
                 .maintenance = true,
                 .status = GameStatus::not_installed,
                 .can_play = false},
        GameCase{.name = "no_marker_read_while_a_task_runs",
                 .installed = Installed::no,
                 .task = TaskKind::install,
                 .marker = Marker::matching,
                 .status = GameStatus::installing,
                 .can_play = false},
        GameCase{.name = "launcher_too_old", .min_launcher = "1.5.0", .status = GameStatus::ready, .can_play = false},
        GameCase{
            .name = "launcher_new_enough", .min_launcher = "1.4.0", .status = GameStatus::ready, .can_play = true}),
    [](const ::testing::TestParamInfo<GameCase>& row) { return std::string(row.param.name); });

// The staging marker is a FIFO here, so reading it blocks until the test writes to it: while the
// builder waits in that read, the state's lock must be free.
TEST(SnapshotLocking, TheStagingMarkerIsReadWithoutTheStatesLock) {
  LauncherRig rig;
  hold(rig, app_testing::sample_config("live", std::string(kFiles)));
  // The name must come from the held release's version and sequence number, or the builder would
  // look elsewhere and never open the FIFO.
  const fs::path staging = rig.engine->layout.staging / install::build_dir_name("1.0.0", 10);
  fs::create_directories(staging / ".quarnelith");
  const fs::path marker = staging / ".quarnelith" / "staging.json";
  ASSERT_EQ(::mkfifo(marker.c_str(), 0600), 0);

  // Written by the builder thread and read here only after join(), which makes the access free of
  // a race.
  std::optional<LauncherSnapshot> built;
  std::thread builder([&] { built = build_snapshot(*rig.state); });
  // Opening the writing end succeeds once the builder has opened the marker for reading.
  int writer = -1;
  // A deadline turns a builder that never opens the marker into a reported failure instead of an
  // endless loop.
  const auto guard = std::chrono::steady_clock::now() + 30s;
  // With O_NONBLOCK, opening a FIFO for writing fails at once while nobody has it open for
  // reading. The first success therefore proves that the builder has reached the marker.
  while ((writer = ::open(marker.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) < 0 &&
         std::chrono::steady_clock::now() < guard) {
    std::this_thread::yield();
  }
  ASSERT_GE(writer, 0) << "the builder never read the marker";
  // The call runs on its own thread because it needs the state's lock. Made from here, it would
  // hang the test if the builder held the lock during the read.
  auto other = std::async(std::launch::async, [&] { return current_channel(*rig.state); });
  // The answer is only stored for now. The builder still waits for its bytes and must be let go
  // and joined before the test judges the result.
  const bool lock_was_free = other.wait_for(10s) == std::future_status::ready;

  install::StagingInfo info;
  info.channel = "live";
  info.version = "1.0.0";
  info.seq = 10;
  // Channel and digest must match the held release, otherwise the marker is ignored and the status
  // is not paused.
  info.manifest_sha256.fill(0xab);
  info.bytes_done = 77;
  info.bytes_total = 400'000;
  const std::string text = install::serialize_staging_info(info).value();
  // The text and the close that follows must both come before the join: a reader gets the end of a
  // FIFO only when the last writing end is closed.
  ASSERT_EQ(::write(writer, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(writer);
  builder.join();
  EXPECT_TRUE(lock_was_free);
  ASSERT_TRUE(built);
  EXPECT_EQ(built->game.status, GameStatus::paused);
  // 77 appears only in the text sent through the FIFO, so it shows that this snapshot used those
  // bytes.
  EXPECT_EQ(built->game.resume->bytes_done, 77u);
}

// The required bytes are what the engine asks for: the install size and its 64 MiB reserve.
TEST(SnapshotDisk, RequiredBytesOnlyWhenADownloadIsNeeded) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> installed_seq;
    std::optional<std::uint64_t> free;
    Json disk;
  };
  // 68,008,864 is 67,108,864 (64 MiB) plus an install size of 900,000. A build at the release's
  // sequence number needs 0 bytes. With the free space unknown the whole object is null, even
  // though a download would be needed.
  const Case cases[] = {
      {"not installed", std::nullopt, 5000, Json::parse(R"({"freeBytes":5000,"requiredBytes":68008864})")},
      {"update offered", 5, 5000, Json::parse(R"({"freeBytes":5000,"requiredBytes":68008864})")},
      {"up to date", 10, 5000, Json::parse(R"({"freeBytes":5000,"requiredBytes":0})")},
      {"free space unknown", std::nullopt, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LauncherRig rig;
    hold(rig, app_testing::sample_config("live", std::string(kFiles)));
    if (c.installed_seq) install_build(rig, "live", "0.9.0", *c.installed_seq);
    // Set by hand after the rig is ready, so the figure does not depend on the real disk.
    rig.state->lock()->disk_free = c.free;
    EXPECT_EQ(Json::parse(snapshot_json(*rig.state))["disk"], c.disk);
  }
}

TEST(SnapshotAccounts, ExpiryAtTheCurrentMillisecondIsExpiredAndAnUnparsableOneIsNot) {
  const std::int64_t now = 1'750'000'000'000;  // 2025-06-15T15:06:40Z
  struct Case {
    std::optional<std::string> expires_at;
    bool expired;
  };
  // The limit itself counts as expired: an expiry equal to now is over, one millisecond later is
  // not. A text that is no timestamp is treated like a missing one, as not expired.
  const Case cases[] = {
      {"2025-06-15T15:06:40Z", true},
      {"2025-06-15T15:06:40.001Z", false},
      {"2025-06-15T15:06:39.999Z", true},
      {"tomorrow", false},
      {std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expires_at.value_or("none"));
    EXPECT_EQ(summarize_account(Account{"a", "A", 0, c.expires_at, SessionStorage::Keychain}, now).expired, c.expired);
  }
}

// ---- The running task ----

class SnapshotTask : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp makes GoogleTest skip the test body, so the tests can use progress_
  // without checking it for null.
  void SetUp() override {
    hold(rig_, app_testing::sample_config("live", std::string(kFiles)));
    auto task = begin_task(*rig_.state, TaskKind::install, "1.0.0");
    ASSERT_TRUE(task);
    progress_ = task->progress;
  }

  // Builds a new snapshot on each call, so calling it is itself a step of the test: it may take a
  // rate sample. value() throws if no task is running.
  TaskSummary task() { return build_snapshot(*rig_.state).task.value(); }

  LauncherRig rig_;
  // The same object the running task in the state uses, not a copy.
  std::shared_ptr<InstallProgress> progress_;
};

TEST_F(SnapshotTask, CountersPastTheirTotalsShowAsDoneAndZeroTotalsNeverDivide) {
  progress_->phase = TaskPhase::Downloading;
  EXPECT_EQ(task().progress.fraction, 0.0);  // every total 0
  // With all totals at zero a remaining time may be absent, but if there is one it must be finite.
  EXPECT_FALSE(task().progress.eta_secs.has_value() && !std::isfinite(*task().progress.eta_secs));

  progress_->download_total = 1000;
  progress_->download_done = 1500;  // a retried chunk counted twice
  progress_->bytes_total = 1000;
  progress_->bytes_done = 1500;
  // 1500 bytes in one second is above the 1024 limit, so a remaining time exists. The remainder
  // 1000 - 1500 would wrap to a huge number in unsigned arithmetic, hence the exact check for 0
  // below.
  rig_.clock->advance(1s);
  const TaskSummary over = task();
  EXPECT_EQ(over.progress.fraction, 1.0);
  EXPECT_EQ(over.progress.download_done, 1500u);  // shown as read
  ASSERT_TRUE(over.progress.eta_secs);
  EXPECT_EQ(*over.progress.eta_secs, 0.0);
  EXPECT_EQ(taskbar_percent(1500, 1000), 100u);
  EXPECT_EQ(taskbar_percent(1500, 0), 0u);
}

TEST_F(SnapshotTask, FractionNeverFallsWhenTotalsGrow) {
  progress_->phase = TaskPhase::Downloading;
  progress_->download_total = 1000;
  progress_->download_done = 800;
  EXPECT_DOUBLE_EQ(task().progress.fraction, 0.8);
  // 800 of 4000 would be 0.2, but the bar stays at the 0.8 already shown. It moves again once the
  // real value passes that: 3600 of 4000 is 0.9.
  progress_->download_total = 4000;  // the plan grew
  EXPECT_DOUBLE_EQ(task().progress.fraction, 0.8);
  progress_->download_done = 3600;
  EXPECT_DOUBLE_EQ(task().progress.fraction, 0.9);
  // This phase reports a full bar, no time left and no speed whatever the counters say; they still
  // stand at 3600 of 4000.
  progress_->phase = TaskPhase::Finalizing;
  const TaskSummary last = task();
  EXPECT_EQ(last.progress.fraction, 1.0);
  EXPECT_EQ(last.progress.eta_secs, 0.0);
  EXPECT_EQ(last.progress.speed_bps, 0.0);
}

TEST_F(SnapshotTask, VerificationWeighsAnEighthOfADownload) {
  progress_->phase = TaskPhase::Verifying;
  progress_->verify_total = 8000;
  progress_->verify_done = 4000;
  progress_->download_total = 1000;
  // (0 + 4000 × 0.125) / (1000 + 8000 × 0.125) = 500 / 2000
  EXPECT_DOUBLE_EQ(task().progress.fraction, 0.25);
}

TEST_F(SnapshotTask, RatesAreSampledAtMostEvery50MsAndSmoothed) {
  progress_->phase = TaskPhase::Downloading;
  progress_->download_total = 10'000'000;
  rig_.clock->advance(1s);
  progress_->download_done = 2'000'000;
  TaskSummary first = task();
  // 2,000,000 bytes in the first second, with 8,000,000 left, gives the 4 seconds checked next.
  EXPECT_DOUBLE_EQ(first.progress.speed_bps, 2'000'000.0);  // the first sample is taken as is
  EXPECT_DOUBLE_EQ(*first.progress.eta_secs, 4.0);

  // The skipped look must also leave the sample's base alone. The counter already reads 3,000,000
  // here, so a moved base would make the next rate 0.
  rig_.clock->advance(20ms);  // too close: no new sample
  progress_->download_done = 3'000'000;
  EXPECT_DOUBLE_EQ(task().progress.speed_bps, 2'000'000.0);

  rig_.clock->advance(980ms);  // 1 s after the first sample: 1 MB more
  // An exponential average with a time constant of 3 seconds. After 1 second the weight is about
  // 0.283, so the new rate of 1,000,000 pulls the old 2,000,000 down to about 1,716,531.
  const double weight = 1.0 - std::exp(-1.0 / 3.0);
  EXPECT_DOUBLE_EQ(task().progress.speed_bps, 2'000'000.0 + (1'000'000.0 - 2'000'000.0) * weight);

  progress_->phase = TaskPhase::Verifying;  // a measured download rate is not shown outside downloading
  EXPECT_EQ(task().progress.speed_bps, 0.0);
}

TEST_F(SnapshotTask, RemainingTimeNeedsARateAbove1024BytesPerSecond) {
  progress_->phase = TaskPhase::Downloading;
  progress_->download_total = 100'000;
  rig_.clock->advance(1s);
  // At this rate the other 99,000 bytes would take 99 seconds, but 1000 is below the limit, so no
  // estimate is given.
  progress_->download_done = 1000;  // 1000 B/s
  EXPECT_FALSE(task().progress.eta_secs);
  progress_->phase = TaskPhase::Preparing;
  EXPECT_FALSE(task().progress.eta_secs);
}

}  // namespace
}  // namespace quarnelith::launcher
