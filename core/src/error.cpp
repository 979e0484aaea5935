#include "quarnelith/error.hpp"

#include <array>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "quarnelith/text.hpp"

namespace quarnelith {
namespace {

struct KindNames {
  std::string_view json;
  std::string_view debug;
};

constexpr std::array<KindNames, 16> kKindNames{{
    {"offline", "Offline"},
    {"server", "Server"},
    {"integrity", "Integrity"},
    {"invalid_data", "InvalidData"},
    {"rollback", "Rollback"},
    {"disk_full", "DiskFull"},
    {"permission", "Permission"},
    {"busy", "Busy"},
    {"io", "Io"},
    {"cancelled", "Cancelled"},
    {"auth", "Auth"},
    {"keychain", "Keychain"},
    {"not_installed", "NotInstalled"},
    {"unavailable", "Unavailable"},
    {"unsupported", "Unsupported"},
    {"internal", "Internal"},
}};

constexpr std::string_view kVerificationFailed = "Downloaded data failed verification.";

// A text as a Rust-style debug literal: quoted, with \" \\ \t \n \r \0 and \u{..} escapes.
std::string debug_quoted(std::string_view text) { return text::quoted(text); }

}  // namespace

std::string_view kind_json_name(ErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)].json; }
std::string_view kind_debug_name(ErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)].debug; }

std::string Error::text() const {
  if (details.empty()) return fmt::format("{} ({})", message, code);
  return fmt::format("{} ({}): {}", message, code, details);
}

std::string Error::debug() const {
  return fmt::format("Error {{ kind: {}, code: {}, message: {}, details: {}, retryable: {} }}",
                     kind_debug_name(kind), debug_quoted(code), debug_quoted(message),
                     debug_quoted(details), retryable);
}

nlohmann::json Error::to_page_json() const {
  // nlohmann::json keeps object members sorted by key, as the page object is specified.
  return nlohmann::json{{"kind", kind_json_name(kind)},
                        {"code", code},
                        {"message", message},
                        {"details", details},
                        {"retryable", retryable}};
}

namespace error {

Error make(ErrorKind kind, std::string code, std::string message, bool retryable, std::string details) {
  return Error{kind, std::move(code), std::move(message), std::move(details), retryable};
}

Error with_detail(Error error, std::string detail) {
  error.details = std::move(detail);
  return error;
}

Error with_detail_str(Error error, std::string_view detail) {
  error.details.assign(detail);
  return error;
}

Error offline(std::string details) {
  return make(ErrorKind::Offline, "offline", "Can't reach the Quarnelith servers. Check your connection.", true,
              std::move(details));
}
Error unexpected_redirect(std::string details) {
  return make(ErrorKind::Server, "unexpected_redirect", "The server sent an unexpected redirect.", true,
              std::move(details));
}
Error not_found(std::string details) {
  return make(ErrorKind::Server, "not_found", "The requested file is missing on the server.", false,
              std::move(details));
}
Error rate_limited(std::string details) {
  return make(ErrorKind::Server, "rate_limited", "The server is busy. Try again in a moment.", true,
              std::move(details));
}
Error server_error(std::string details) {
  return make(ErrorKind::Server, "server_error", "The Quarnelith servers are having trouble. Try again soon.",
              true, std::move(details));
}
Error http_error(int status, std::string details) {
  return make(ErrorKind::Server, "http_error", fmt::format("The server answered with HTTP {}.", status),
              status >= 600, std::move(details));
}
Error response_too_large(std::string_view label, std::string details) {
  return make(ErrorKind::Server, "response_too_large", fmt::format("The server sent an oversized {}.", label),
              true, std::move(details));
}
Error invalid_login_response() {
  return make(ErrorKind::Server, "invalid_login_response", "The sign-in server sent an invalid answer.", true);
}
Error invalid_config(std::string details) {
  return make(ErrorKind::InvalidData, "invalid_config", "The server sent an invalid configuration.", false,
              std::move(details));
}
Error invalid_config_utf8(std::string details) {
  return make(ErrorKind::InvalidData, "invalid_config", "The configuration is not UTF-8.", false,
              std::move(details));
}
Error untrusted_url(std::string_view what, std::string details) {
  return make(ErrorKind::InvalidData, "untrusted_url", fmt::format("The server sent an untrusted {}.", what),
              false, std::move(details));
}
Error invalid_channel(std::string_view channel) {
  return make(ErrorKind::InvalidData, "invalid_channel", fmt::format("{} is not a valid channel.", channel),
              false);
}
Error unknown_channel(std::string_view channel) {
  return make(ErrorKind::InvalidData, "unknown_channel", fmt::format("The {} channel does not exist.", channel),
              false);
}
Error disk_full(std::string details) {
  return make(ErrorKind::DiskFull, "disk_full", "Your disk is full. Free up some space and try again.", false,
              std::move(details));
}
Error insufficient_space(std::string_view needed, std::string_view available) {
  return make(ErrorKind::DiskFull, "insufficient_space",
              fmt::format("Not enough disk space: {} needed, {} free.", needed, available), false);
}
Error permission_denied(std::string details) {
  return make(ErrorKind::Permission, "permission_denied", "The launcher is not allowed to write to its folder.",
              false, std::move(details));
}
Error file_in_use(std::string details) {
  return make(ErrorKind::Busy, "file_in_use", "A game file is in use. Close the game and try again.", true,
              std::move(details));
}
Error busy(std::string details) {
  return make(ErrorKind::Busy, "busy", "Another Quarnelith launcher is updating the game right now.", false,
              std::move(details));
}
Error io(std::string details) {
  return make(ErrorKind::Io, "io", "A file operation failed.", false, std::move(details));
}
Error cancelled() { return make(ErrorKind::Cancelled, "cancelled", "Cancelled.", false); }
Error rollback_rejected() {
  return make(ErrorKind::Rollback, "rollback_rejected",
              "The server offered an older build than the one you already have.", false);
}
Error verification_failed(std::string code, std::string details) {
  return make(ErrorKind::Integrity, std::move(code), std::string(kVerificationFailed), true, std::move(details));
}
Error integrity(std::string code, std::string details) {
  return make(ErrorKind::Integrity, std::move(code), std::string(kVerificationFailed), false, std::move(details));
}
Error not_installed() {
  return make(ErrorKind::NotInstalled, "not_installed", "The game is not installed yet.", false);
}
Error build_damaged(std::string details) {
  return make(ErrorKind::NotInstalled, "build_damaged", "Some game files are missing or damaged. Run a repair.",
              false, std::move(details));
}
Error no_build() {
  return make(ErrorKind::Unavailable, "no_build", "No build is available for your system yet.", false);
}
Error maintenance(std::string_view message) {
  return make(ErrorKind::Unavailable, "maintenance",
              message.empty() ? std::string("The game is down for maintenance.") : std::string(message), false);
}
Error sign_in_required() { return make(ErrorKind::Auth, "sign_in_required", "Sign in to play.", false); }
Error session_expired() {
  return make(ErrorKind::Auth, "session_expired", "Your session expired. Sign in again.", false);
}
Error internal(std::string details) {
  return make(ErrorKind::Internal, "internal", "Something went wrong inside the launcher.", false,
              std::move(details));
}
Error internal_with_detail(std::string details) { return internal(std::move(details)); }
Error worker_failed(std::string_view failure) { return internal(fmt::format("worker failed: {}", failure)); }

Error invalid_input(std::string message) {
  return make(ErrorKind::Auth, "invalid_input", std::move(message), false);
}
Error auth_disabled() { return make(ErrorKind::Auth, "auth_disabled", "Sign-in is not available right now.", false); }
Error login_failed(std::string code, std::string message) {
  return make(ErrorKind::Auth, std::move(code), std::move(message), false);
}
Error session_missing(std::string details) {
  return make(ErrorKind::Auth, "session_missing", "Your session is missing. Sign in again.", false,
              std::move(details));
}
Error unknown_account() { return make(ErrorKind::Auth, "unknown_account", "That account is not signed in.", false); }
Error keychain_error(std::string details) {
  return make(ErrorKind::Keychain, "keychain_error", "The system keychain could not be used.", false,
              std::move(details));
}
Error launch_failed(std::string details) {
  return make(ErrorKind::Io, "launch_failed", "The game could not be started.", false, std::move(details));
}
Error exec_missing(std::string details) {
  return make(ErrorKind::NotInstalled, "exec_missing", "The game executable is missing. Run a repair.", false,
              std::move(details));
}
Error game_crashed(std::string details) {
  return make(ErrorKind::Internal, "game_crashed", "The game closed unexpectedly.", false, std::move(details));
}
Error invalid_status(std::string details) {
  return make(ErrorKind::InvalidData, "invalid_status", "The server status is malformed.", false,
              std::move(details));
}
Error invalid_url(std::string message) {
  return make(ErrorKind::InvalidData, "invalid_url", std::move(message), false);
}
Error open_failed(std::string details) {
  return make(ErrorKind::Io, "open_failed", "Could not open that.", false, std::move(details));
}
Error launcher_update_required() {
  return make(ErrorKind::Unavailable, "launcher_update_required", "Update the launcher to play.", false);
}
Error update_required() {
  return make(ErrorKind::Unavailable, "update_required", "Update the game to play.", false);
}
Error no_launcher_update() {
  return make(ErrorKind::Unavailable, "no_launcher_update", "No launcher update is available yet.", true);
}
Error launcher_update_busy() {
  return make(ErrorKind::Busy, "launcher_update_busy", "The launcher update is still being prepared.", true);
}
Error launcher_update_failed(std::string details) {
  return make(ErrorKind::Server, "launcher_update_failed", "The launcher update failed.", true,
              std::move(details));
}

std::string os_error_text(int errnum) {
  char buffer[256];
  // GNU strerror_r returns the message, which may or may not live in the buffer.
  const char* message = ::strerror_r(errnum, buffer, sizeof buffer);
  return fmt::format("{} (os error {})", message, errnum);
}

std::string path_text(const std::filesystem::path& path) { return text::lossy_utf8(path.native()); }

Error from_io(int errnum, std::string_view context) {
  std::string details = fmt::format("{}: {}", text::lossy_utf8(context), os_error_text(errnum));
  switch (errnum) {
    case ENOSPC:
    case EDQUOT:
      return disk_full(std::move(details));
    case EBUSY:
    case ETXTBSY:
      return file_in_use(std::move(details));
    case EPERM:
    case EACCES:
      return permission_denied(std::move(details));
    default:
      return io(std::move(details));
  }
}

Error from_io_text(std::string_view description, std::string_view context) {
  return io(fmt::format("{}: {}", text::lossy_utf8(context), description));
}

namespace {

// The query runs from the first "?" to the fragment's "#" (a "?" inside the fragment is not one).
std::optional<std::string> without_query(std::string_view url) {
  const auto fragment = url.find('#');
  const auto query = url.substr(0, fragment).find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string bare(url.substr(0, query));
  if (fragment != std::string_view::npos) bare.append(url.substr(fragment));
  return bare;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

Error from_http(const HttpFailure& failure) {
  std::string details = failure.text;
  if (auto bare = without_query(failure.url)) replace_all(details, failure.url, *bare);
  for (const auto& cause : failure.causes) {
    details += ": ";
    details += cause;
  }
  if (failure.timed_out || failure.connect_failed) return offline(std::move(details));
  if (failure.redirect) return unexpected_redirect(std::move(details));
  if (failure.status) return from_http_status(*failure.status, std::move(details));
  return offline(std::move(details));
}

Error from_http_status(int status, std::string details) {
  if (status == 404) return not_found(std::move(details));
  if (status == 429) return rate_limited(std::move(details));
  if (status >= 500 && status <= 599) return server_error(std::move(details));
  return http_error(status, std::move(details));
}

}  // namespace error
}  // namespace quarnelith
