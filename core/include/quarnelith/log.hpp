// Log records with the module path as their target ("quarnelith_core::state"). Records at info and
// above are kept by default; the shell adds its log file, tests capture records to check them.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace quarnelith::log {

enum class Level : int { Trace, Debug, Info, Warn, Error };

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Where records go. Sinks are called under the logger's lock, one record at a time.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void write(const Record& record) = 0;
};

// Adds or removes a sink; the default stderr sink stays unless disabled.
void add_sink(std::shared_ptr<Sink> sink);
void remove_sink(const std::shared_ptr<Sink>& sink);
void set_stderr(bool enabled);
void set_level(Level level);
bool enabled(Level level);

void write(Level level, std::string_view target, std::string message);

template <class... Args>
void info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Info)) write(Level::Info, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Warn)) write(Level::Warn, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Error)) write(Level::Error, target, fmt::format(format, std::forward<Args>(args)...));
}
template <class... Args>
void debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  if (enabled(Level::Debug)) write(Level::Debug, target, fmt::format(format, std::forward<Args>(args)...));
}

// Collects every record written while it lives (tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Record> records() const;
  // Messages of records at `level` (and, when given, with that target), in order.
  std::vector<std::string> messages(Level level, std::string_view target = {}) const;
  // True when any record's message contains the text.
  bool contains(std::string_view text) const;

 private:
  class CaptureSink;
  std::shared_ptr<CaptureSink> sink_;
};

std::string_view level_name(Level level);

}  // namespace quarnelith::log
