// When the launcher checks for its own update, downloads it, keeps it and installs it, mirrored
// step by step in the launcher state's `launcher_update` record.
//
// The launcher state is reached only through UpdateHost, the few things this needs of it, so
// that the state machine carries no dependency on the whole state.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "quarnelith/error.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/runtime.hpp"
#include "quarnelith/runtime/semaphore.hpp"
#include "quarnelith/semver.hpp"
#include "quarnelith/updater/updater.hpp"

namespace quarnelith::updater {

inline constexpr std::chrono::seconds kFirstCheckDelay{8};
inline constexpr std::chrono::seconds kCheckInterval{14'400};
inline constexpr std::chrono::seconds kCheckLimit{60};
inline constexpr std::chrono::seconds kTaskStopLimit{15};
inline constexpr std::chrono::milliseconds kTaskStopPoll{100};

enum class UpdateStatus : std::uint8_t { idle, checking, up_to_date, available, downloading, ready, installing, error };

// "idle", "up_to_date", ...: the snapshot's text.
std::string_view status_name(UpdateStatus status);

// The launcher state's `launcher_update` record.
struct UpdateState {
  UpdateStatus status = UpdateStatus::idle;
  std::optional<std::string> version;  // the offered version
  std::optional<std::string> notes;    // the offered release's notes, when not blank
  std::optional<std::string> error;    // the message of the last failure
  std::uint64_t downloaded_bytes = 0;
  std::optional<std::uint64_t> total_bytes;
  std::optional<runtime::TimePoint> last_check_at;  // when a check last ended

  bool operator==(const UpdateState&) const = default;
};

// A downloaded, verified update waiting for the player's word.
struct PendingUpdate {
  Release release;
  VerifiedPackage package;
};

// The one slot for a downloaded update, and the lock a check holds from its start to its end,
// across the network requests. A held lock may be released from any thread.
class PendingSlot {
 public:
  class Guard {
   public:
    std::optional<PendingUpdate>& content() { return *content_; }

   private:
    friend class PendingSlot;
    Guard(runtime::Permit permit, std::optional<PendingUpdate>& content)
        : permit_(std::move(permit)), content_(&content) {}
    runtime::Permit permit_;
    std::optional<PendingUpdate>* content_;
  };

  // Nothing when another holder has it.
  std::optional<Guard> try_lock();
  // Waits for it.
  Guard lock();

 private:
  runtime::Semaphore lock_{1};
  std::optional<PendingUpdate> content_;
};

// What the state machine needs of the launcher state. Every member may be called from any
// thread; none is called with the state's lock held.
class UpdateHost {
 public:
  virtual ~UpdateHost() = default;

  // `launcher_version`, parsed once at set-up.
  virtual const semver::Version& launcher_version() const = 0;
  // Applies `change` to `launcher_update` under the state's lock, then wakes snapshot_changed.
  virtual void change_update(const std::function<void(UpdateState&)>& change) = 0;
  // The process-wide `pending_update` slot.
  virtual PendingSlot& pending_update() = 0;
  // The pools and the clock every wait goes through.
  virtual runtime::Runtime& runtime() = 0;
  // The update feed settings.
  virtual const FeedSettings& feed_settings() const = 0;
  // Under the state's lock: when the task slot holds an install, update or repair, cancels its
  // token (as cancel_task does). True when it did.
  virtual bool cancel_running_task() = 0;
  // Whether the task slot is occupied, looked up under the state's lock.
  virtual bool task_running() = 0;
  // The shell's restart into the installed program: it lets go of the single-instance name and
  // replaces the process (exec_program with this process's arguments). Returns only when that
  // failed, with the failure; a host that does not replace the process returns nothing.
  virtual std::optional<Failure> restart(const std::filesystem::path& executable) = 0;
};

// True when a verified package waits in the slot at the end; false when nothing is offered,
// another check holds the slot, or this build has no update key.
Result<bool> check_and_download(UpdateHost& host);

// 8 s after start, then 14 400 s after each check ends, until `stop` is cancelled (set-up never
// cancels it).
void update_check_loop(UpdateHost& host, const runtime::CancelToken& stop = runtime::CancelToken::never());

// One check after a configuration refresh that found it due (launcher::launcher_update_check_due);
// a failure is logged.
void check_after_refresh(UpdateHost& host);

// The body of launcher_update_install: the check (or the kept package), the running task stopped
// (waiting at most 15 s), then the install and the restart. Success means the restart was asked
// for; the page never hears of it. A restart that fails is the command's failure.
Status install_launcher_update(UpdateHost& host);

// The 60 s limit's error: offline with the detail "the update check timed out".
Error check_timed_out_error();

}  // namespace quarnelith::updater
