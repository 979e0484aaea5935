/*
 * Keeps one process-wide logger that passes each record to stderr, when enabled, and to the
 * registered sinks. One mutex guards the sink list and the stderr flag, while the level is atomic
 * so that enabled() can test it without locking. write() does not consult the level, so the
 * threshold takes effect only where a caller asks enabled() first. Capture keeps a sink registered
 * for its own lifetime and answers queries from the records that sink has collected.
 */
#include "quarnelith/log.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>

namespace quarnelith::log {
namespace {

struct Logger {
  std::mutex mutex;
  std::vector<std::shared_ptr<Sink>> sinks;
  bool to_stderr = true;
  std::atomic<int> level{static_cast<int>(Level::Info)};
};

Logger& logger() {
  static Logger* instance = new Logger;  // never destroyed: threads may log during exit
  return *instance;
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace: return "TRACE";
    case Level::Debug: return "DEBUG";
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}

void add_sink(std::shared_ptr<Sink> sink) {
  std::lock_guard lock(logger().mutex);
  logger().sinks.push_back(std::move(sink));
}

void remove_sink(const std::shared_ptr<Sink>& sink) {
  std::lock_guard lock(logger().mutex);
  auto& sinks = logger().sinks;
  sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());
}

void set_stderr(bool enabled) {
  std::lock_guard lock(logger().mutex);
  logger().to_stderr = enabled;
}

void set_level(Level level) { logger().level.store(static_cast<int>(level)); }

bool enabled(Level level) { return static_cast<int>(level) >= logger().level.load(std::memory_order_relaxed); }

void write(Level level, std::string_view target, std::string message) {
  Record record{level, std::string(target), std::move(message)};
  std::lock_guard lock(logger().mutex);
  if (logger().to_stderr) {
    // Passing data() to %s works because level_name() returns views of whole, NUL-terminated
    // literals.
    std::fprintf(stderr, "%s %s: %s\n", level_name(level).data(), record.target.c_str(), record.message.c_str());
  }
  // Sinks run with the logger mutex held, so a sink must not log or add or remove sinks from its
  // write().
  for (const auto& sink : logger().sinks) sink->write(record);
}

class Capture::CaptureSink final : public Sink {
 public:
  void write(const Record& record) override {
    std::lock_guard lock(mutex_);
    records_.push_back(record);
  }
  std::vector<Record> records() const {
    std::lock_guard lock(mutex_);
    return records_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Record> records_;
};

Capture::Capture() : sink_(std::make_shared<CaptureSink>()) { add_sink(sink_); }
// Removal waits for the mutex that write() holds, so no thread is still delivering to this sink
// afterwards.
Capture::~Capture() { remove_sink(sink_); }

std::vector<Record> Capture::records() const { return sink_->records(); }

// The level must match exactly, not as a threshold; an empty target matches every target.
std::vector<std::string> Capture::messages(Level level, std::string_view target) const {
  std::vector<std::string> out;
  for (const auto& record : sink_->records()) {
    if (record.level == level && (target.empty() || record.target == target)) out.push_back(record.message);
  }
  return out;
}

bool Capture::contains(std::string_view text) const {
  for (const auto& record : sink_->records()) {
    if (record.message.find(text) != std::string::npos) return true;
  }
  return false;
}

}  // namespace quarnelith::log
