// qcore login: one sign-in as the launcher does it. qcore accounts: the remembered accounts.
#include <iostream>
#include <iterator>

#include "qcore.hpp"
#include "quarnelith/accounts.hpp"
#include "quarnelith/build_config.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/http.hpp"

namespace {

using namespace quarnelith;

// The password comes on standard input so that it never shows in a process listing; one final
// line break (what `echo` adds) is not part of it.
std::string password_from_stdin() {
  // Reads to the end of input, keeping white space. The extra parentheses stop the line from being
  // parsed as a function declaration.
  std::string password((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  // Tested before the single "\n", which would match too and leave the "\r" behind. Only one break
  // goes: "a\n\n" becomes "a\n".
  if (password.ends_with("\r\n")) {
    password.resize(password.size() - 2);
  } else if (password.ends_with('\n')) {
    password.pop_back();
  }
  return password;
}

// Everything one sign-in needs, filled only by read_login_args; the password inside input comes
// from standard input, the rest from the command line.
struct LoginArgs {
  std::string root;
  std::string url;
  accounts::LoginInput input;
  std::optional<std::string> ca;
  config::UrlPolicy policy;
};

Result<LoginArgs> read_login_args(qcore::ArgReader& args) {
  LoginArgs out;
  auto root = args.required("root");
  if (!root) return std::unexpected(root.error());
  auto url = args.required("url");
  if (!url) return std::unexpected(url.error());
  auto username = args.required("username");
  if (!username) return std::unexpected(username.error());
  // The flag is demanded although there is no other way to pass the password, so a caller states
  // that standard input carries it.
  if (!args.flag("password-stdin")) return std::unexpected(qcore::usage_error("missing option --password-stdin"));
  out.root = *root;
  out.url = *url;
  out.input.username = *username;
  out.input.otp = args.option("otp");
  out.ca = args.option("ca");
  // Without --allowed, the host list built into the program applies.
  out.policy.allowed_hosts = config::parse_allowed_hosts(args.option("allowed").value_or(build_config::allowed_hosts));
  out.policy.permissive = args.flag("permissive");
  if (auto done = args.finish(); !done) return std::unexpected(done.error());
  // Read last, so that a mistake in the arguments is reported at once instead of after waiting for
  // input.
  out.input.password = password_from_stdin();
  return out;
}

int run_login(qcore::ArgReader& args) {
  auto login = read_login_args(args);
  if (!login) return qcore::print_error(login.error());
  // The address must pass the policy before a client is built or the password sent.
  auto checked = config::check_url(login->policy, login->url, config::kLoginAddress);
  if (!checked) return qcore::print_error(checked.error());
  http::ClientOptions options;
  if (login->ca) options.extra_ca_file = *login->ca;
  auto client = http::build_client(http::user_agent(build_config::launcher_version, build_config::platform_key),
                                   !login->policy.permissive, options);
  if (!client) return qcore::print_error(client.error());
  auto store = accounts::load_accounts_file(DataLayout::under(login->root), false);
  // Signs in at the checked URL's own href, not at the text the user typed, so what is contacted
  // is what was checked.
  auto account = accounts::sign_in(login->input, checked->href(), *client, *store);
  if (!account) return qcore::print_error(account.error());
  return qcore::print_json(accounts::account_json(*account));
}

int run_accounts(qcore::ArgReader& args) {
  auto root = args.required("root");
  if (!root) return qcore::print_error(root.error());
  if (auto done = args.finish(); !done) return qcore::print_error(done.error());
  auto store = accounts::load_accounts_file(DataLayout::under(*root), false);
  // The list goes through the accounts file's own serializer and is parsed back for print_json, so
  // the output has the form of the file.
  auto text = accounts::serialize_accounts_file(accounts::list_accounts(*store));
  if (!text) return qcore::print_error(text.error());
  return qcore::print_json(nlohmann::ordered_json::parse(*text));
}

// Nothing below refers to this object: constructing it hands over the name, the synopsis and the
// function to run.
const qcore::Registration login_command(
    "login",
    "--root DIR --url URL --username NAME --password-stdin [--otp CODE] [--ca FILE] [--allowed LIST] [--permissive]",
    run_login);
const qcore::Registration accounts_command("accounts", "--root DIR", run_accounts);

}  // namespace
