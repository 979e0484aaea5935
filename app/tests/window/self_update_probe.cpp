// The launcher's self-update under test: the real entry, shell and set-up with a page that installs
// the launcher update as soon as the snapshot says it is ready. The test builds this twice, each
// time with another version (self_update_version.cpp), and offers the newer one to the older.
//
// A test-only program: unlike the launcher, whose feed, key, hosts and certificate authorities are
// fixed when it is built, it takes those of the test's loopback server from its environment:
//   QUARNELITH_SELF_UPDATE_BASE_URL  the content endpoint, https://localhost:PORT
//   QUARNELITH_SELF_UPDATE_KEY       the update key (standard base64 of the public key document)
//   QUARNELITH_SELF_UPDATE_CA        the server's certificate authority
//   QUARNELITH_SELF_UPDATE_GAME_KEY  the key the game's manifests are signed with ("id:base64"),
//                                    when the server publishes a game
//   QUARNELITH_SELF_UPDATE_PLAY      "1": the page installs and starts the game before it asks
//                                    for the launcher's install (probe_mode tells it)
// The page's reports reach the test as "PROBE {...}" lines on standard output (probe_report).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarnelith/context/context.hpp"
#include "quarnelith/entry/entry.hpp"
#include "quarnelith/trust.hpp"

// The one translation unit in which the two builds differ.
const char* self_update_probe_version();

namespace {

std::string variable(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

quarnelith::context::ApplicationContext self_update_context() {
  auto context = quarnelith::context::make_application_context();
  context.identity.version = self_update_probe_version();
  context.update.endpoints = {variable("QUARNELITH_SELF_UPDATE_BASE_URL") + "/v1/launcher/latest.json"};
  context.update.public_key = variable("QUARNELITH_SELF_UPDATE_KEY");
  return context;
}

quarnelith::main::BuiltInSettings loopback_settings() {
  auto settings = quarnelith::main::BuiltInSettings::from_build();
  settings.content_base_url = variable("QUARNELITH_SELF_UPDATE_BASE_URL");
  settings.allowed_hosts = "localhost";
  settings.extra_ca_file = variable("QUARNELITH_SELF_UPDATE_CA");
  const std::string key = variable("QUARNELITH_SELF_UPDATE_GAME_KEY");
  if (const auto colon = key.find(':'); colon != std::string::npos)
    settings.trusted_keys.push_back({key.substr(0, colon), key.substr(colon + 1)});
  return settings;
}

bool report_command(quarnelith::commands::Call& call, quarnelith::shell::Shell&) {
  if (call.name == "probe_mode") {
    call.respond({.ok = true,
                  .json = variable("QUARNELITH_SELF_UPDATE_PLAY") == "1" ? R"({"play":true})" : R"({"play":false})"});
    return true;
  }
  if (call.name != "probe_report") return false;
  std::printf("PROBE %s\n", call.args_json.value_or("null").c_str());
  std::fflush(stdout);
  call.respond({.ok = true, .json = "null"});
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  return quarnelith::main::run(argc, argv, self_update_context, report_command, loopback_settings());
}
