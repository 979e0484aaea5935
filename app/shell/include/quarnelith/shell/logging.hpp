// The launcher's log: one line per record with local date, time, level and target, written to
// standard output and, once the data root is known, to "launcher.log" in its "logs" folder,
// which is moved aside at a size limit keeping the five newest older files.
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "quarnelith/log.hpp"

namespace quarnelith::shell {

inline constexpr std::uint64_t kLogSizeLimit = 5 * 1024 * 1024;
inline constexpr std::size_t kLogFilesKept = 5;

// "[2026-12-16][14:43:24][INFO][quarnelith_launcher] message" and a line feed.
std::string format_log_line(const log::Record& record, const std::tm& local_time);

// The windowing, web-view, HTTP and TLS layers write only warnings and errors; the launcher's
// own targets write from info on.
bool log_record_wanted(log::Level level, std::string_view target);

// The local time now; tests inject their own.
using LocalClock = std::function<std::tm()>;
std::tm local_now();

class LogFileSink final : public log::Sink {
 public:
  struct Options {
    std::filesystem::path directory;
    std::string base_name = "launcher";
    std::string extension = ".log";
    std::uint64_t size_limit = kLogSizeLimit;
    std::size_t files_kept = kLogFilesKept;
    LocalClock clock = local_now;
  };
  explicit LogFileSink(Options options);
  ~LogFileSink() override;
  LogFileSink(const LogFileSink&) = delete;
  LogFileSink& operator=(const LogFileSink&) = delete;

  void write(const log::Record& record) override;
  // Writes the line as it is (the record path formats first).
  void write_line(std::string_view line);

 private:
  void open_current();
  void rotate();
  void prune();

  Options options_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// Standard output replaces the core's default output; records below a target's limit are
// dropped before any sink sees them. Also routes GLib, GTK and WebKit messages into the log.
void configure_logging();
// Adds the log file in `logs_dir` (created when missing); a failure leaves standard output only.
void add_log_file(const std::filesystem::path& logs_dir);
// Everything written so far has reached the operating system (lines are written unbuffered;
// standard output is flushed).
void flush_logs();

}  // namespace quarnelith::shell
