// A sign-in endpoint with one account, for the loopback demo and tests: it answers the
// launcher's sign-in request (a JSON body with username, password and an optional one-time code)
// with a fresh session token for the right password, and with the protocol's failure object
// otherwise.
#pragma once

#include <string>

#include "quarnelith/testing/https_server.hpp"

namespace quarnelith::testing {

struct SignInAccount {
  std::string username;
  std::string password;
  std::string account_id;
  std::string display_name;
};

// The handler to route the sign-in address to. Each successful sign-in gets a new random token
// that expires a day later.
Handler sign_in_handler(SignInAccount account);

}  // namespace quarnelith::testing
