#include "quarnelith/launcher/errors.hpp"

#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarnelith/testing/catalogue.hpp"
#include "quarnelith/updater/errors.hpp"

namespace quarnelith {
namespace {

struct Built {
  Error error;
  std::span<const error::Row> table;
  std::string_view key;
  std::string message;  // the row's message with its "{}" filled
  std::string details;
};

// A key raises its own catalogue's row; unknown_channel quotes the channel the page sent.
TEST(LauncherErrors, RaisingByKeyBuildsTheRow) {
  namespace le = launcher::errors;
  namespace ue = updater::errors;
  const std::vector<Built> built = {
      {le::raise("auth_disabled"), le::kCatalogue, "auth_disabled", "", ""},
      {le::raise("game_crashed", "d"), le::kCatalogue, "game_crashed", "", "d"},
      {le::raise("download_running"), le::kCatalogue, "download_running", "", ""},
      {le::raise("link_not_https"), le::kCatalogue, "link_not_https", "", ""},
      {le::unknown_channel("nightly"), le::kCatalogue, "unknown_channel", "Unknown channel \"nightly\".", ""},
      {ue::raise("no_launcher_update"), ue::kCatalogue, "no_launcher_update", "", ""},
      {ue::raise("launcher_update_failed", "d"), ue::kCatalogue, "launcher_update_failed", "", "d"},
  };
  for (const Built& b : built) {
    SCOPED_TRACE(b.key);
    const auto row = std::ranges::find(b.table, b.key, &error::Row::key);
    ASSERT_NE(row, b.table.end());
    const std::string message = b.message.empty() ? std::string(row->message) : b.message;
    EXPECT_EQ(b.error, (Error{row->kind, std::string(row->code), message, b.details, row->retryable}));
  }
}

// The shell's rows share the page's one vocabulary with the core's: the rules hold across all.
TEST(LauncherErrors, RowsAreWellFormedAlongsideTheCore) {
  EXPECT_THAT(testing::catalogue_faults({error::kCatalogue, launcher::errors::kCatalogue, updater::errors::kCatalogue}),
              ::testing::IsEmpty());
}

}  // namespace
}  // namespace quarnelith
