// The shell's pieces that need no display: what the opener hands to the desktop, the taskbar
// entry's address, and free space.
#include <gtest/gtest.h>

#include "quarnelith/shell/shell.hpp"

namespace quarnelith::shell {
namespace {

TEST(Opener, FoldersGoAsFileUrisAddressesAsTheyAre) {
  struct Row {
    const char* target;
    const char* uri;  // nullptr: refused
  };
  const Row rows[] = {
      {"/home/player/.local/share/quarnelith/logs", "file:///home/player/.local/share/quarnelith/logs"},
      {"/data/with space/and#hash", "file:///data/with%20space/and%23hash"},
      {"https://quarnelith.example/news?id=1", "https://quarnelith.example/news?id=1"},
      {"mailto:help@quarnelith.example", "mailto:help@quarnelith.example"},
      {"relative/folder", nullptr},
      {"", nullptr},
      {"no-scheme-here", nullptr},
  };
  for (const Row& row : rows) {
    const auto uri = opener_uri(row.target);
    if (row.uri == nullptr) {
      EXPECT_FALSE(uri.has_value()) << row.target;
    } else {
      ASSERT_TRUE(uri.has_value()) << row.target << ": " << uri.error();
      EXPECT_EQ(*uri, row.uri);
    }
  }
}

TEST(Taskbar, TheEntryIsTheApplicationsDesktopFile) {
  EXPECT_EQ(launcher_entry_uri("dev.veskora.quarnelith.launcher"), "application://dev.veskora.quarnelith.launcher.desktop");
}

TEST(FreeSpace, AnswersForAFolderAndNotForNul) {
  const context::ApplicationContext context = context::make_application_context();
  Shell shell(context, {});
  EXPECT_TRUE(shell.free_space_of("/").has_value());
  EXPECT_FALSE(shell.free_space_of("/no/such/folder/anywhere").has_value());
  EXPECT_FALSE(shell.free_space_of(std::string("/tmp\0x", 6)).has_value());
}

}  // namespace
}  // namespace quarnelith::shell
