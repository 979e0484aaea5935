// The one failure record of the launcher, its catalogue of codes and messages, and the mapping of
// file-system and HTTP failures onto it. The page's JSON form of the record is in error_json.hpp.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarnelith {

enum class ErrorKind : std::uint8_t {
  Offline,
  Server,
  Integrity,
  InvalidData,
  Rollback,
  DiskFull,
  Permission,
  Busy,
  Io,
  Cancelled,
  Auth,
  Keychain,
  NotInstalled,
  Unavailable,
  Unsupported,
  Internal,  // the last: error.cpp counts the kinds by it
};

// "invalid_data" and so on: the name the page sees.
std::string_view kind_json_name(ErrorKind kind);
// "InvalidData" and so on.
std::string_view kind_debug_name(ErrorKind kind);

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string code;
  std::string message;
  std::string details;  // empty: no detail
  bool retryable = false;

  // "message (code): details", or "message (code)" without detail.
  std::string text() const;
  // Error { kind: Io, code: "io", message: "...", details: "...", retryable: false }
  std::string debug() const;

  bool operator==(const Error&) const = default;
};

// std::expected that must be looked at: a result dropped unread is a failure nobody saw, so the
// compiler refuses it (a caller that truly has no use for it says so with a cast to void).
template <class T, class E>
class [[nodiscard]] Expected : public std::expected<T, E> {
 public:
  using std::expected<T, E>::expected;
  constexpr Expected() = default;
  constexpr Expected(const std::expected<T, E>& other) : std::expected<T, E>(other) {}
  constexpr Expected(std::expected<T, E>&& other) : std::expected<T, E>(std::move(other)) {}
};

template <class T>
using Result = Expected<T, Error>;
using Status = Expected<void, Error>;

// A failure of the HTTP client, as the http module reports it.
struct HttpFailure {
  std::string text;                 // the client's description of what failed
  std::string url;                  // the request URL, when known
  std::vector<std::string> causes;  // underlying causes, outermost first
  bool timed_out = false;           // a time-out anywhere in the chain
  bool connect_failed = false;      // name resolution, TCP connect or TLS handshake failed
  bool redirect = false;            // the client refused a redirect
  std::optional<int> status;        // an HTTP status turned into a failure
  bool internal = false;            // the launcher's own code failed during the transfer
};

namespace error {

// One row of a catalogue: everything of a failure but its detail.
struct Row {
  std::string_view code;  // empty where the raiser names the code (the verification failures)
  ErrorKind kind;
  bool retryable;
  std::string_view message;  // a "{}" takes the raiser's value
  std::string_view name{};   // how code asks for a row whose code other rows share; else the code

  constexpr std::string_view key() const { return name.empty() ? code : name; }
};

// The row of `table` with this key; a key that is not there does not compile.
consteval const Row& row_of(std::span<const Row> table, std::string_view key) {
  for (const Row& row : table) {
    if (row.key() == key) return row;
  }
  throw "no catalogue row has this key";
}

inline constexpr std::string_view kVerificationFailed = "Downloaded data failed verification.";

// The rows the core raises, and those that the accounts and instances code raises.
inline constexpr Row kCatalogue[] = {
    {"offline", ErrorKind::Offline, true, "Can't reach the Quarnelith servers. Check your connection."},
    {"unexpected_redirect", ErrorKind::Server, true, "The server sent an unexpected redirect."},
    {"not_found", ErrorKind::Server, false, "The requested file is missing on the server."},
    {"rate_limited", ErrorKind::Server, true, "The server is busy. Try again in a moment."},
    {"server_error", ErrorKind::Server, true, "The Quarnelith servers are having trouble. Try again soon."},
    // Retryable only for statuses of 600 and above, which the constructor decides.
    {"http_error", ErrorKind::Server, false, "The server answered with HTTP {}."},
    {"response_too_large", ErrorKind::Server, true, "The server sent an oversized {}."},
    {"invalid_login_response", ErrorKind::Server, true, "The sign-in server sent an invalid answer."},
    {"invalid_config", ErrorKind::InvalidData, false, "The server sent an invalid configuration."},
    {"invalid_config", ErrorKind::InvalidData, false, "The configuration is not UTF-8.", "invalid_config_utf8"},
    {"untrusted_url", ErrorKind::InvalidData, false, "The server sent an untrusted {}."},
    {"invalid_channel", ErrorKind::InvalidData, false, "{} is not a valid channel."},
    {"unknown_channel", ErrorKind::InvalidData, false, "The {} channel does not exist."},
    {"disk_full", ErrorKind::DiskFull, false, "Your disk is full. Free up some space and try again."},
    {"insufficient_space", ErrorKind::DiskFull, false, "Not enough disk space: {} needed, {} free."},
    {"permission_denied", ErrorKind::Permission, false, "The launcher is not allowed to write to its folder."},
    {"file_in_use", ErrorKind::Busy, true, "A game file is in use. Close the game and try again."},
    {"busy", ErrorKind::Busy, false, "Another Quarnelith launcher is updating the game right now."},
    {"io", ErrorKind::Io, false, "A file operation failed."},
    {"cancelled", ErrorKind::Cancelled, false, "Cancelled."},
    {"rollback_rejected", ErrorKind::Rollback, false,
     "The server offered an older build than the one you already have."},
    {"", ErrorKind::Integrity, true, kVerificationFailed, "verification_failed"},
    {"", ErrorKind::Integrity, false, kVerificationFailed, "integrity"},
    {"not_installed", ErrorKind::NotInstalled, false, "The game is not installed yet."},
    {"build_damaged", ErrorKind::NotInstalled, false, "Some game files are missing or damaged. Run a repair."},
    {"no_build", ErrorKind::Unavailable, false, "No build is available for your system yet."},
    // Shown when the configuration gives no message of its own.
    {"maintenance", ErrorKind::Unavailable, false, "The game is down for maintenance."},
    {"sign_in_required", ErrorKind::Auth, false, "Sign in to play."},
    {"session_expired", ErrorKind::Auth, false, "Your session expired. Sign in again."},
    {"internal", ErrorKind::Internal, false, "Something went wrong inside the launcher."},
    {"invalid_input", ErrorKind::Auth, false, "Enter your username and password.", "invalid_credentials"},
    {"invalid_input", ErrorKind::Auth, false, "That code is not valid.", "invalid_code"},
    // A server's own code and message take the place of these when they are usable.
    {"login_failed", ErrorKind::Auth, false, "Sign-in failed."},
    {"session_missing", ErrorKind::Auth, false, "Your session is missing. Sign in again."},
    {"unknown_account", ErrorKind::Auth, false, "That account is not signed in."},
    {"keychain_error", ErrorKind::Keychain, false, "The system keychain could not be used."},
    {"launch_failed", ErrorKind::Io, false, "The game could not be started."},
    {"exec_missing", ErrorKind::NotInstalled, false, "The game executable is missing. Run a repair."},
    {"invalid_status", ErrorKind::InvalidData, false, "The server status is malformed."},
};

consteval const Row& row(std::string_view key) { return row_of(kCatalogue, key); }

// The error of a row; from_row_with fills the message's "{}" in order with `values`.
Error from_row(const Row& row, std::string details = {});
Error from_row_with(const Row& row, std::span<const std::string_view> values, std::string details = {});

// How many values a row's message takes: its "{}".
constexpr std::size_t holes(std::string_view message) {
  std::size_t count = 0;
  for (auto at = message.find("{}"); at != std::string_view::npos; at = message.find("{}", at + 2)) ++count;
  return count;
}

// A key of one of `table`'s rows whose message takes `values` values. It is looked up where it is
// written, so an unknown key, or a row raised with the wrong number of values, does not compile.
template <const auto& table, std::size_t values = 0>
class RowKey {
 public:
  consteval RowKey(const char* key) : row_(&row_of(table, key)) {
    if (holes(row_->message) != values) throw "this row's message takes another number of values";
  }
  constexpr const Row& row() const { return *row_; }

 private:
  const Row* row_;
};

template <std::size_t values = 0>
using Key = RowKey<kCatalogue, values>;

// The error of the catalogue's row with this key: error::raise("io", details).
inline Error raise(Key<> key, std::string details = {}) { return from_row(key.row(), std::move(details)); }
// The same for a row whose message takes values: error::raise_with("insufficient_space", {needed, free}).
template <std::size_t n>
Error raise_with(std::type_identity_t<Key<n>> key, const std::string_view (&values)[n], std::string details = {}) {
  return from_row_with(key.row(), values, std::move(details));
}

Error with_detail(Error error, std::string detail);
Error with_detail_str(Error error, std::string_view detail);

// The rows whose raiser decides part of the error; every other row is raised by its key.
// Retryable for statuses of 600 and above.
Error http_error(int status, std::string details = {});
// Every Integrity row: "Downloaded data failed verification." with the given code.
Error verification_failed(std::string code, std::string details);
// Verification failures that are not retryable (manifest_invalid, file_size_mismatch, ...).
Error integrity(std::string code, std::string details);
// The configuration's own message, or the row's when it gives none.
Error maintenance(std::string_view message);
// internal, with the failure of a worker as its detail.
Error worker_failed(std::string_view failure);
// invalid_credentials with the caller's message.
Error invalid_input(std::string message);
// login_failed with the server's code and message.
Error login_failed(std::string code, std::string message);

// File-system failures: "context: strerror (os error N)", classified by errno.
Error from_io(int errnum, std::string_view context);
// A path context: the path as text, invalid UTF-8 replaced by U+FFFD.
template <class P>
requires std::same_as<std::remove_cvref_t<P>, std::filesystem::path> Error from_io(int errnum, const P& context) {
  return from_io(errnum, std::string_view(context.native()));
}
// An I/O failure without an errno, such as "failed to write whole buffer": kind io.
Error from_io_text(std::string_view description, std::string_view context);
// The text of a system error as the detail shows it: "No such file or directory (os error 2)".
std::string os_error_text(int errnum);
// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string path_text(const std::filesystem::path& path);

Error from_http(const HttpFailure& failure);
Error from_http_status(int status, std::string details);

template <class T>
Result<T> ok_or(std::optional<T> value, Error prepared) {
  if (value) return std::move(*value);
  return std::unexpected(std::move(prepared));
}

}  // namespace error
}  // namespace quarnelith
