#include "quarnelith/error.hpp"

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "quarnelith/json.hpp"

namespace quarnelith {
namespace {

struct CatalogueRow {
  Error error;
  std::string code;
  ErrorKind kind;
  bool retryable;
  std::string message;
};

constexpr const char* kVerification = "Downloaded data failed verification.";

TEST(Catalogue, EveryRowHasItsCodeKindFlagAndMessage) {
  using enum ErrorKind;
  const std::vector<CatalogueRow> rows = {
      {error::offline(), "offline", Offline, true, "Can't reach the Quarnelith servers. Check your connection."},
      {error::unexpected_redirect(), "unexpected_redirect", Server, true, "The server sent an unexpected redirect."},
      {error::not_found(), "not_found", Server, false, "The requested file is missing on the server."},
      {error::rate_limited(), "rate_limited", Server, true, "The server is busy. Try again in a moment."},
      {error::server_error(), "server_error", Server, true, "The Quarnelith servers are having trouble. Try again soon."},
      {error::http_error(418), "http_error", Server, false, "The server answered with HTTP 418."},
      {error::http_error(600), "http_error", Server, true, "The server answered with HTTP 600."},
      {error::response_too_large("configuration"), "response_too_large", Server, true,
       "The server sent an oversized configuration."},
      {error::invalid_login_response(), "invalid_login_response", Server, true,
       "The sign-in server sent an invalid answer."},
      {error::invalid_config(), "invalid_config", InvalidData, false, "The server sent an invalid configuration."},
      {error::invalid_config_utf8(), "invalid_config", InvalidData, false, "The configuration is not UTF-8."},
      {error::untrusted_url("download location"), "untrusted_url", InvalidData, false,
       "The server sent an untrusted download location."},
      {error::invalid_channel("Beta!"), "invalid_channel", InvalidData, false, "Beta! is not a valid channel."},
      {error::unknown_channel("beta"), "unknown_channel", InvalidData, false, "The beta channel does not exist."},
      {error::disk_full(), "disk_full", DiskFull, false, "Your disk is full. Free up some space and try again."},
      {error::insufficient_space("2.0 GB", "1.5 GB"), "insufficient_space", DiskFull, false,
       "Not enough disk space: 2.0 GB needed, 1.5 GB free."},
      {error::permission_denied(), "permission_denied", Permission, false,
       "The launcher is not allowed to write to its folder."},
      {error::file_in_use(), "file_in_use", Busy, true, "A game file is in use. Close the game and try again."},
      {error::busy(), "busy", Busy, false, "Another Quarnelith launcher is updating the game right now."},
      {error::io(), "io", Io, false, "A file operation failed."},
      {error::cancelled(), "cancelled", Cancelled, false, "Cancelled."},
      {error::rollback_rejected(), "rollback_rejected", Rollback, false,
       "The server offered an older build than the one you already have."},
      {error::verification_failed("chunk_hash_mismatch", "d"), "chunk_hash_mismatch", Integrity, true, kVerification},
      {error::integrity("file_size_mismatch", "d"), "file_size_mismatch", Integrity, false, kVerification},
      {error::not_installed(), "not_installed", NotInstalled, false, "The game is not installed yet."},
      {error::build_damaged(), "build_damaged", NotInstalled, false,
       "Some game files are missing or damaged. Run a repair."},
      {error::no_build(), "no_build", Unavailable, false, "No build is available for your system yet."},
      {error::maintenance(""), "maintenance", Unavailable, false, "The game is down for maintenance."},
      {error::maintenance("Back at noon."), "maintenance", Unavailable, false, "Back at noon."},
      {error::sign_in_required(), "sign_in_required", Auth, false, "Sign in to play."},
      {error::session_expired(), "session_expired", Auth, false, "Your session expired. Sign in again."},
      {error::internal(), "internal", Internal, false, "Something went wrong inside the launcher."},
      {error::invalid_input("That code is not valid."), "invalid_input", Auth, false, "That code is not valid."},
      {error::auth_disabled(), "auth_disabled", Auth, false, "Sign-in is not available right now."},
      {error::login_failed("bad_password", "Sign-in failed."), "bad_password", Auth, false, "Sign-in failed."},
      {error::session_missing(), "session_missing", Auth, false, "Your session is missing. Sign in again."},
      {error::unknown_account(), "unknown_account", Auth, false, "That account is not signed in."},
      {error::keychain_error(), "keychain_error", Keychain, false, "The system keychain could not be used."},
      {error::launch_failed(), "launch_failed", Io, false, "The game could not be started."},
      {error::exec_missing(), "exec_missing", NotInstalled, false, "The game executable is missing. Run a repair."},
      {error::game_crashed(), "game_crashed", Internal, false, "The game closed unexpectedly."},
      {error::invalid_status(), "invalid_status", InvalidData, false, "The server status is malformed."},
      {error::invalid_url("That link is not valid."), "invalid_url", InvalidData, false, "That link is not valid."},
      {error::open_failed(), "open_failed", Io, false, "Could not open that."},
      {error::launcher_update_required(), "launcher_update_required", Unavailable, false,
       "Update the launcher to play."},
      {error::update_required(), "update_required", Unavailable, false, "Update the game to play."},
      {error::no_launcher_update(), "no_launcher_update", Unavailable, true, "No launcher update is available yet."},
      {error::launcher_update_busy(), "launcher_update_busy", Busy, true,
       "The launcher update is still being prepared."},
      {error::launcher_update_failed(), "launcher_update_failed", Server, true, "The launcher update failed."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.code);
    EXPECT_EQ(row.error.code, row.code);
    EXPECT_EQ(row.error.kind, row.kind);
    EXPECT_EQ(row.error.retryable, row.retryable);
    EXPECT_EQ(row.error.message, row.message);
  }
}

TEST(ErrorKindNames, AllSixteenInOrder) {
  const std::vector<std::pair<std::string, std::string>> names = {
      {"Offline", "offline"},         {"Server", "server"},         {"Integrity", "integrity"},
      {"InvalidData", "invalid_data"}, {"Rollback", "rollback"},     {"DiskFull", "disk_full"},
      {"Permission", "permission"},   {"Busy", "busy"},             {"Io", "io"},
      {"Cancelled", "cancelled"},     {"Auth", "auth"},             {"Keychain", "keychain"},
      {"NotInstalled", "not_installed"}, {"Unavailable", "unavailable"}, {"Unsupported", "unsupported"},
      {"Internal", "internal"},
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    const auto kind = static_cast<ErrorKind>(i);
    EXPECT_EQ(kind_debug_name(kind), names[i].first);
    EXPECT_EQ(kind_json_name(kind), names[i].second);
  }
}

TEST(ErrorForms, TextDebugAndPage) {
  const Error with = error::disk_full("/data/state.json: No space left on device (os error 28)");
  const Error without = error::cancelled();
  EXPECT_EQ(with.text(),
            "Your disk is full. Free up some space and try again. (disk_full): /data/state.json: No space left on "
            "device (os error 28)");
  EXPECT_EQ(without.text(), "Cancelled. (cancelled)");

  EXPECT_EQ(without.debug(),
            R"(Error { kind: Cancelled, code: "cancelled", message: "Cancelled.", details: "", retryable: false })");
  const Error quoting = error::io("a \"b\"\\\n\t\r");
  EXPECT_EQ(quoting.debug(),
            R"(Error { kind: Io, code: "io", message: "A file operation failed.", details: "a \"b\"\\\n\t\r", retryable: false })");

  EXPECT_EQ(without.to_page_json().dump(),
            R"({"code":"cancelled","details":"","kind":"cancelled","message":"Cancelled.","retryable":false})");
  EXPECT_EQ(error::rate_limited("GET x").to_page_json().dump(),
            R"({"code":"rate_limited","details":"GET x","kind":"server","message":"The server is busy. Try again in a moment.","retryable":true})");
}

TEST(ErrorHelpers, DetailsAndOkOr) {
  EXPECT_EQ(error::with_detail(error::io("old"), "new").details, "new");
  EXPECT_EQ(error::with_detail_str(error::io("old"), std::string_view("new")).details, "new");
  EXPECT_EQ(error::worker_failed("task panicked").details, "worker failed: task panicked");
  EXPECT_EQ(error::internal_with_detail("x").code, "internal");

  EXPECT_EQ(error::with_json_detail(error::invalid_config(), json::Error{"missing field `x`", {3, 7}}).details,
            "missing field `x` at line 3 column 7");
  EXPECT_EQ(error::internal_from(json::Error{"key must be a string", {0, 0}}).details, "key must be a string");

  auto present = error::ok_or<int>(5, error::io("unused"));
  ASSERT_TRUE(present);
  EXPECT_EQ(*present, 5);
  auto absent = error::ok_or<int>(std::nullopt, error::no_build());
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error(), error::no_build());
}

struct ErrnoCase {
  int errnum;
  std::string code;
  ErrorKind kind;
  bool retryable;
};

TEST(FromIo, ErrnoTable) {
  using enum ErrorKind;
  const std::vector<ErrnoCase> cases = {
      {ENOSPC, "disk_full", DiskFull, false},       {EDQUOT, "disk_full", DiskFull, false},
      {EBUSY, "file_in_use", Busy, true},           {ETXTBSY, "file_in_use", Busy, true},
      {EPERM, "permission_denied", Permission, false}, {EACCES, "permission_denied", Permission, false},
      {EROFS, "io", Io, false},                     {ENOENT, "io", Io, false},
      {EINTR, "io", Io, false},                     {EISDIR, "io", Io, false},
  };
  for (const auto& c : cases) {
    const Error e = error::from_io(c.errnum, std::string_view("/data/state.json"));
    SCOPED_TRACE(c.errnum);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.retryable, c.retryable);
    EXPECT_TRUE(e.details.starts_with("/data/state.json: ")) << e.details;
    EXPECT_TRUE(e.details.ends_with(" (os error " + std::to_string(c.errnum) + ")")) << e.details;
  }
  EXPECT_EQ(error::from_io(ENOSPC, std::string_view("/data/state.json")).details,
            "/data/state.json: No space left on device (os error 28)");
  EXPECT_EQ(error::from_io(ETXTBSY, std::filesystem::path("/g/run")).details,
            "/g/run: Text file busy (os error 26)");
}

TEST(FromIo, ContextThatIsNotUtf8IsShownWithReplacementCharacters) {
  EXPECT_EQ(error::from_io(ENOENT, std::filesystem::path("/data/\xff.json")).details,
            "/data/\xEF\xBF\xBD.json: No such file or directory (os error 2)");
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
    EXPECT_EQ(e.kind, ErrorKind::Server);
    EXPECT_EQ(e.retryable, c.retryable);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.details, "GET https://h.example/x");
  }
}

struct HttpCase {
  std::string name;
  HttpFailure failure;
  std::string code;
  std::string details;
};

TEST(FromHttp, ClassificationAndDetail) {
  const std::string url = "https://h.example/config/live.json?token=secret&x=1";
  const std::string bare = "https://h.example/config/live.json";
  const std::vector<HttpCase> cases = {
      {"connect", {"error sending request for url (" + url + ")", url, {"dns error", "no such host"}, false, true},
       "offline", "error sending request for url (" + bare + "): dns error: no such host"},
      {"timeout wins over status", {"timed out", url, {}, true, false, false, 503}, "offline", "timed out"},
      {"redirect", {"redirect refused for " + url + " and " + url, url, {}, false, false, true},
       "unexpected_redirect", "redirect refused for " + bare + " and " + bare},
      {"status", {"HTTP status server error (503) for url (" + url + ")", url, {}, false, false, false, 503},
       "server_error", "HTTP status server error (503) for url (" + bare + ")"},
      {"anything else", {"body broke off", bare, {"connection reset"}}, "offline", "body broke off: connection reset"},
      {"fragment kept", {"failed " + bare + "?q=1#part", bare + "?q=1#part"}, "offline", "failed " + bare + "#part"},
      {"question mark only in fragment",
       {"failed " + bare + "#a?b", bare + "#a?b"}, "offline", "failed " + bare + "#a?b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Error e = error::from_http(c.failure);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.details, c.details);
    EXPECT_TRUE(e.retryable);
  }
}

}  // namespace
}  // namespace quarnelith
