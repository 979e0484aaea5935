// The page's tests compare its error rows and its snapshot type with copies of what the program
// prints, committed in ui/shared/ (they run before anything of the program is built), and the
// bridge script and the page's types are made with the window operations' copy: each copy must be
// exactly what its qcore command prints now.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quarnelith/testing/process.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith {
namespace {

namespace fs = std::filesystem;

TEST(PageValues, TheCommittedCopiesAreWhatQcorePrints) {
  struct Copy {
    std::string command;
    std::string file;
  };
  const Copy copies[] = {{"catalogue", "catalogue.json"},
                         {"snapshot-sample", "snapshot-sample.json"},
                         {"page-bridge", "page-bridge.json"}};
  for (const Copy& copy : copies) {
    SCOPED_TRACE(copy.command);
    const auto printed = testing::run_process({QUARNELITH_QCORE_PATH, copy.command});
    ASSERT_EQ(printed.status, 0) << printed.out << printed.err;
    const fs::path path = fs::path(QUARNELITH_SOURCE_DIR) / "ui" / "shared" / copy.file;
    EXPECT_EQ(testing::read_file(path), printed.out)
        << path.string() << " is out of date: write it with qcore " << copy.command << " > ui/shared/" << copy.file;
  }
}

}  // namespace
}  // namespace quarnelith
