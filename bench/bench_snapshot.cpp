// The cost of one snapshot as the emitter pays it ten times a second during a download: build
// (core copies, the build directory's check, rate sampling) and serialise, for a full state of
// three accounts, 50 news items, 20 links, two running games and an install downloading.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "quarnelith/accounts.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/launcher/ports.hpp"
#include "quarnelith/launcher/snapshot.hpp"
#include "quarnelith/launcher/snapshot_document.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace {

using namespace quarnelith;

// Fills one launcher state on a real engine in a temporary directory, then times turning it into
// JSON: once with the snapshot rebuilt in every iteration, once with serialisation alone, so the
// gap between the two is roughly the cost of building. The shell port answers with constants and
// drops what it is told, which keeps window-system work out of the numbers. Set-up goes from
// engine to stored records, running games, launcher state and finally the task, as later steps use
// what earlier ones made.
class QuietShell final : public launcher::ShellPort {
 public:
  bool main_window_visible() override { return true; }
  bool main_window_minimized() override { return false; }
  bool main_window_focused() override { return true; }
  void focus_main_window() override {}
  void set_taskbar_progress(launcher::TaskbarStatus, std::uint64_t) override {}
  void request_user_attention() override {}
  void emit(std::string_view, std::string) override {}
  std::optional<std::uint64_t> free_space_of(const std::filesystem::path&) override { return 50'000'000'000; }
};

std::shared_ptr<config::ChannelConfig> full_config() {
  auto config = std::make_shared<config::ChannelConfig>();
  config->channel = "live";
  config->files_base_url = "https://cdn.quarnelith.example/files";
  config->login_url = "https://login.quarnelith.example/session";
  config::Release release;
  release.version = "2.3.0";
  release.seq = 230;
  release.notes = "A long list of fixes and a new region to explore.";
  release.published_at = "2026-12-01T10:00:00Z";
  release.platforms.emplace("linux-x86_64", config::PlatformBuild{{}, 120'000, 4'000'000'000, 9'000'000'000});
  config->release = std::move(release);
  for (int i = 0; i < 50; ++i) {
    config::NewsItem item;
    item.id = "news-" + std::to_string(i);
    item.title = "Patch notes for the winter festival, part " + std::to_string(i);
    item.summary = "What changed in the camp, the caves and the trading post this week.";
    item.body = {"The camp gained a second fire pit and the caves a new \"echo\" chamber.",
                 "Traders now accept pine resin; prices settle after the first day.",
                 "Thanks to everyone who reported the lantern bug."};
    // Both addresses are made from item.id, so the id has to be set before them, and all three
    // before the item is moved into the list.
    item.url = "https://quarnelith.example/news/" + item.id;
    item.image = "https://cdn.quarnelith.example/files/news/" + item.id + ".png";
    item.tag = "update";
    item.pinned = i == 0;
    item.published_at = "2026-11-30T09:00:00Z";
    config->news.push_back(std::move(item));
  }
  for (int i = 0; i < 20; ++i) {
    config->links.push_back({"link-" + std::to_string(i), "Community forum " + std::to_string(i),
                             "Questions, guides and fan art",
                             "https://forum.quarnelith.example/c/" + std::to_string(i)});
  }
  return config;
}

// Members are destroyed in reverse order, so root, declared first, goes last and the directory
// outlasts the references to the engine and launcher state held here.
struct FullState {
  testing::TempDir root{"quarnelith-bench-snapshot"};
  std::shared_ptr<Engine> engine;
  std::shared_ptr<launcher::LauncherState> state;
  // Shared with the running task, so the timed loop can move the counters directly.
  std::shared_ptr<InstallProgress> progress;

  FullState() {
    log::set_level(log::Level::Warn);
    engine::EngineOptions options;
    options.root = root.path();
    options.content_base_url = "https://content.quarnelith.example";
    options.skip_keychain = true;
    auto made = engine::load_engine(std::move(options));
    // A benchmark state that is only half set up would measure something else, and the next line
    // needs a value in the result.
    if (!made) std::abort();
    engine = *made;
    // Carries the same name as the build recorded next, so a look for the installed build's
    // directory finds one, though it is empty.
    std::filesystem::create_directories(engine->layout.builds / "2.2.0_220");
    (void)state::update_state(engine->state, [](state::StateFile& file) {
      file.channels["live"].installed = state::BuildRecord{"2.2.0_220", "live", "2.2.0", 220, {}, 1'700'000'000'000};
    });
    for (int i = 0; i < 3; ++i) {
      (void)accounts::upsert_account(
          *engine->accounts, Account{"account-" + std::to_string(i), "Player " + std::to_string(i), 1'750'000'000'000,
                                     "2027-01-01T00:00:00Z", SessionStorage::Keychain});
    }
    std::vector<InstanceRegistry::Entry> games;
    for (int i = 0; i < 2; ++i) {
      // Both entries name the build and the first account stored above, so the games agree with
      // the rest of the state.
      games.push_back({InstanceRecord{"instance-" + std::to_string(i), 4000u + i, "live", "2.2.0", "2.2.0_220",
                                      "account-0", "Player 0", 1'750'000'000'000},
                       true});
    }
    // Swapped in before the launcher state is given the engine, so that state starts with the two
    // games already listed.
    engine->instances = std::make_shared<InstanceRegistry>(engine->layout, std::move(games));
    state = std::make_shared<launcher::LauncherState>(launcher::LauncherStateInit{
        .engine = engine,
        .shell = std::make_shared<QuietShell>(),
        .launcher_version = *semver::parse("1.4.0"),
        .config = launcher::HeldConfig{full_config(), 1'750'000'000'000, remote::ConfigSource::Network},
        .disk_free = 50'000'000'000,
    });
    // The task result is local to this constructor; its progress pointer is copied out so the
    // benchmark can still reach the counters afterwards.
    auto task = launcher::begin_task(*state, launcher::TaskKind::update, "2.3.0");
    if (!task) std::abort();
    progress = task->progress;
    progress->phase = TaskPhase::Downloading;
    progress->bytes_total = 4'000'000'000;
    progress->download_total = 4'000'000'000;
    progress->chunks_total = 4000;
  }
};

void BM_BuildAndSerialiseSnapshot(benchmark::State& bench) {
  // Static because the library calls this function several times, for trial runs and repetitions:
  // the state is set up once, before the timed loop, and then reused.
  static FullState full;
  std::uint64_t done = 0;
  for (auto _ : bench) {
    done += 1'000'000;  // the counters move between emissions, as in a real download
    // Both counters get the same value, so after three iterations each reads 3,000,000. They start
    // again from zero in each call, since done is local while the state is kept.
    full.progress->download_done = done;
    full.progress->bytes_done = done;
    std::string json = launcher::serialize_snapshot(launcher::build_snapshot(*full.state));
    benchmark::DoNotOptimize(json);
  }
  // One more snapshot, taken after the loop, gives the size of the JSON without adding to the
  // measured time.
  bench.counters["bytes"] =
      static_cast<double>(launcher::serialize_snapshot(launcher::build_snapshot(*full.state)).size());
}
BENCHMARK(BM_BuildAndSerialiseSnapshot)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

void BM_SerialiseSnapshotOnly(benchmark::State& bench) {
  // Separate from the other benchmark's state, so its counters stay where set-up left them,
  // whichever benchmark runs first.
  static FullState full;
  // Built once before the loop, which leaves only serialisation to be timed.
  const launcher::LauncherSnapshot snapshot = launcher::build_snapshot(*full.state);
  for (auto _ : bench) {
    std::string json = launcher::serialize_snapshot(snapshot);
    benchmark::DoNotOptimize(json);
  }
}
BENCHMARK(BM_SerialiseSnapshotOnly)->Unit(benchmark::kMicrosecond)->Repetitions(15)->ReportAggregatesOnly(true);

}  // namespace
BENCHMARK_MAIN();
