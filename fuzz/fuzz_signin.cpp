// The sign-in server's answers on arbitrary bytes. The first byte picks the status: 200, whose
// answer must give an account that is safe to store, show and log, or invalid_login_response;
// or a refusal, whose code and message the page shows as the server's own. Either error must
// reach the page as its JSON object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarnelith/accounts.hpp"
#include "quarnelith/error_json.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/util.hpp"

namespace {

using namespace quarnelith;

// Shown or logged as it is: valid UTF-8 without a control character, of at most `max_chars`.
bool clean(std::string_view value, std::size_t max_chars) {
  return !value.empty() && !accounts::has_control_chars(value) && text::scalar_count(value) <= max_chars;
}

bool server_code(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  for (const char c : code) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  return true;
}

void check_accepted(const accounts::LoginAnswer& answer) {
  if (!clean(answer.account_id, 128) || answer.account_id.size() > 128) std::abort();
  if (text::trim_white_space(answer.account_id) != answer.account_id) std::abort();
  if (!clean(answer.session_token, 16'384) || answer.session_token.size() > 16'384) std::abort();
  if (!clean(answer.display_name, 64)) std::abort();
  if (answer.expires_at && !util::rfc3339_to_ms(*answer.expires_at)) std::abort();
}

void check_refused(const Error& failed, int status) {
  if (status == 200) {
    if (failed.code != "invalid_login_response") std::abort();
  } else {
    if (failed.kind != ErrorKind::Auth || !server_code(failed.code) || !clean(failed.message, 300)) std::abort();
  }
  (void)error::to_page_json(failed).dump();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool quiet = [] {
    log::set_stderr(false);
    return true;
  }();
  (void)quiet;
  if (size == 0) return 0;
  const int status = (data[0] & 1) ? 200 : 400 + data[0] % 29;
  const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto answer = accounts::read_login_answer(body, status);
  if (answer) {
    if (status != 200) std::abort();
    check_accepted(*answer);
  } else {
    check_refused(answer.error(), status);
  }
  return 0;
}
