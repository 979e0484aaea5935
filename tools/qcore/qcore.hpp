// The developer command line's small framework: subcommands register themselves from their own
// files, parse their arguments with ArgReader, and print JSON on stdout.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarnelith/error.hpp"

namespace qcore {

// Arguments after the subcommand name. Options are "--name value" or "--flag"; the rest are
// positional, in order.
class ArgReader {
 public:
  explicit ArgReader(std::span<char* const> args);

  // The value of --name, or nothing when absent. A repeated option keeps its last value.
  std::optional<std::string> option(std::string_view name);
  // Every value of a repeatable option, in order.
  std::vector<std::string> options(std::string_view name);
  bool flag(std::string_view name);
  std::optional<std::string> positional();
  // Fails with a usage error when an argument was given that nobody asked for.
  quarnelith::Status finish();
  // The value of a required option, or a usage error.
  std::expected<std::string, quarnelith::Error> required(std::string_view name);

 private:
  std::vector<std::string> args_;
  std::vector<bool> used_;
};

quarnelith::Error usage_error(std::string_view text);

// A subcommand's body: prints its result and returns the exit status.
using Handler = std::function<int(ArgReader&)>;

struct Registration {
  Registration(std::string_view name, std::string_view synopsis, Handler handler);
};

// Output helpers: one JSON document on stdout (pretty when asked: two-space indent, for a file
// that is read and diffed), or the error object with exit status 1.
int print_json(const nlohmann::ordered_json& value, bool pretty = false);
int print_error(const quarnelith::Error& error);

}  // namespace qcore
