/*
 * Parses one command-line argument as a URL and prints its href, or the parser's failure with exit
 * status 1, as a JSON object on stdout in both cases.
 */
#include "qcore.hpp"
#include "quarnelith/url.hpp"

namespace qcore {
namespace {

int url_parse(ArgReader& args) {
  const auto text = args.positional();
  if (!text) return print_error(usage_error("url-parse TEXT"));
  if (auto done = args.finish(); !done) return print_error(done.error());
  const auto parsed = quarnelith::url::parse(*text);
  if (!parsed) {
    print_json(nlohmann::ordered_json{{"failure", parsed.error()}});
    return 1;
  }
  return print_json(nlohmann::ordered_json{{"href", parsed->href()}});
}

const Registration url_parse_command("url-parse", "TEXT", url_parse);

}  // namespace
}  // namespace qcore
