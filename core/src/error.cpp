/*
 * Turns failures of system calls, HTTP requests and the engine's own checks into Error values, and
 * renders those values as text. Makers such as login_failed take an error from raise and overwrite
 * single fields, so what they leave alone stays as raise gave it. from_io sorts by errno;
 * from_http looks at how the transfer failed and hands a plain status on to from_http_status. The
 * names of a kind come from a table indexed by the enum's value, whose order and spelling are
 * checked at compile time.
 */
#include "quarnelith/error.hpp"

#include <iterator>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "quarnelith/text.hpp"

namespace quarnelith {
namespace {

// The lookups go by position alone; `kind` is there for the compile-time check of the order.
struct KindNames {
  ErrorKind kind;
  std::string_view json;
  std::string_view debug;
};

// Indexed by the kind.
constexpr KindNames kKindNames[] = {
    {ErrorKind::Offline, "offline", "Offline"},
    {ErrorKind::Server, "server", "Server"},
    {ErrorKind::Integrity, "integrity", "Integrity"},
    {ErrorKind::InvalidData, "invalid_data", "InvalidData"},
    {ErrorKind::Rollback, "rollback", "Rollback"},
    {ErrorKind::DiskFull, "disk_full", "DiskFull"},
    {ErrorKind::Permission, "permission", "Permission"},
    {ErrorKind::Busy, "busy", "Busy"},
    {ErrorKind::Io, "io", "Io"},
    {ErrorKind::Cancelled, "cancelled", "Cancelled"},
    {ErrorKind::Auth, "auth", "Auth"},
    {ErrorKind::Keychain, "keychain", "Keychain"},
    {ErrorKind::NotInstalled, "not_installed", "NotInstalled"},
    {ErrorKind::Unavailable, "unavailable", "Unavailable"},
    {ErrorKind::Unsupported, "unsupported", "Unsupported"},
    {ErrorKind::Internal, "internal", "Internal"},
};

// The page's name is the debug name in snake case: "InvalidData" is "invalid_data".
consteval bool is_snake_case_of(std::string_view snake, std::string_view camel) {
  std::string_view::size_type at = 0;
  for (const char c : camel) {
    const bool upper = c >= 'A' && c <= 'Z';
    // An underscore is due before each capital but the first letter. For "InvalidData" the "D"
    // comes with `at` at 7, where "_" is consumed before "d" is compared.
    if (upper && at != 0 && (at >= snake.size() || snake[at++] != '_')) return false;
    if (at >= snake.size() || snake[at++] != (upper ? static_cast<char>(c - 'A' + 'a') : c)) return false;
  }
  // Characters left over in the snake name are a mismatch too: "io_x" against "Io" stops at 2 of
  // 4.
  return at == snake.size();
}

consteval bool kind_names_match_the_enum() {
  for (std::size_t i = 0; i < std::size(kKindNames); ++i) {
    const KindNames& names = kKindNames[i];
    if (static_cast<std::size_t>(names.kind) != i || !is_snake_case_of(names.json, names.debug)) return false;
  }
  return true;
}

// New kinds belong before Internal. The count is taken from its value, so a kind added after it
// would pass this check without a row, and the lookups would read past the table.
static_assert(std::size(kKindNames) == static_cast<std::size_t>(ErrorKind::Internal) + 1,
              "one row of names per kind; Internal is the enum's last kind");
static_assert(kind_names_match_the_enum(), "each row in the enum's order, its page name its debug name in snake case");

// A text as a Rust-style debug literal: quoted, with \" \\ \t \n \r \0 and \u{..} escapes.
std::string debug_quoted(std::string_view text) { return text::quoted(text); }

}  // namespace

std::string_view kind_json_name(ErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)].json; }
std::string_view kind_debug_name(ErrorKind kind) { return kKindNames[static_cast<std::size_t>(kind)].debug; }

std::string Error::text() const {
  if (details.empty()) return fmt::format("{} ({})", message, code);
  return fmt::format("{} ({}): {}", message, code, details);
}

// The doubled braces are fmt's escapes for literal ones. The three texts are quoted, the kind and
// the flag are not.
std::string Error::debug() const {
  return fmt::format("Error {{ kind: {}, code: {}, message: {}, details: {}, retryable: {} }}", kind_debug_name(kind),
                     debug_quoted(code), debug_quoted(message), debug_quoted(details), retryable);
}

namespace error {

// Replaces the details the error already had; nothing is appended.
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

// Fills the "{}" holes from left to right: "a {} b {}" with x and y gives "a x b y". The search
// goes on in the row's text behind each hole, so a "{}" inside a value is not filled. Surplus
// values are dropped, and surplus holes stay as they are.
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
// The caller's code replaces the one raise set, while kind, message and retryable stay.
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
  // An empty message keeps the text raise supplied.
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
  // A used-up quota counts as a full disk, and ETXTBSY, writing to a program that is running, as a
  // file in use. Other values, ENOENT among them, become "io".
  switch (errnum) {
    case ENOSPC:
    case EDQUOT: return raise("disk_full", std::move(details));
    case EBUSY:
    case ETXTBSY: return raise("file_in_use", std::move(details));
    case EPERM:
    case EACCES: return raise("permission_denied", std::move(details));
    default: return raise("io", std::move(details));
  }
}

// For failures without an errno, such as a write that returns 0 or a path that is not a regular
// file.
Error from_io_text(std::string_view description, std::string_view context) {
  return raise("io", fmt::format("{}: {}", text::lossy_utf8(context), description));
}

namespace {

// The query runs from the first "?" to the fragment's "#" (a "?" inside the fragment is not one).
std::optional<std::string> without_query(std::string_view url) {
  // For "h/a?x=1#f" the fragment starts at 7 and the query at 3, which leaves "h/a#f". Without a
  // query the result is empty and the caller keeps its text.
  const auto fragment = url.find('#');
  const auto query = url.substr(0, fragment).find('?');
  if (query == std::string_view::npos) return std::nullopt;
  std::string bare(url.substr(0, query));
  if (fragment != std::string_view::npos) bare.append(url.substr(fragment));
  return bare;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // An empty `from` is found at every position, so the loop would not end.
  if (from.empty()) return;
  // Goes on behind the inserted text, so a `to` that contains `from` is not replaced again.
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
  // The order decides when several marks are set: internal wins, then a timeout or failed
  // connection, then a redirect. The status counts only when none of them applies, and a failure
  // with no mark and no status is taken as offline.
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
