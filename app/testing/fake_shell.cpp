/*
 * Answers the launcher's window queries from stored facts and records what it asks for. Every
 * method takes the same mutex, so a test can set facts and read records while another thread uses
 * the shell. Only emit signals changed_, which wait_for_emissions waits on; taskbar calls and
 * attention requests arrive without a signal.
 */
#include "quarnelith/app_testing/fake_shell.hpp"

#include <stdexcept>
#include <utility>

#include "quarnelith/fsutil.hpp"

namespace quarnelith::app_testing {

void FakeShell::set_visible(bool visible) {
  std::lock_guard lock(mutex_);
  visible_ = visible;
}
void FakeShell::set_minimized(bool minimized) {
  std::lock_guard lock(mutex_);
  minimized_ = minimized;
}
void FakeShell::set_focused(bool focused) {
  std::lock_guard lock(mutex_);
  focused_ = focused;
}
void FakeShell::set_emit_failure(std::optional<std::string> failure) {
  std::lock_guard lock(mutex_);
  emit_failure_ = std::move(failure);
}
void FakeShell::set_free_space(std::optional<std::uint64_t> bytes) {
  std::lock_guard lock(mutex_);
  free_space_ = bytes;
  // Ends measuring, so whichever of set_free_space and measure_free_space ran last decides the
  // answer.
  measure_ = false;
}
void FakeShell::measure_free_space() {
  std::lock_guard lock(mutex_);
  measure_ = true;
}

bool FakeShell::main_window_visible() {
  std::lock_guard lock(mutex_);
  return visible_;
}
bool FakeShell::main_window_minimized() {
  std::lock_guard lock(mutex_);
  return minimized_;
}
bool FakeShell::main_window_focused() {
  std::lock_guard lock(mutex_);
  return focused_;
}
// Changes the facts themselves, so later queries see a visible, focused window.
void FakeShell::focus_main_window() {
  std::lock_guard lock(mutex_);
  visible_ = true;
  minimized_ = false;
  focused_ = true;
}
void FakeShell::set_taskbar_progress(launcher::TaskbarStatus status, std::uint64_t percent) {
  std::lock_guard lock(mutex_);
  taskbar_.push_back({status, percent});
}
void FakeShell::request_user_attention() {
  std::lock_guard lock(mutex_);
  ++attention_;
}
void FakeShell::emit(std::string_view event, std::string payload_json) {
  {
    std::lock_guard lock(mutex_);
    // Thrown before the append, so a failed emission is neither counted nor signalled.
    if (emit_failure_) throw std::runtime_error(*emit_failure_);
    emissions_.push_back({std::string(event), std::move(payload_json)});
  }
  // Signalled after the lock is released, so a woken waiter can take the mutex. All are woken
  // because they may wait for different counts.
  changed_.notify_all();
}
std::optional<std::uint64_t> FakeShell::free_space_of(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  // The path matters only while measuring; otherwise the fixed answer serves for any path.
  return measure_ ? fsutil::free_space(path) : free_space_;
}

std::vector<FakeShell::Emission> FakeShell::emissions() const {
  // Returns a copy made under the lock, as emit may grow the vector at any moment.
  std::lock_guard lock(mutex_);
  return emissions_;
}
std::size_t FakeShell::emission_count() const {
  std::lock_guard lock(mutex_);
  return emissions_.size();
}
bool FakeShell::wait_for_emissions(std::size_t count, std::chrono::milliseconds guard) const {
  std::unique_lock lock(mutex_);
  // The count covers everything since construction and is tested before waiting, so emissions
  // already made return true at once.
  return changed_.wait_for(lock, guard, [&] { return emissions_.size() >= count; });
}
std::vector<FakeShell::TaskbarCall> FakeShell::taskbar_calls() const {
  std::lock_guard lock(mutex_);
  return taskbar_;
}
std::size_t FakeShell::attention_requests() const {
  std::lock_guard lock(mutex_);
  return attention_;
}

}  // namespace quarnelith::app_testing
