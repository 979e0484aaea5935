// qcore catalogue, snapshot-sample and page-bridge: what the page takes from the program, printed
// from the program's own tables and writers. The page's tests read the committed copies in ui/shared/, and
// a test of the program checks those copies against this output.
#include <memory>
#include <span>

#include "qcore.hpp"
#include "quarnelith/context/context.hpp"
#include "quarnelith/error.hpp"
#include "quarnelith/launcher/errors.hpp"
#include "quarnelith/launcher/snapshot_document.hpp"
#include "quarnelith/shell/page_call.hpp"
#include "quarnelith/updater/errors.hpp"

namespace qcore {
namespace {

namespace q = quarnelith;
namespace launcher = quarnelith::launcher;
using Json = nlohmann::ordered_json;

// Makes one object keyed by row.key(), in table order because ordered_json keeps insertion order.
// Two rows with the same key would leave one entry holding the later row, so keys must be unique
// within a table.
Json rows_json(std::span<const q::error::Row> rows) {
  Json out = Json::object();
  for (const q::error::Row& row : rows) {
    // A braced list of pairs that each begin with a string becomes a JSON object, which is how the
    // four fields get their names.
    out[std::string(row.key())] = {{"code", row.code},
                                   {"kind", q::kind_json_name(row.kind)},
                                   {"retryable", row.retryable},
                                   {"message", row.message}};
  }
  return out;
}

int catalogue(ArgReader& args) {
  if (auto done = args.finish(); !done) return print_error(done.error());
  Json kinds = Json::array();
  // Steps through the enum by its integer value, so Offline must stay the first kind, Internal the
  // last, and the values between them without gaps. A kind added after Internal would be missing
  // from the output.
  for (auto kind = q::ErrorKind::Offline; kind <= q::ErrorKind::Internal;
       kind = static_cast<q::ErrorKind>(static_cast<int>(kind) + 1)) {
    kinds.push_back(q::kind_json_name(kind));
  }
  // The three tables stay under separate names, so a key that appears in two of them does not
  // overwrite its namesake.
  return print_json({{"kinds", std::move(kinds)},
                     {"catalogues",
                      {{"core", rows_json(q::error::kCatalogue)},
                       {"launcher", rows_json(launcher::errors::kCatalogue)},
                       {"updater", rows_json(q::updater::errors::kCatalogue)}}}},
                    true);
}

// Fixed values throughout, with no clock or environment read, because the output is compared with
// a committed copy and has to come out the same on every run.
std::shared_ptr<const q::config::ChannelConfig> sample_config() {
  auto config = std::make_shared<q::config::ChannelConfig>();
  config->channel = "live";
  config->files_base_url = "https://files.quarnelith.example";
  config->maintenance = {true, "Back at noon."};
  config->login_url = "https://login.quarnelith.example/session";
  // value() throws when the parse fails, so a mistyped version literal here stops the command at
  // once.
  config->min_launcher_version = q::semver::parse("1.0.0").value();
  config->latest_launcher_version = q::semver::parse("1.5.0").value();
  q::config::Release release;
  release.version = "1.0.0";
  release.seq = 10;
  release.published_at = "2026-12-01T10:00:00Z";
  release.notes = "Fixes.";
  release.required = false;
  config->release = release;
  // Filled by position: a member added to or moved within the news struct shifts the values after
  // it, and neighbours of the same type would swap without a compile error.
  config->news = {{"n1",
                   "Winter update",
                   "Snow.",
                   {"First.", "Second."},
                   "https://quarnelith.example/news/n1",
                   "https://files.quarnelith.example/n1.png",
                   "update",
                   true,
                   true,
                   "2026-12-02T08:00:00Z"}};
  config->links = {{"l1", "Forum", "Talk to other players.", "https://forum.quarnelith.example/"}};
  return config;
}

// Every key of the document with a value: no null, no empty list, so that each object's keys
// show, nested ones included.
launcher::LauncherSnapshot sample_snapshot() {
  // The states need not fit together. An update task stands beside an installing game and a crash
  // error, because the sample is there to fill keys and not to show a moment that could occur.
  launcher::LauncherSnapshot s;
  s.rev = 7;
  s.launcher = {
      "1.4.0",
      "linux-x86_64",
      true,
      "/home/player/.local/share/quarnelith",
      {launcher::LauncherUpdateStatus::downloading, false, "1.5.0", "Quicker start.", 512, 4096, "Timed out."}};
  s.channel = "live";
  s.config = launcher::ConfigSummary{sample_config(), true};
  // The times in this sample are constants in milliseconds or RFC 3339 text, never the current
  // time, for the same stable output.
  s.sync = {false, launcher::SyncSource::network, 1'749'999'000'000, false};
  s.server = {launcher::ServerState::online, 42, "2026-12-16T15:00:00Z"};
  s.game = {launcher::GameStatus::installing, launcher::InstalledSummary{"0.9.0", 5, 1'700'000'000'000},
            launcher::TargetSummary{"1.0.0", 10, false, 400'000, 900'000, "Fixes.", "2026-12-01T10:00:00Z"},
            launcher::ResumeSummary{"1.0.0", 1500, 400'000}, true};
  s.disk = launcher::DiskSummary{1'000'000'000, 900'000};
  // The figures agree with one another: 250'000 of 1'000'000 is 0.25, as is 3 of 12, and the
  // remaining 750'000 divided by 250'000.0 gives 3.0. Change them together.
  s.task = launcher::TaskSummary{launcher::TaskKind::update,
                                 q::TaskPhase::Downloading,
                                 "1.0.0",
                                 false,
                                 {250'000, 1'000'000, 250'000, 1'000'000, 3, 12, 250'000.0, 3.0, 0.25}};
  s.instances = {{"i-1", 4101, "live", "0.9.0", "a-1", "Ada", 1'749'000'000'000}};
  // The id a-1 appears in the instance above, in the account list and as the single id after it,
  // so a test that follows the reference finds its account.
  s.auth = {true, {{"a-1", "Ada", 1'745'000'000'000, "2099-01-01T00:00:00Z", false}}, "a-1", q::SessionStorage::File};
  s.last_install = launcher::LastInstall{launcher::TaskKind::install, "0.9.0", 1'700'000'000'000};
  s.error = launcher::SnapshotError{
      1,     q::ErrorKind::Internal, "game_crashed", "The game closed unexpectedly.", "Exited with code 1.", "game",
      false, 1'750'000'000'000};
  return s;
}

int snapshot_sample(ArgReader& args) {
  if (auto done = args.finish(); !done) return print_error(done.error());
  // The launcher's own writer produces the text, which is then parsed and printed again. Json is
  // the ordered type, so the key order of the writer survives the round trip.
  return print_json(Json::parse(launcher::serialize_snapshot(sample_snapshot())), true);
}

// What the bridge script and the page's types take from the program: the most a call may hold,
// the calls of the two listening operations, and the page's window operations, by the page's
// name for each, with the name its call gives.
int page_bridge(ArgReader& args) {
  if (auto done = args.finish(); !done) return print_error(done.error());
  Json events = Json::object();
  Json window = Json::object();
  for (const q::context::WindowOperationName& operation : q::context::kWindowOperations) {
    // An empty method marks an operation without a name on the page. It goes into events with its
    // call as both key and value, while the others go into window, from method to call.
    if (operation.method.empty()) events[std::string(operation.call)] = operation.call;
    else window[std::string(operation.method)] = operation.call;
  }
  return print_json({{"maxCallText", q::shell::kMaxCallText}, {"events", events}, {"window", window}}, true);
}

// The command takes no options, so the place of the synopsis holds a description in parentheses;
// the two commands below do the same.
const Registration catalogue_command("catalogue", "(the error kinds and every catalogue row the page may show)",
                                     catalogue);
const Registration snapshot_sample_command("snapshot-sample", "(a snapshot document with a value at every key)",
                                           snapshot_sample);
const Registration page_bridge_command("page-bridge", "(the page's window operations and the most a call may hold)",
                                       page_bridge);

}  // namespace
}  // namespace qcore
