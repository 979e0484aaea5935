/*
 * Filters log records by target and level, formats them as single lines and sends them to standard
 * output and to a log file that rotates by size. GLib's structured messages become records of the
 * same log and pass the same limits. configure_logging sets up standard output and the GLib
 * writer; add_log_file adds the file once its directory is known, at most once.
 */
#include "quarnelith/shell/logging.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <glib.h>

namespace quarnelith::shell {

namespace fs = std::filesystem;

namespace {

// Log domains of the layers below the launcher: the HTTP stack (three), TLS, windowing, web view.
constexpr std::string_view kWarnOnlyTargets[] = {"libsoup", "GLib-Net", "GLib-GIO", "GnuTLS", "Gtk", "WebKit"};

// Zero-padded fields from year down to second, 19 characters in all: 10 for the date, an
// underscore, 8 for the time. prune relies on both the width and the order.
std::string stamp(const std::tm& t) {
  return fmt::format("{:04}-{:02}-{:02}_{:02}-{:02}-{:02}", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                     t.tm_min, t.tm_sec);
}

// Applies the target limits before any sink sees a record.
class FilteredSink final : public log::Sink {
 public:
  explicit FilteredSink(std::shared_ptr<log::Sink> inner) : inner_(std::move(inner)) {}
  void write(const log::Record& record) override {
    if (log_record_wanted(record.level, record.target)) inner_->write(record);
  }

 private:
  std::shared_ptr<log::Sink> inner_;
};

class StdoutSink final : public log::Sink {
 public:
  void write(const log::Record& record) override {
    const std::string line = format_log_line(record, local_now());
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
  }
};

// The flags are a bit mask that can carry more than a level, so the tests go from the most severe
// down and the first match wins.
log::Level level_of(GLogLevelFlags flags) {
  if (flags & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) return log::Level::Error;
  if (flags & G_LOG_LEVEL_WARNING) return log::Level::Warn;
  if (flags & (G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO)) return log::Level::Info;
  return log::Level::Debug;
}

GLogWriterOutput glib_writer(GLogLevelFlags flags, const GLogField* fields, gsize count, gpointer) {
  std::string_view domain = "GLib";
  std::string_view message;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key = fields[i].key;
    // A negative length marks a null-terminated string. Other fields hold raw bytes, which the
    // casts below must not read as text.
    if (fields[i].length >= 0) continue;  // only text fields matter here
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE") message = static_cast<const char*>(fields[i].value);
  }
  const log::Level level = level_of(flags);
  // Tested before the message is copied into a string, so dropped chatter costs no allocation.
  if (log_record_wanted(level, domain)) log::write(level, domain, std::string(message));
  return G_LOG_WRITER_HANDLED;
}

// Guards file_sink, so that two threads in add_log_file cannot both add a file.
std::mutex sinks_mutex;
std::shared_ptr<log::Sink> file_sink;

}  // namespace

std::tm local_now() {
  const std::time_t now = std::time(nullptr);
  std::tm out{};
  localtime_r(&now, &out);
  return out;
}

std::string format_log_line(const log::Record& record, const std::tm& t) {
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday,
                     t.tm_hour, t.tm_min, t.tm_sec, log::level_name(record.level), record.target, record.message);
}

bool log_record_wanted(log::Level level, std::string_view target) {
  // The target must equal a listed name. An Info record of "Gtk" is dropped, one of an unlisted
  // target passes, and Debug passes for neither.
  const bool limited = std::ranges::find(kWarnOnlyTargets, target) != std::end(kWarnOnlyTargets);
  return level >= (limited ? log::Level::Warn : log::Level::Info);
}

LogFileSink::LogFileSink(Options options) : options_(std::move(options)) { open_current(); }

LogFileSink::~LogFileSink() {
  if (fd_ >= 0) ::close(fd_);
}

void LogFileSink::open_current() {
  const fs::path path = options_.directory / (options_.base_name + options_.extension);
  fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd_ < 0) return;
  // Counts what earlier runs left in the file, so the size limit holds across restarts.
  const off_t end = ::lseek(fd_, 0, SEEK_END);
  size_ = end > 0 ? static_cast<std::uint64_t>(end) : 0;
}

void LogFileSink::write(const log::Record& record) { write_line(format_log_line(record, options_.clock())); }

void LogFileSink::write_line(std::string_view line) {
  // Checked before the line is written, so a line is not split between two files and a file may
  // pass the limit by its last line: at a limit of 1000, a file of 990 takes a line of 50 and the
  // next line rotates it.
  if (size_ >= options_.size_limit) rotate();
  if (fd_ < 0) return;
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd_, line.data() + done, line.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
  size_ += done;
}

void LogFileSink::rotate() {
  const fs::path current = options_.directory / (options_.base_name + options_.extension);
  const fs::path aside =
      options_.directory / fmt::format("{}_{}{}", options_.base_name, stamp(options_.clock()), options_.extension);
  std::error_code ec;
  // A second rotation within the same second would overwrite the first one's file: keep
  // writing to the current file until the name is free.
  if (fs::exists(aside, ec)) return;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  // Should the rename fail, open_current opens the same full file again, so lines still go
  // somewhere and the next one retries the rotation.
  fs::rename(current, aside, ec);
  open_current();
  prune();
}

void LogFileSink::prune() {
  // The stamp sorts by time, so name order is age order.
  const std::string prefix = options_.base_name + "_";
  std::vector<fs::path> older;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(options_.directory, ec)) {
    const std::string name = entry.path().filename().string();
    // 19 is the length of the stamp. The current file has no stamp in its name, so it is not a
    // candidate for removal.
    if (name.size() == prefix.size() + 19 + options_.extension.size() && name.starts_with(prefix) &&
        name.ends_with(options_.extension))
      older.push_back(entry.path());
  }
  std::sort(older.begin(), older.end());
  // With 5 older files and 3 to keep, this removes indexes 0 and 1. Adding on the left avoids an
  // unsigned underflow when there are fewer files than may be kept.
  for (std::size_t i = 0; i + options_.files_kept < older.size(); ++i) fs::remove(older[i], ec);
}

void configure_logging() {
  log::set_stderr(false);
  log::set_level(log::Level::Info);
  log::add_sink(std::make_shared<FilteredSink>(std::make_shared<StdoutSink>()));
  // GLib allows the writer to be set once per process, so configure_logging must not run twice.
  g_log_set_writer_func(glib_writer, nullptr, nullptr);
}

void add_log_file(const fs::path& logs_dir) {
  std::error_code ec;
  fs::create_directories(logs_dir, ec);
  std::lock_guard lock(sinks_mutex);
  if (file_sink) return;
  file_sink =
      std::make_shared<FilteredSink>(std::make_shared<LogFileSink>(LogFileSink::Options{.directory = logs_dir}));
  log::add_sink(file_sink);
}

void flush_logs() { std::fflush(stdout); }

}  // namespace quarnelith::shell
