/*
 * Plays a sign-in server for one fixed account. The handler checks the method, then the shape of
 * the JSON body, then the credentials, and answers the first failure with a JSON error. A match
 * yields a fresh random token and an expiry a day ahead; neither is stored, so requests do not
 * affect each other.
 */
#include "quarnelith/testing/signin_server.hpp"

#include <chrono>
#include <ctime>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

namespace quarnelith::testing {
namespace {

Reply json_reply(int status, const nlohmann::json& body) {
  Reply reply = Reply::text(status, body.dump());
  reply.headers = {{"Content-Type", "application/json"}};
  return reply;
}

Reply failure(int status, std::string_view code, std::string_view message) {
  return json_reply(status, {{"error", code}, {"message", message}});
}

// Gives 64 hex digits from 32 random bytes, or an empty string when the generator fails, which the
// handler turns into a 503.
std::string new_token() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

std::string a_day_from_now() {
  const std::time_t at =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() + std::chrono::hours(24));
  return fmt::format("{:%Y-%m-%dT%H:%M:%SZ}", fmt::gmtime(at));
}

}  // namespace

Handler sign_in_handler(SignInAccount account) {
  return [account = std::move(account)](const RecordedRequest& request) {
    if (request.method != "POST") return failure(405, "method_not_allowed", "Sign in with a POST request.");
    // With exceptions off, a malformed body parses to a discarded value, which is no object and so
    // gets the 400 below.
    const nlohmann::json body = nlohmann::json::parse(request.body, nullptr, false);
    // Presence is tested before each lookup, because operator[] on a const object must not be
    // given a missing key.
    if (!body.is_object() || !body.contains("username") || !body["username"].is_string() ||
        !body.contains("password") || !body["password"].is_string()) {
      return failure(400, "bad_request", "The sign-in request was not understood.");
    }
    // A wrong name and a wrong password share one answer, so the reply does not tell which was
    // wrong.
    if (body["username"].get<std::string>() != account.username ||
        body["password"].get<std::string>() != account.password) {
      return failure(401, "invalid_credentials", "That user name and password do not match.");
    }
    const std::string token = new_token();
    if (token.empty()) return failure(503, "unavailable", "The sign-in server cannot make a session now.");
    return json_reply(200, {{"account_id", account.account_id},
                            {"display_name", account.display_name},
                            {"session_token", token},
                            {"expires_at", a_day_from_now()}});
  };
}

}  // namespace quarnelith::testing
