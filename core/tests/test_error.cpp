/*
 * Checks how errors are built, from catalogue rows, errno values, HTTP statuses and failed
 * requests, and how they are rendered as text, debug output and page JSON. Most tests are tables:
 * each row holds an input beside the expected fields, and a loop compares them under a trace
 * naming the row. Catalogue tests take their expected wording from the catalogue itself, while the
 * later ones spell out codes and messages, so rewording a row can break them too. The tests share
 * no mutable state and can run in any order.
 */
#include "quarnelith/error.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "quarnelith/error_json.hpp"
#include "quarnelith/json/value.hpp"
#include "quarnelith/testing/catalogue.hpp"

namespace quarnelith {
namespace {

// An error raised by key, what it was raised with, and the row it must build.
struct Built {
  // Built when the table is initialised, so the loop only compares. The views below must point at
  // storage that outlives the table; string literals do.
  Error error;
  std::string_view key;
  std::vector<std::string_view> values;  // fill the row's "{}" in order
  std::string details;
};

// Returns a reference into the catalogue, so nothing is copied. An unknown key records a non-fatal
// failure, since a function returning a value cannot use the fatal macros, and then yields the
// first row so the caller can carry on.
const error::Row& row_by_key(std::string_view key) {
  for (const error::Row& row : error::kCatalogue) {
    if (row.key() == key) return row;
  }
  ADD_FAILURE() << "no row " << key;
  return error::kCatalogue[0];
}

// Each pass replaces the first "{}" still left, so "2.0 GB" then "1.5 GB" land in reading order. A
// surplus value makes find return npos and replace throw std::out_of_range; a missing one leaves
// "{}" in the text, and the comparison fails.
std::string filled(std::string_view message, const std::vector<std::string_view>& values) {
  std::string out(message);
  for (std::string_view value : values) out.replace(out.find("{}"), 2, value);
  return out;
}

// A key raises its own row, by the name where rows share a code, with its "{}" filled in order.
TEST(Catalogue, RaisingByKeyBuildsTheRow) {
  // The same key and values are written twice per entry, once for the raiser and once for the
  // expectation, and must be kept in step. An omitted detail argument must give empty details.
  const std::vector<Built> built = {
      {error::raise("cancelled"), "cancelled", {}, ""},
      {error::raise("offline", "d"), "offline", {}, "d"},
      {error::raise("invalid_config_utf8", "d"), "invalid_config_utf8", {}, "d"},
      {error::raise("invalid_code"), "invalid_code", {}, ""},
      {error::raise_with("invalid_channel", {"Beta!"}), "invalid_channel", {"Beta!"}, ""},
      {error::raise_with("response_too_large", {"configuration"}, "d"), "response_too_large", {"configuration"}, "d"},
      {error::raise_with("insufficient_space", {"2.0 GB", "1.5 GB"}), "insufficient_space", {"2.0 GB", "1.5 GB"}, ""},
  };
  for (const Built& b : built) {
    SCOPED_TRACE(b.key);
    const error::Row& row = row_by_key(b.key);
    // The code comes from the row rather than from the key, because the two may differ. Comparing
    // whole errors also catches a wrong kind or retry flag.
    EXPECT_EQ(b.error,
              (Error{row.kind, std::string(row.code), filled(row.message, b.values), b.details, row.retryable}));
  }
}

// The rows whose code, message or flag the raiser supplies: the rest of the row still holds.
TEST(Catalogue, RaiserSuppliedParts) {
  using enum ErrorKind;
  // The flag is the subtle part. For http_error, 599 is not retryable but 600 is. A verification
  // failure and an integrity error share kind and message, yet only the former is retryable.
  const std::vector<std::pair<Error, Error>> cases = {
      {error::http_error(600), {Server, "http_error", "The server answered with HTTP 600.", "", true}},
      {error::http_error(599), {Server, "http_error", "The server answered with HTTP 599.", "", false}},
      {error::verification_failed("chunk_hash_mismatch", "d"),
       {Integrity, "chunk_hash_mismatch", std::string(error::kVerificationFailed), "d", true}},
      {error::integrity("file_size_mismatch", "d"),
       {Integrity, "file_size_mismatch", std::string(error::kVerificationFailed), "d", false}},
      {error::maintenance("Back at noon."), {Unavailable, "maintenance", "Back at noon.", "", false}},
      {error::login_failed("bad_password", "Wrong password."), {Auth, "bad_password", "Wrong password.", "", false}},
      {error::invalid_input("Say who you are."), {Auth, "invalid_input", "Say who you are.", "", false}},
  };
  for (const auto& [got, expected] : cases) EXPECT_EQ(got, expected) << expected.message;
}

// A code the page can test, one whole sentence, one row per code and message.
TEST(Catalogue, RowsAreWellFormed) {
  // The leading :: picks GoogleTest's namespace; plain testing here means the project's own nested
  // one. Matching against IsEmpty prints the faults found when the check fails.
  EXPECT_THAT(testing::catalogue_faults({error::kCatalogue}), ::testing::IsEmpty());
}

TEST(ErrorForms, TextDebugAndPage) {
  const Error with = error::raise("disk_full", "/data/state.json: No space left on device (os error 28)");
  const Error without = error::raise("cancelled");
  // Details follow the code after a colon; with empty details the colon goes too, as the next
  // check shows.
  EXPECT_EQ(with.text(),
            "Your disk is full. Free up some space and try again. (disk_full): /data/state.json: No space left on "
            "device (os error 28)");
  EXPECT_EQ(without.text(), "Cancelled. (cancelled)");

  // Unlike the text form, debug output keeps an empty details field.
  EXPECT_EQ(without.debug(),
            R"(Error { kind: Cancelled, code: "cancelled", message: "Cancelled.", details: "", retryable: false })");
  // The input holds a real quote, backslash, newline, tab and carriage return. The expected value
  // is a raw string, so each must come out as a two-character escape.
  const Error quoting = error::raise("io", "a \"b\"\\\n\t\r");
  EXPECT_EQ(
      quoting.debug(),
      R"(Error { kind: Io, code: "io", message: "A file operation failed.", details: "a \"b\"\\\n\t\r", retryable: false })");

  // Keys are expected in alphabetical order and empty details stay present, so this exact string
  // comparison breaks if either changes. The kind is lowercase here but capitalised in debug
  // output.
  EXPECT_EQ(error::to_page_json(without).dump(),
            R"({"code":"cancelled","details":"","kind":"cancelled","message":"Cancelled.","retryable":false})");
  EXPECT_EQ(
      error::to_page_json(error::raise("rate_limited", "GET x")).dump(),
      R"({"code":"rate_limited","details":"GET x","kind":"server","message":"The server is busy. Try again in a moment.","retryable":true})");
}

TEST(ErrorHelpers, DetailsAndOkOr) {
  // The new detail replaces "old" rather than being appended to it.
  EXPECT_EQ(error::with_detail(error::raise("io", "old"), "new").details, "new");
  EXPECT_EQ(error::with_detail_str(error::raise("io", "old"), std::string_view("new")).details, "new");
  EXPECT_EQ(error::worker_failed("task panicked").details, "worker failed: task panicked");
  EXPECT_EQ(error::raise("internal", "x").code, "internal");

  // A position of {3, 7} is appended as line and column, while {0, 0} in the next check adds no
  // suffix.
  EXPECT_EQ(error::with_json_detail(error::raise("invalid_config"), json::Error{"missing field `x`", {3, 7}}).details,
            "missing field `x` at line 3 column 7");
  EXPECT_EQ(error::internal_from(json::Error{"key must be a string", {0, 0}}).details, "key must be a string");

  // The fallback error is an ordinary argument, built even when a value is present, and must then
  // be ignored.
  auto present = error::ok_or<int>(5, error::raise("io", "unused"));
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, 5);
  auto absent = error::ok_or<int>(std::nullopt, error::raise("no_build"));
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), error::raise("no_build"));
}

struct ErrnoCase {
  int errnum;
  std::string code;
  ErrorKind kind;
  bool retryable;
};

TEST(FromIo, ErrnoTable) {
  using enum ErrorKind;
  // Codes without a class of their own fall back to "io", including EROFS, which is not treated as
  // a permission problem, and EINTR, which is not retryable.
  const std::vector<ErrnoCase> cases = {
      {ENOSPC, "disk_full", DiskFull, false},
      {EDQUOT, "disk_full", DiskFull, false},
      {EBUSY, "file_in_use", Busy, true},
      {ETXTBSY, "file_in_use", Busy, true},
      {EPERM, "permission_denied", Permission, false},
      {EACCES, "permission_denied", Permission, false},
      {EROFS, "io", Io, false},
      {ENOENT, "io", Io, false},
      {EINTR, "io", Io, false},
      {EISDIR, "io", Io, false},
  };
  for (const auto& c : cases) {
    const Error e = error::from_io(c.errnum, std::string_view("/data/state.json"));
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.retryable, c.retryable);
    // Only the context prefix and the number suffix are checked for every row; the system's
    // wording in between is pinned for a few codes only.
    EXPECT_TRUE(e.details.starts_with("/data/state.json: ")) << e.details;
    EXPECT_TRUE(e.details.ends_with(" (os error " + std::to_string(c.errnum) + ")")) << e.details;
  }
  EXPECT_EQ(error::from_io(ENOSPC, std::string_view("/data/state.json")).details,
            "/data/state.json: No space left on device (os error 28)");
  EXPECT_EQ(error::from_io(ETXTBSY, std::filesystem::path("/g/run")).details, "/g/run: Text file busy (os error 26)");
}

TEST(FromIo, ContextThatIsNotUtf8IsShownWithReplacementCharacters) {
  // The byte 0xFF can never occur in UTF-8, so it becomes U+FFFD, encoded as EF BF BD, while the
  // rest of the path is unchanged.
  EXPECT_EQ(error::from_io(ENOENT, std::filesystem::path("/data/\xff.json")).details,
            "/data/\xEF\xBF\xBD.json: No such file or directory (os error 2)");
  // With a plain text cause there is no errno, so no "(os error N)" suffix is expected.
  const Error text = error::from_io_text("failed to write whole buffer", "/data/state.json");
  EXPECT_EQ(text.code, "io");
  EXPECT_EQ(text.details, "/data/state.json: failed to write whole buffer");
}

struct StatusCase {
  int status;
  std::string code;
  bool retryable;
  std::string message;
};

TEST(FromHttpStatus, StatusTable) {
  // The edges matter: 599 is the last status in the server_error range, and 600 falls through to
  // http_error yet stays retryable, unlike 301, 400 and 403.
  const std::vector<StatusCase> cases = {
      {403, "http_error", false, "The server answered with HTTP 403."},
      {404, "not_found", false, "The requested file is missing on the server."},
      {429, "rate_limited", true, "The server is busy. Try again in a moment."},
      {500, "server_error", true, "The Quarnelith servers are having trouble. Try again soon."},
      {503, "server_error", true, "The Quarnelith servers are having trouble. Try again soon."},
      {599, "server_error", true, "The Quarnelith servers are having trouble. Try again soon."},
      {600, "http_error", true, "The server answered with HTTP 600."},
      {301, "http_error", false, "The server answered with HTTP 301."},
      {400, "http_error", false, "The server answered with HTTP 400."},
  };
  for (const auto& c : cases) {
    const Error e = error::from_http_status(c.status, "GET https://h.example/x");
    SCOPED_TRACE(c.status);
    EXPECT_EQ(e.code, c.code);
    // Every status maps to the Server kind, even 404 and 301; only code, message and flag vary.
    EXPECT_EQ(e.kind, ErrorKind::Server);
    EXPECT_EQ(e.retryable, c.retryable);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.details, "GET https://h.example/x");
  }
}

struct HttpCase {
  std::string name;
  // Filled by position in the table: message, URL, causes, then the timeout, connect and redirect
  // flags, and the status. Trailing members left out keep their defaults.
  HttpFailure failure;
  std::string code;
  std::string details;
};

TEST(FromHttp, ClassificationAndDetail) {
  // The query carries a token that must not reach the details, so the expected text uses the bare
  // form wherever the message repeats the URL.
  const std::string url = "https://h.example/config/live.json?token=secret&x=1";
  const std::string bare = "https://h.example/config/live.json";
  // Causes are joined to the message with ": ". A timeout outranks a status, so 503 gives
  // "offline" there but "server_error" on its own. The redirect row repeats the URL to prove that
  // both occurrences are shortened. From "?q=1#part" only "?q=1" is cut, and in "#a?b" the
  // question mark belongs to the fragment, so nothing is.
  const std::vector<HttpCase> cases = {
      {"connect",
       {"error sending request for url (" + url + ")", url, {"dns error", "no such host"}, false, true},
       "offline",
       "error sending request for url (" + bare + "): dns error: no such host"},
      {"timeout wins over status", {"timed out", url, {}, true, false, false, 503}, "offline", "timed out"},
      {"redirect",
       {"redirect refused for " + url + " and " + url, url, {}, false, false, true},
       "unexpected_redirect",
       "redirect refused for " + bare + " and " + bare},
      {"status",
       {"HTTP status server error (503) for url (" + url + ")", url, {}, false, false, false, 503},
       "server_error",
       "HTTP status server error (503) for url (" + bare + ")"},
      {"anything else", {"body broke off", bare, {"connection reset"}}, "offline", "body broke off: connection reset"},
      {"fragment kept", {"failed " + bare + "?q=1#part", bare + "?q=1#part"}, "offline", "failed " + bare + "#part"},
      {"question mark only in fragment",
       {"failed " + bare + "#a?b", bare + "#a?b"},
       "offline",
       "failed " + bare + "#a?b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = error::from_http(c.failure);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.details, c.details);
    // Holds for every row here, the refused redirect included. A row with a status such as 404
    // would need its own expected flag.
    EXPECT_TRUE(e.retryable);
  }
}

}  // namespace
}  // namespace quarnelith
