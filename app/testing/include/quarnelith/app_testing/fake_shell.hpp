// A ShellPort for headless tests: window facts the test sets, and a record of every request the
// launcher made of the window, in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quarnelith/launcher/ports.hpp"

namespace quarnelith::app_testing {

class FakeShell final : public launcher::ShellPort {
 public:
  struct Emission {
    std::string event;
    std::string payload;
  };
  struct TaskbarCall {
    launcher::TaskbarStatus status = launcher::TaskbarStatus::none;
    std::uint64_t percent = 0;
    bool operator==(const TaskbarCall&) const = default;
  };

  // Window facts (defaults: a visible, not minimised window without the focus).
  void set_visible(bool visible);
  void set_minimized(bool minimized);
  void set_focused(bool focused);
  // The answer of free_space_of; nothing makes the query fail.
  void set_free_space(std::optional<std::uint64_t> bytes);
  // From now on free_space_of asks the file system, as the window's shell does.
  void measure_free_space();
  // While set, emit throws std::runtime_error with this text (a web view that went away).
  void set_emit_failure(std::optional<std::string> failure);

  bool main_window_visible() override;
  bool main_window_minimized() override;
  bool main_window_focused() override;
  void focus_main_window() override;
  void set_taskbar_progress(launcher::TaskbarStatus status, std::uint64_t percent) override;
  void request_user_attention() override;
  void emit(std::string_view event, std::string payload_json) override;
  std::optional<std::uint64_t> free_space_of(const std::filesystem::path& path) override;

  std::vector<Emission> emissions() const;
  std::size_t emission_count() const;
  // Waits (in real time, bounded by `guard`) until at least `count` emissions were made.
  bool wait_for_emissions(std::size_t count, std::chrono::milliseconds guard = std::chrono::seconds(30)) const;
  std::vector<TaskbarCall> taskbar_calls() const;
  std::size_t attention_requests() const;

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  bool visible_ = true;
  bool minimized_ = false;
  bool focused_ = false;
  std::optional<std::uint64_t> free_space_ = 1'000'000'000;
  bool measure_ = false;
  std::optional<std::string> emit_failure_;
  std::vector<Emission> emissions_;
  std::vector<TaskbarCall> taskbar_;
  std::size_t attention_ = 0;
};

}  // namespace quarnelith::app_testing
