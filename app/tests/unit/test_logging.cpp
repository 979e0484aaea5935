// The launcher log: its line format, the target limits and rotation at the size limit.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "quarnelith/shell/logging.hpp"
#include "quarnelith/testing/temp_dir.hpp"

namespace quarnelith::shell {
namespace {

namespace fs = std::filesystem;

// Takes a date as it is written and turns it into what std::tm expects, years since 1900 and
// months from 0: 2026 and 3 become 126 and 2. The fields not set here stay zero.
std::tm at(int year, int month, int day, int hour, int minute, int second) {
  std::tm t{};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  t.tm_sec = second;
  return t;
}

TEST(LogLine, DateTimeLevelTargetMessage) {
  struct Row {
    log::Level level;
    const char* target;
    std::tm time;
    const char* line;
  };
  // The year 999 shows that the year is padded to four digits, as the other parts are to two. The
  // target is written as it is, whether it belongs to the launcher or to a library.
  const Row rows[] = {
      {log::Level::Info, "quarnelith_launcher", at(2026, 3, 7, 9, 5, 2),
       "[2026-03-07][09:05:02][INFO][quarnelith_launcher] hello\n"},
      {log::Level::Warn, "quarnelith_core::remote", at(2026, 12, 31, 23, 59, 59),
       "[2026-12-31][23:59:59][WARN][quarnelith_core::remote] hello\n"},
      {log::Level::Error, "WebKit", at(999, 1, 1, 0, 0, 0), "[0999-01-01][00:00:00][ERROR][WebKit] hello\n"},
      {log::Level::Debug, "x", at(2026, 1, 1, 0, 0, 0), "[2026-01-01][00:00:00][DEBUG][x] hello\n"},
      {log::Level::Trace, "x", at(2026, 1, 1, 0, 0, 0), "[2026-01-01][00:00:00][TRACE][x] hello\n"},
  };
  for (const Row& row : rows) EXPECT_EQ(format_log_line({row.level, row.target, "hello"}, row.time), row.line);
}

TEST(LogFilter, LowerLayersOnlyWarnTheLauncherFromInfo) {
  struct Row {
    log::Level level;
    const char* target;
    bool wanted;
  };
  // The same level decides differently by target: Info passes for the launcher and its core but
  // not for the toolkit and network libraries, which need at least Warn.
  const Row rows[] = {
      {log::Level::Info, "quarnelith_launcher", true},
      {log::Level::Debug, "quarnelith_launcher", false},
      {log::Level::Info, "quarnelith_core::http", true},
      {log::Level::Info, "WebKit", false},
      {log::Level::Warn, "WebKit", true},
      {log::Level::Info, "Gtk", false},
      {log::Level::Error, "Gtk", true},
      {log::Level::Info, "libsoup", false},
      {log::Level::Info, "GLib-Net", false},
      {log::Level::Info, "GLib-GIO", false},
      {log::Level::Info, "GnuTLS", false},
      {log::Level::Warn, "GnuTLS", true},
  };
  for (const Row& row : rows)
    EXPECT_EQ(log_record_wanted(row.level, row.target), row.wanted) << row.target << " " << log::level_name(row.level);
}

// Directory order is unspecified, so the names are sorted. The time in a rotated name runs from
// year to second, so name order is also age order, with launcher.log first because "." sorts
// before "_".
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Each line has 62 bytes, so a file holds 62 after one and 124 after two. The size is checked
// before a write, hence writes 2, 4, 6, 8, 10, 12 and 14 rotate, seven in all. The files of
// seconds 2 and 4 are deleted and the five from 06 to 14 stay.
TEST(LogFile, SevenRotationsLeaveTheFiveNewestOlderFiles) {
  testing::TempDir dir;
  int second = 0;
  // The clock reads second by reference, so the loop moves the time and each rotation gets a name
  // of its own.
  LogFileSink sink({.directory = dir.path(), .size_limit = 100, .clock = [&] { return at(2026, 5, 4, 3, 2, second); }});
  const std::string line(60, 'x');
  // Two lines fill a file past 100 bytes; the third write rotates first.
  for (int i = 0; i < 15; ++i) {
    second = i;
    sink.write_line(line + std::to_string(i % 10) + "\n");
  }
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"launcher.log", "launcher_2026-05-04_03-02-06.log",
                                      "launcher_2026-05-04_03-02-08.log", "launcher_2026-05-04_03-02-10.log",
                                      "launcher_2026-05-04_03-02-12.log", "launcher_2026-05-04_03-02-14.log"}));
  // The newest older file holds the two lines written before the last rotation, nothing lost.
  EXPECT_EQ(testing::read_file(dir / "launcher_2026-05-04_03-02-14.log"), line + "2\n" + line + "3\n");
  // The sink is still open here, so a line must have reached the file by the time write_line
  // returns.
  EXPECT_EQ(testing::read_file(dir / "launcher.log"), line + "4\n");
}

TEST(LogFile, ARotationInTheSameSecondWaitsInsteadOfOverwriting) {
  testing::TempDir dir;
  LogFileSink sink({.directory = dir.path(), .size_limit = 10, .clock = [] { return at(2026, 5, 4, 3, 2, 1); }});
  // The clock stands still. The second write rotates the first 11 bytes away; the next three find
  // that name taken and go on appending, so launcher.log ends with 4 times 11, or 44 bytes. Going
  // over the limit is accepted so that no older log is lost.
  for (int i = 0; i < 5; ++i) sink.write_line("0123456789\n");
  EXPECT_EQ(names_in(dir.path()), (std::vector<std::string>{"launcher.log", "launcher_2026-05-04_03-02-01.log"}));
  EXPECT_EQ(testing::read_file(dir / "launcher_2026-05-04_03-02-01.log")->size(), 11u);
  EXPECT_EQ(testing::read_file(dir / "launcher.log")->size(), 44u);
}

TEST(LogFile, AppendsToAnExistingLogAndCountsItsSize) {
  testing::TempDir dir;
  // The 95 bytes already there must count: with the 6 of the first line they make 101, past the
  // limit of 100. A sink that counted from zero would see 6 and put both lines into the same file.
  testing::write_file(dir / "launcher.log", std::string(95, 'o'));
  {
    LogFileSink sink({.directory = dir.path(), .size_limit = 100, .clock = [] { return at(2026, 1, 2, 3, 4, 5); }});
    sink.write_line("12345\n");  // reaches the limit
    sink.write_line("next\n");   // rotates first
  }
  EXPECT_EQ(testing::read_file(dir / "launcher_2026-01-02_03-04-05.log"), std::string(95, 'o') + "12345\n");
  EXPECT_EQ(testing::read_file(dir / "launcher.log"), "next\n");
}

}  // namespace
}  // namespace quarnelith::shell
