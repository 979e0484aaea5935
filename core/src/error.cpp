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

Error from_row_with(const Row& row, std::span<const std::string_view> values, std::string details) {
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

Error http_error(int status, std::string details) {
  Error error = raise_with("http_error", {std::to_string(status)}, std::move(details));
  error.retryable = status >= 600;
  return error;
}
Error verification_failed(std::string code, std::string details) {
  Error error = raise("verification_failed", std::move(details));
  error.code = std::move(code);
  return error;
}
Error integrity(std::string code, std::string details) {
  Error error = raise("integrity", std::move(details));
  error.code = std::move(code);
  return error;
}
Error maintenance(std::string_view message) {
  Error error = raise("maintenance");
  if (!message.empty()) error.message = message;
  return error;
}
Error worker_failed(std::string_view failure) { return raise("internal", fmt::format("worker failed: {}", failure)); }

Error invalid_input(std::string message) {
  Error error = raise("invalid_credentials");
  error.message = std::move(message);
  return error;
}
Error login_failed(std::string code, std::string message) {
  Error error = raise("login_failed");
  error.code = std::move(code);
  error.message = std::move(message);
  return error;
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
      return raise("disk_full", std::move(details));
    case EBUSY:
    case ETXTBSY:
      return raise("file_in_use", std::move(details));
    case EPERM:
    case EACCES:
      return raise("permission_denied", std::move(details));
    default:
      return raise("io", std::move(details));
  }
}

Error from_io_text(std::string_view description, std::string_view context) {
  return raise("io", fmt::format("{}: {}", text::lossy_utf8(context), description));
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
  if (failure.internal) return raise("internal", std::move(details));
  if (failure.timed_out || failure.connect_failed) return raise("offline", std::move(details));
  if (failure.redirect) return raise("unexpected_redirect", std::move(details));
  if (failure.status) return from_http_status(*failure.status, std::move(details));
  return raise("offline", std::move(details));
}

Error from_http_status(int status, std::string details) {
  if (status == 404) return raise("not_found", std::move(details));
  if (status == 429) return raise("rate_limited", std::move(details));
  if (status >= 500 && status <= 599) return raise("server_error", std::move(details));
  return http_error(status, std::move(details));
}

}  // namespace error
}  // namespace quarnelith
