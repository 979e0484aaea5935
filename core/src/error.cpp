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

namespace error {

Error with_detail(Error error, std::string detail) {
  error.details = std::move(detail);
  return error;
}

Error with_detail_str(Error error, std::string_view detail) {
  error.details.assign(detail);
  return error;
}

Error from_row(const Row& row, std::string details) {
  return Error{row.kind, std::string(row.code), std::string(row.message), std::move(details), row.retryable};
}

Error from_row_with(const Row& row, std::initializer_list<std::string_view> values, std::string details) {
  Error error = from_row(row, std::move(details));
  std::string message;
  std::string_view rest = row.message;
  for (std::string_view value : values) {
    const auto hole = rest.find("{}");
    if (hole == std::string_view::npos) break;
    message.append(rest.substr(0, hole)).append(value);
    rest.remove_prefix(hole + 2);
  }
  error.message = message.append(rest);
  return error;
}

Error offline(std::string details) { return from_row(row("offline"), std::move(details)); }
Error unexpected_redirect(std::string details) { return from_row(row("unexpected_redirect"), std::move(details)); }
Error not_found(std::string details) { return from_row(row("not_found"), std::move(details)); }
Error rate_limited(std::string details) { return from_row(row("rate_limited"), std::move(details)); }
Error server_error(std::string details) { return from_row(row("server_error"), std::move(details)); }
Error http_error(int status, std::string details) {
  Error error = from_row_with(row("http_error"), {std::to_string(status)}, std::move(details));
  error.retryable = status >= 600;
  return error;
}
Error response_too_large(std::string_view label, std::string details) {
  return from_row_with(row("response_too_large"), {label}, std::move(details));
}
Error invalid_login_response() { return from_row(row("invalid_login_response")); }
Error invalid_config(std::string details) { return from_row(row("invalid_config"), std::move(details)); }
Error invalid_config_utf8(std::string details) { return from_row(row("invalid_config_utf8"), std::move(details)); }
Error untrusted_url(std::string_view what, std::string details) {
  return from_row_with(row("untrusted_url"), {what}, std::move(details));
}
Error invalid_channel(std::string_view channel) { return from_row_with(row("invalid_channel"), {channel}); }
Error unknown_channel(std::string_view channel) { return from_row_with(row("unknown_channel"), {channel}); }
Error disk_full(std::string details) { return from_row(row("disk_full"), std::move(details)); }
Error insufficient_space(std::string_view needed, std::string_view available) {
  return from_row_with(row("insufficient_space"), {needed, available});
}
Error permission_denied(std::string details) { return from_row(row("permission_denied"), std::move(details)); }
Error file_in_use(std::string details) { return from_row(row("file_in_use"), std::move(details)); }
Error busy(std::string details) { return from_row(row("busy"), std::move(details)); }
Error io(std::string details) { return from_row(row("io"), std::move(details)); }
Error cancelled() { return from_row(row("cancelled")); }
Error rollback_rejected() { return from_row(row("rollback_rejected")); }
Error verification_failed(std::string code, std::string details) {
  Error error = from_row(row("verification_failed"), std::move(details));
  error.code = std::move(code);
  return error;
}
Error integrity(std::string code, std::string details) {
  Error error = from_row(row("integrity"), std::move(details));
  error.code = std::move(code);
  return error;
}
Error not_installed() { return from_row(row("not_installed")); }
Error build_damaged(std::string details) { return from_row(row("build_damaged"), std::move(details)); }
Error no_build() { return from_row(row("no_build")); }
Error maintenance(std::string_view message) {
  Error error = from_row(row("maintenance"));
  if (!message.empty()) error.message = message;
  return error;
}
Error sign_in_required() { return from_row(row("sign_in_required")); }
Error session_expired() { return from_row(row("session_expired")); }
Error internal(std::string details) { return from_row(row("internal"), std::move(details)); }
Error worker_failed(std::string_view failure) { return internal(fmt::format("worker failed: {}", failure)); }

Error invalid_input(std::string message) {
  Error error = from_row(row("invalid_credentials"));
  error.message = std::move(message);
  return error;
}
Error login_failed(std::string code, std::string message) {
  Error error = from_row(row("login_failed"));
  error.code = std::move(code);
  error.message = std::move(message);
  return error;
}
Error session_missing(std::string details) { return from_row(row("session_missing"), std::move(details)); }
Error unknown_account() { return from_row(row("unknown_account")); }
Error keychain_error(std::string details) { return from_row(row("keychain_error"), std::move(details)); }
Error launch_failed(std::string details) { return from_row(row("launch_failed"), std::move(details)); }
Error exec_missing(std::string details) { return from_row(row("exec_missing"), std::move(details)); }
Error invalid_status(std::string details) { return from_row(row("invalid_status"), std::move(details)); }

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
  if (failure.internal) return internal(std::move(details));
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
