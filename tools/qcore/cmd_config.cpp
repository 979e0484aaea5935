// qcore check-url and parse-config: the configuration checks, driven from the command line.
#include <cerrno>

#include <fmt/format.h>

#include "qcore.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/fsutil.hpp"

namespace qcore {
namespace {

namespace config = quarnelith::config;

// Far above the 2 MiB a configuration may have on the network, so hostile test documents of
// several megabytes still reach the parser.
constexpr std::size_t kMaxDocumentBytes = 64 * 1024 * 1024;

// Reads --permissive itself, so it has to be called before args.finish().
config::UrlPolicy policy_from(ArgReader& args, const std::string& allowed) {
  return config::UrlPolicy{config::parse_allowed_hosts(allowed), args.flag("permissive")};
}

int check_url(ArgReader& args) {
  auto allowed = args.required("allowed");
  if (!allowed) return print_error(allowed.error());
  const auto policy = policy_from(args, *allowed);
  // The label is passed on to config::check_url with the text; without --label it is the one for
  // download locations.
  const std::string label = args.option("label").value_or(std::string(config::kDownloadLocation));
  auto text = args.positional();
  if (!text) return print_error(usage_error("missing URL text"));
  if (auto done = args.finish(); !done) return print_error(done.error());

  auto checked = config::check_url(policy, *text, label);
  if (!checked) return print_error(checked.error());
  // Prints the parsed URL's href, which can differ in form from the text given.
  return print_json(nlohmann::ordered_json{{"url", checked->href()}});
}

// Runs the checks on a local file: arguments first, then the read, then the parser, with the first
// failure printed and returned as the exit status.
int parse_config(ArgReader& args) {
  auto channel = args.required("channel");
  if (!channel) return print_error(channel.error());
  auto allowed = args.required("allowed");
  if (!allowed) return print_error(allowed.error());
  const auto policy = policy_from(args, *allowed);
  auto file = args.positional();
  if (!file) return print_error(usage_error("missing FILE"));
  if (auto done = args.finish(); !done) return print_error(done.error());

  auto body = quarnelith::fsutil::read_file_limited(*file, kMaxDocumentBytes);
  if (!body) return print_error(body.error());
  // A successful read without a value means there is no such file, so it is reported as ENOENT.
  if (!*body) return print_error(quarnelith::error::from_io(ENOENT, *file));
  // The limit passed to the reader does not replace this test. Exactly 67108864 bytes still pass;
  // one more is refused here, before the parser sees the document.
  if ((*body)->size() > kMaxDocumentBytes) {
    return print_error(
        quarnelith::error::raise("internal", fmt::format("{}: larger than {} bytes", *file, kMaxDocumentBytes)));
  }

  // The channel and policy come from the command line, so one document can be tried against
  // several of each.
  auto parsed = config::parse_channel_config(**body, *channel, policy);
  if (!parsed) return print_error(parsed.error());
  return print_json(config::to_json(*parsed));
}

const Registration check_url_command("check-url", "--allowed LIST [--permissive] [--label TEXT] TEXT", check_url);
const Registration parse_config_command("parse-config", "--channel C --allowed LIST [--permissive] FILE", parse_config);

}  // namespace
}  // namespace qcore
