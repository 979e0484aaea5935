// Sign-in: checked input, one POST to the configured address, a strictly read answer.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "quarnelith/accounts.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/json/record.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/url.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::accounts {
namespace {

constexpr std::string_view kTarget = "quarnelith_core::accounts";
// Limits ending in Bytes are compared with size(); those ending in Chars count decoded characters,
// so 64 characters of display name can take up to 256 bytes of UTF-8.
constexpr std::size_t kMaxUsernameBytes = 256;
constexpr std::size_t kMaxPasswordBytes = 1024;
constexpr std::size_t kMaxOtpBytes = 32;
constexpr std::size_t kMaxAccountIdBytes = 128;
constexpr std::size_t kMaxTokenBytes = 16'384;
constexpr std::size_t kMaxDisplayNameChars = 64;
constexpr std::size_t kMaxMessageChars = 300;
constexpr std::size_t kMaxServerCodeBytes = 64;

// The answer's fields as parsed, with only their presence and type settled; checked_success
// applies the length and character rules before a value leaves as a LoginAnswer.
struct LoginSuccess {
  std::string account_id;
  std::optional<std::string> display_name;
  std::string session_token;
  std::optional<std::string> expires_at;
};

// Both fields are optional, so a refusal that gives only one of them, or neither, still parses.
struct LoginFailure {
  std::optional<std::string> error;
  std::optional<std::string> message;
};

json::Parsed<LoginSuccess> parse_success(std::string_view body) {
  using json::Presence;
  static const std::vector<json::Field<LoginSuccess>> fields{
      json::field("account_id", Presence::Required, &LoginSuccess::account_id, &json::read_string),
      json::optional_field("display_name", &LoginSuccess::display_name, &json::read_string),
      json::field("session_token", Presence::Required, &LoginSuccess::session_token, &json::read_string),
      json::optional_field("expires_at", &LoginSuccess::expires_at, &json::read_string),
  };
  return json::parse_record<LoginSuccess>(body, "struct LoginSuccess", fields);
}

// A body that does not parse, such as an HTML error page, gives an empty record instead of an
// error, so the caller can still report the refusal with its generic texts.
LoginFailure parse_failure(std::string_view body) {
  static const std::vector<json::Field<LoginFailure>> fields{
      json::optional_field("error", &LoginFailure::error, &json::read_string),
      json::optional_field("message", &LoginFailure::message, &json::read_string),
  };
  auto parsed = json::parse_record<LoginFailure>(body, "struct LoginFailure", fields);
  return parsed ? std::move(*parsed) : LoginFailure{};
}

// Covers U+0000 to U+001F, and U+007F to U+009F: DEL together with the C1 range.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// Accepts 1 to 64 bytes of a-z, 0-9 and '_'. The accepted code goes into the log line of rejection
// unquoted, so this alphabet is what keeps spaces and line breaks out of it.
bool valid_server_code(std::string_view code) {
  if (code.empty() || code.size() > kMaxServerCodeBytes) return false;
  for (const char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

// Expects the username and code already trimmed by sign_in; the password comes untrimmed, so its
// spaces count. Limits are in bytes: a username of 100 three-byte characters is 300 bytes and is
// refused.
Status check_input(std::string_view username, std::string_view password, const std::optional<std::string>& otp) {
  if (username.empty() || username.size() > kMaxUsernameBytes || password.empty() ||
      password.size() > kMaxPasswordBytes) {
    return std::unexpected(error::raise("invalid_credentials"));
  }
  if (otp && otp->size() > kMaxOtpBytes) return std::unexpected(error::raise("invalid_code"));
  return {};
}

// A server's refusal: its own code and message when they are usable, generic ones otherwise.
Error rejection(std::string_view body, int status) {
  const LoginFailure failure = parse_failure(body);
  const std::string code = failure.error && valid_server_code(*failure.error) ? *failure.error : "login_failed";
  std::string message = failure.message ? sanitize_text(*failure.message, kMaxMessageChars) : std::string();
  // Also reached when the server did send a message but nothing of it was left after cleaning, for
  // instance one made of blanks.
  if (message.empty()) message = "Sign-in failed.";
  log::info(kTarget, "login rejected: {} (HTTP {})", code, status);
  return error::with_detail(error::login_failed(code, std::move(message)), fmt::format("HTTP {}", status));
}

// A bad id or token fails the whole sign-in, with the field's name as detail, while a poor display
// name or expiry is only replaced or dropped.
Result<LoginAnswer> checked_success(std::string_view body) {
  auto success = parse_success(body);
  if (!success) {
    return std::unexpected(error::with_json_detail(error::raise("invalid_login_response"), success.error()));
  }
  std::string id(text::trim_white_space(success->account_id));
  if (id.empty() || id.size() > kMaxAccountIdBytes || has_control_chars(id)) {
    return std::unexpected(error::with_detail(error::raise("invalid_login_response"), "account_id"));
  }
  // Unlike the id, the token is not trimmed: it is stored exactly as the server sent it.
  std::string& token = success->session_token;
  if (token.empty() || token.size() > kMaxTokenBytes || has_control_chars(token)) {
    return std::unexpected(error::with_detail(error::raise("invalid_login_response"), "session_token"));
  }
  // An absent name and one that cleans to nothing both end up empty here, and the id, cut to 64
  // characters, takes their place.
  std::string name = clean_display_name(success->display_name).value_or("");
  if (name.empty()) name = sanitize_text(id, kMaxDisplayNameChars);
  return LoginAnswer{.account_id = std::move(id),
                     .display_name = std::move(name),
                     .session_token = std::move(token),
                     .expires_at = parse_expires_at(success->expires_at)};
}

// The token is stored first because the account record must say where it went, which is known only
// once store_session_token returns. The record itself carries no token.
Result<Account> accept(LoginAnswer answer, AccountStore& store) {
  // A reference into `answer`: it stays good because only the display name and expiry are moved
  // out below.
  const std::string& id = answer.account_id;
  auto storage = store_session_token(store, id, answer.session_token);
  if (!storage) return std::unexpected(storage.error());
  Account account{.id = id,
                  .display_name = std::move(answer.display_name),
                  .last_used_at = util::now_ms(),
                  .expires_at = std::move(answer.expires_at),
                  .storage = *storage};
  if (auto added = upsert_account(store, account); !added) return std::unexpected(added.error());
  // The id is the server's text: quoted, so that no character of it can end the line or forge one.
  log::info(kTarget, "signed in account {} ({} storage)", text::quoted_cut(account.id),
            storage_display_name(account.storage));
  return account;
}

}  // namespace

// Only 200 counts as success; a 201 or 204 is read as a refusal.
Result<LoginAnswer> read_login_answer(std::string_view body, int status) {
  if (status == 200) return checked_success(body);
  return std::unexpected(rejection(body, status));
}

std::string login_request_body(std::string_view username, std::string_view password,
                               const std::optional<std::string>& otp) {
  nlohmann::ordered_json body{{"username", username}, {"password", password}};
  // Without a code the key is left out altogether, not sent as null.
  if (otp) body["otp"] = *otp;
  // With `replace`, ill-formed UTF-8 in the input becomes U+FFFD; the default handler would throw
  // from dump().
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// An empty value gives false, so callers test for emptiness separately.
bool has_control_chars(std::string_view value) {
  std::size_t at = 0;
  while (at < value.size()) {
    const auto c = text::decode_utf8(value, at);
    if (!c) return true;  // not text at all: as unfit as a control character
    if (is_control(*c)) return true;
  }
  return false;
}

// Only kept characters count toward max_chars: "a\nbc" with a limit of 2 gives "ab". Counting
// decoded characters also means the cut never splits a UTF-8 sequence.
std::string sanitize_text(std::string_view value, std::size_t max_chars) {
  const std::string_view trimmed = text::trim_white_space(value);
  std::string out;
  std::size_t kept = 0;
  std::size_t at = 0;
  while (at < trimmed.size() && kept < max_chars) {
    const auto c = text::decode_utf8(trimmed, at);
    if (!c) {
      // A successful decode moves `at` by itself; after a failed one the loop has to step on,
      // dropping the byte without counting it.
      ++at;
      continue;
    }
    if (is_control(*c)) continue;
    text::append_utf8(out, *c);
    ++kept;
  }
  return out;
}

// Nothing means no name was given; a name with no usable characters gives an empty string instead.
std::optional<std::string> clean_display_name(const std::optional<std::string>& name) {
  if (!name) return std::nullopt;
  return sanitize_text(*name, kMaxDisplayNameChars);
}

// The parsed time serves only as a check: the original text is returned, and an unreadable one is
// treated as absent.
std::optional<std::string> parse_expires_at(const std::optional<std::string>& value) {
  if (!value || !util::rfc3339_to_ms(*value)) return std::nullopt;
  return value;
}

// Input is checked before the request is built, so refused input causes no network traffic, and
// nothing is stored until the answer has passed its checks.
Result<Account> sign_in(const LoginInput& input, std::string_view login_url, const http::Client& client,
                        AccountStore& store) {
  const std::string username(text::trim_white_space(input.username));
  std::optional<std::string> otp;
  if (input.otp) {
    const std::string_view code = text::trim_white_space(*input.otp);
    // A blank code counts as none given: "  " sends no otp, " 123456 " sends "123456".
    if (!code.empty()) otp = std::string(code);
  }
  if (auto checked = check_input(username, input.password, otp); !checked) return std::unexpected(checked.error());

  http::Request request{.method = "POST",
                        .url = std::string(login_url),
                        .headers = {{"Content-Type", "application/json"}},
                        .body = login_request_body(username, input.password, otp)};
  auto response = client.fetch(std::move(request));
  if (!response) return std::unexpected(response.error());
  // Read under its size limit before the status is looked at, so a body that cannot be read is
  // reported as such whatever the status.
  auto body = http::read_body_limited(*response, kLoginResponseLimit, "login response");
  if (!body) return std::unexpected(body.error());

  const int status = response->status();
  // These statuses say nothing about the credentials, so they become HTTP errors and their body is
  // not interpreted; a 401 or 404 goes on to be read as a refusal.
  if (status == 429 || status >= 500) {
    return std::unexpected(error::from_http_status(status, "POST " + url::redacted(login_url)));
  }
  auto answer = read_login_answer(*body, status);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return accept(std::move(*answer), store);
}

}  // namespace quarnelith::accounts
