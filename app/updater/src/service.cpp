// The self-update's state machine over the updater.
#include <limits>

#include <fmt/format.h>

#include "quarnelith/log.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/updater/errors.hpp"
#include "quarnelith/updater/service.hpp"

namespace quarnelith::updater {
namespace {

// Takes an update from the first check to the restart and publishes its progress through
// `change_update`. `check_and_download` asks the feed and leaves the verified package in the
// host's pending slot; the timed loop, a refresh and an install all go through it. It holds the
// slot's guard for the whole check and download, so two of them do not overlap.
// `install_launcher_update` then takes the package out of the slot, writes it over the program on
// a blocking worker and restarts.
bool is_blank(const std::optional<std::string>& text) { return !text || text::trim_white_space(*text).empty(); }

// The check, with the 60 s limit of its own over the requests' longer ones. The request runs on a
// worker while this thread waits on the clock; at the limit the request is cancelled and joined.
Result<std::optional<Release>> bounded_check(UpdateHost& host, const Updater& updater) {
  // `request` stops the worker and `finished` wakes this thread. `sleep_for` answers empty when
  // its token was cancelled and a value when the time ran out, so a value below means the limit
  // was reached.
  runtime::CancelToken request;
  runtime::CancelToken finished;
  auto job = host.runtime().workers().submit([&updater, request, finished] {
    auto offered = updater.check(request);
    finished.cancel();
    return offered;
  });
  const bool limit_reached = host.runtime().clock().sleep_for(kCheckLimit, finished).has_value();
  if (limit_reached) request.cancel();
  // The join is needed after a timeout too: the worker holds a reference to `updater`, which
  // belongs to the caller.
  auto joined = job.join();
  if (limit_reached) return std::unexpected(check_timed_out_error());
  if (!joined) return std::unexpected(update_failed_error(Failure{joined.error().details}));
  if (!*joined) return std::unexpected(update_failed_error(joined->error()));
  return std::move(**joined);
}

Result<bool> fail_check(UpdateHost& host, Error error) {
  host.change_update([&](UpdateState& update) {
    update.status = UpdateStatus::error;
    update.error = error.message;
    update.last_check_at = host.runtime().clock().now();
  });
  return std::unexpected(std::move(error));
}

// The caller must hold the slot's guard, since `slot` is the guarded content. A failure leaves the
// slot empty, so the next check starts over.
Result<bool> download(UpdateHost& host, const Updater& updater, Release release, std::optional<PendingUpdate>& slot) {
  const std::string version = release.version.to_string();
  auto on_chunk = [&host](std::uint64_t length, std::optional<std::uint64_t> total) {
    host.change_update([&](UpdateState& update) {
      // Caps the sum instead of letting it wrap: with the count 5 below the maximum, a chunk of 8
      // adds 5.
      const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - update.downloaded_bytes;
      update.downloaded_bytes += std::min(length, room);
      update.total_bytes = total;
    });
  };
  auto package = updater.download(release, on_chunk, runtime::CancelToken::never());
  if (!package) {
    Error error = update_failed_error(package.error());
    host.change_update([&](UpdateState& update) {
      update.status = UpdateStatus::error;
      update.error = error.message;
    });
    return std::unexpected(std::move(error));
  }
  log::info(kTarget, "launcher update {} downloaded ({} bytes)", version, package->bytes().size());
  slot.emplace(PendingUpdate{std::move(release), std::move(*package)});
  host.change_update([](UpdateState& update) { update.status = UpdateStatus::ready; });
  return true;
}

// Asks the running install, update or repair to stop and gives it 15 s to end; the install goes
// on after that whatever it does.
void stop_running_task(UpdateHost& host) {
  if (!host.cancel_running_task()) return;
  runtime::Clock& clock = host.runtime().clock();
  const runtime::TimePoint deadline = clock.now() + kTaskStopLimit;
  while (host.task_running() && clock.now() < deadline) {
    (void)clock.sleep_for(kTaskStopPoll, runtime::CancelToken::never());
  }
}

}  // namespace

std::string_view status_name(UpdateStatus status) {
  switch (status) {
    case UpdateStatus::idle: return "idle";
    case UpdateStatus::checking: return "checking";
    case UpdateStatus::up_to_date: return "up_to_date";
    case UpdateStatus::available: return "available";
    case UpdateStatus::downloading: return "downloading";
    case UpdateStatus::ready: return "ready";
    case UpdateStatus::installing: return "installing";
    case UpdateStatus::error: return "error";
  }
  return "idle";
}

std::optional<PendingSlot::Guard> PendingSlot::try_lock() {
  auto permit = lock_.try_acquire(1);
  if (!permit) return std::nullopt;
  return Guard(std::move(*permit), content_);
}

PendingSlot::Guard PendingSlot::lock() {
  // The semaphore is never closed and one unit is never refused, so the plain wait cannot fail.
  return Guard(std::move(*lock_.acquire(1)), content_);
}

Error check_timed_out_error() { return error::raise("offline", "the update check timed out"); }

// True means a package is waiting in the slot. False has three causes: updates are off, another
// call holds the slot, or the feed offers nothing. `install_launcher_update` tells the busy case
// apart by waiting for the slot.
Result<bool> check_and_download(UpdateHost& host) {
  if (!updates_enabled(host.feed_settings())) return false;
  auto guard = host.pending_update().try_lock();
  if (!guard) return false;
  // A package already waiting ends the call without a request, so the feed is not asked again
  // until an install takes it.
  if (guard->content()) return true;

  // Done only with the guard held, so a call turned away above does not overwrite the progress of
  // the one at work.
  host.change_update([](UpdateState& update) {
    update.status = UpdateStatus::checking;
    update.error.reset();
  });
  auto updater = Updater::build(host.feed_settings(), host.launcher_version(), version_differs, kRequestLimit);
  if (!updater) return fail_check(host, update_failed_error(updater.error()));

  auto offered = bounded_check(host, *updater);
  if (!offered) return fail_check(host, std::move(offered.error()));
  if (!*offered) {
    host.change_update([&](UpdateState& update) {
      update.status = UpdateStatus::up_to_date;
      update.last_check_at = host.runtime().clock().now();
    });
    return false;
  }

  Release release = std::move(**offered);
  const std::string version = release.version.to_string();
  log::info(kTarget, "launcher update {} available (current {})", version, release.current_version);
  host.change_update([&](UpdateState& update) {
    update.status = UpdateStatus::available;
    update.version = version;
    update.notes = is_blank(release.notes) ? std::nullopt : release.notes;
    // `on_chunk` adds to this count, so without the reset a second download would start from the
    // first one's sum.
    update.downloaded_bytes = 0;
    update.total_bytes.reset();
    update.last_check_at = host.runtime().clock().now();
  });
  host.change_update([](UpdateState& update) { update.status = UpdateStatus::downloading; });
  return download(host, *updater, std::move(release), guard->content());
}

void update_check_loop(UpdateHost& host, const runtime::CancelToken& stop) {
  if (!updates_enabled(host.feed_settings())) {
    log::info(kTarget, "launcher updates are off: this build has no update key");
    return;
  }
  // An update written by a launcher that was killed meanwhile left its temporary file behind.
  if (auto target = install_target(host.feed_settings())) remove_leftover_temporaries(*target);
  runtime::Clock& clock = host.runtime().clock();
  if (!clock.sleep_for(kFirstCheckDelay, stop)) return;
  while (true) {
    // A failed check is logged and tried again after the interval. `stop` is looked at in the
    // sleeps, so a check or download under way runs to its end first.
    if (auto checked = check_and_download(host); !checked) {
      log::warn(kTarget, "launcher update check: {}", checked.error().text());
    }
    if (!clock.sleep_for(kCheckInterval, stop)) return;
  }
}

void check_after_refresh(UpdateHost& host) {
  if (auto checked = check_and_download(host); !checked) {
    log::warn(kTarget, "launcher update check: {}", checked.error().text());
  }
}

Status install_launcher_update(UpdateHost& host) {
  auto checked = check_and_download(host);
  if (!checked) return std::unexpected(std::move(checked.error()));
  if (!*checked) {
    // The false may mean that another call is still downloading. This lock waits for it to end,
    // and only a slot that is empty after that means there is no update.
    auto guard = host.pending_update().lock();
    if (!guard.content()) return std::unexpected(errors::raise("no_launcher_update"));
  }

  stop_running_task(host);

  std::optional<PendingUpdate> pending;
  {
    auto guard = host.pending_update().lock();
    pending = std::move(guard.content());
    // A moved-from optional still holds a value; without the reset the next check would take the
    // emptied package for a waiting one.
    guard.content().reset();
  }
  // The slot was unlocked while the task was stopping, so another install may have taken the
  // package in between.
  if (!pending) return std::unexpected(errors::raise("launcher_update_busy"));

  host.change_update([](UpdateState& update) { update.status = UpdateStatus::installing; });
  log::info(kTarget, "installing launcher update {}", pending->package.version());

  auto target = install_target(host.feed_settings());
  auto job = host.runtime().blocking().submit([&]() -> Outcome<void> {
    if (!target) return std::unexpected(target.error());
    return install_package(*target, pending->package);
  });
  auto joined = job.join();
  std::optional<Error> failed;
  if (!joined) {
    std::string_view failure = joined.error().details;
    // Keeps the words from appearing twice: `worker failed: no memory` becomes `update worker
    // failed: no memory`.
    if (failure.starts_with("worker failed: ")) failure.remove_prefix(std::string_view("worker failed: ").size());
    failed = error::raise("internal", fmt::format("update worker failed: {}", failure));
  } else if (!*joined) {
    failed = update_failed_error(joined->error());
  }
  if (!failed) {
    log::info(kTarget, "launcher update installed; restarting");
    // Returns only when the restart failed: the installed program stays for the next start.
    if (auto restart_failed = host.restart(*target)) {
      log::error(kTarget, "restarting into the updated launcher: {}", restart_failed->text);
      failed = update_failed_error(*restart_failed);
    }
  }
  // The package left the slot above, so a retry after this failure checks and downloads again.
  if (failed) {
    host.change_update([&](UpdateState& update) {
      update.status = UpdateStatus::error;
      update.error = failed->message;
    });
    return std::unexpected(std::move(*failed));
  }
  return {};
}

}  // namespace quarnelith::updater
