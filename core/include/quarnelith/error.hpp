// The one failure record of the launcher, its catalogue of codes and messages, and the mapping of
// file-system and HTTP failures onto it.
#pragma once

#include <concepts>
#include <cstdint>
#include <type_traits>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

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
  Internal,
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
  // The page's error object: {code, details, kind, message, retryable}.
  nlohmann::json to_page_json() const;

  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// A failure of the HTTP client, as the http module reports it.
struct HttpFailure {
  std::string text;                 // the client's description of what failed
  std::string url;                  // the request URL, when known
  std::vector<std::string> causes;  // underlying causes, outermost first
  bool timed_out = false;           // a time-out anywhere in the chain
  bool connect_failed = false;      // name resolution, TCP connect or TLS handshake failed
  bool redirect = false;            // the client refused a redirect
  std::optional<int> status;        // an HTTP status turned into a failure
};

namespace error {

Error make(ErrorKind kind, std::string code, std::string message, bool retryable,
           std::string details = {});

Error with_detail(Error error, std::string detail);
Error with_detail_str(Error error, std::string_view detail);

// The catalogue. A row with a "{}" in its message takes that value as an argument.
Error offline(std::string details = {});
Error unexpected_redirect(std::string details = {});
Error not_found(std::string details = {});
Error rate_limited(std::string details = {});
Error server_error(std::string details = {});
Error http_error(int status, std::string details = {});
Error response_too_large(std::string_view label, std::string details = {});
Error invalid_login_response();
Error invalid_config(std::string details = {});
Error invalid_config_utf8(std::string details = {});
Error untrusted_url(std::string_view what, std::string details = {});
Error invalid_channel(std::string_view channel);
Error unknown_channel(std::string_view channel);
Error disk_full(std::string details = {});
Error insufficient_space(std::string_view needed, std::string_view available);
Error permission_denied(std::string details = {});
Error file_in_use(std::string details = {});
Error busy(std::string details = {});
Error io(std::string details = {});
Error cancelled();
Error rollback_rejected();
// Every Integrity row: "Downloaded data failed verification." with the given code.
Error verification_failed(std::string code, std::string details);
// Verification failures that are not retryable (manifest_invalid, file_size_mismatch, ...).
Error integrity(std::string code, std::string details);
Error not_installed();
Error build_damaged(std::string details = {});
Error no_build();
Error maintenance(std::string_view message);
Error sign_in_required();
Error session_expired();
Error internal(std::string details = {});
Error internal_with_detail(std::string details);
Error worker_failed(std::string_view failure);

// Rows raised by the accounts, instances and shell code.
Error invalid_input(std::string message);
Error auth_disabled();
Error login_failed(std::string code, std::string message);
Error session_missing(std::string details = {});
Error unknown_account();
Error keychain_error(std::string details = {});
Error launch_failed(std::string details = {});
Error exec_missing(std::string details = {});
Error game_crashed(std::string details = {});
Error invalid_status(std::string details = {});
Error invalid_url(std::string message);
Error open_failed(std::string details = {});
Error launcher_update_required();
Error update_required();
Error no_launcher_update();
Error launcher_update_busy();
Error launcher_update_failed(std::string details = {});

// File-system failures: "context: strerror (os error N)", classified by errno.
Error from_io(int errnum, std::string_view context);
// A path context: the path as text, invalid UTF-8 replaced by U+FFFD.
template <class P>
  requires std::same_as<std::remove_cvref_t<P>, std::filesystem::path>
Error from_io(int errnum, const P& context) {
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
