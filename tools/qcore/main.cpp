/*
 * Holds the command table, the argument reader, the JSON output helpers and the entry point.
 * Registration objects at namespace scope fill the table before main runs; main then looks up the
 * first argument and hands the rest to that command's handler, whose result becomes the exit
 * status. ArgReader marks arguments as they are claimed, so handlers read options first, then
 * positionals, then call finish().
 */
#include <cstdio>
#include <iostream>
#include <map>

#include "qcore.hpp"
#include "quarnelith/error_json.hpp"
#include "quarnelith/runtime/memory.hpp"

namespace qcore {
namespace {

struct Command {
  std::string synopsis;
  Handler handler;
};

// Built on first use, because Registration constructors in other source files run in no fixed
// order. std::less<> allows lookup by string_view.
std::map<std::string, Command, std::less<>>& registry() {
  static std::map<std::string, Command, std::less<>> commands;
  return commands;
}

// Exit status 2 sets a wrong invocation of qcore itself apart from the 1 that print_error returns.
int print_usage() {
  std::cerr << "usage: qcore COMMAND [ARGS...]\n\ncommands:\n";
  for (const auto& [name, command] : registry()) {
    std::cerr << "  " << name << ' ' << command.synopsis << '\n';
  }
  return 2;
}

}  // namespace

Registration::Registration(std::string_view name, std::string_view synopsis, Handler handler) {
  // emplace keeps the existing entry, so a second registration under the same name has no effect.
  registry().emplace(std::string(name), Command{std::string(synopsis), std::move(handler)});
}

ArgReader::ArgReader(std::span<char* const> args) : args_(args.begin(), args.end()), used_(args.size(), false) {}

std::optional<std::string> ArgReader::option(std::string_view name) {
  std::optional<std::string> value;
  // Stops one short of the end because an option needs a value after it. That next argument is
  // taken whatever it looks like, even if it starts with "--". "--level 3 --level 5" returns 5 and
  // claims all four arguments.
  for (std::size_t i = 0; i + 1 < args_.size(); ++i) {
    if (!used_[i] && args_[i].size() > 2 && args_[i].substr(2) == name && args_[i].starts_with("--")) {
      used_[i] = used_[i + 1] = true;
      value = args_[i + 1];
      ++i;
    }
  }
  return value;
}

std::vector<std::string> ArgReader::options(std::string_view name) {
  std::vector<std::string> values;
  for (std::size_t i = 0; i + 1 < args_.size(); ++i) {
    if (!used_[i] && args_[i].starts_with("--") && args_[i].substr(2) == name) {
      used_[i] = used_[i + 1] = true;
      values.push_back(args_[i + 1]);
      ++i;
    }
  }
  return values;
}

bool ArgReader::flag(std::string_view name) {
  bool found = false;
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (!used_[i] && args_[i].starts_with("--") && args_[i].substr(2) == name) {
      used_[i] = true;
      found = true;
    }
  }
  return found;
}

std::optional<std::string> ArgReader::positional() {
  for (std::size_t i = 0; i < args_.size(); ++i) {
    // A bare "--" counts as an ordinary positional. Anything longer that starts with "--" is
    // skipped and left for finish() to report.
    if (!used_[i] && (!args_[i].starts_with("--") || args_[i] == "--")) {
      used_[i] = true;
      return args_[i];
    }
  }
  return std::nullopt;
}

quarnelith::Status ArgReader::finish() {
  for (std::size_t i = 0; i < args_.size(); ++i) {
    if (!used_[i]) return std::unexpected(usage_error("unexpected argument " + args_[i]));
  }
  return {};
}

std::expected<std::string, quarnelith::Error> ArgReader::required(std::string_view name) {
  if (auto value = option(name)) return *value;
  return std::unexpected(usage_error("missing option --" + std::string(name)));
}

quarnelith::Error usage_error(std::string_view text) {
  return quarnelith::error::raise("internal", "usage: " + std::string(text));
}

int print_json(const nlohmann::ordered_json& value, bool pretty) {
  // Invalid UTF-8 is replaced in the output; the default handler would throw.
  std::cout << value.dump(pretty ? 2 : -1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  return 0;
}

int print_error(const quarnelith::Error& error) {
  std::cout << quarnelith::error::to_page_json(error).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)
            << std::endl;
  return 1;
}

}  // namespace qcore

int main(int argc, char** argv) {
  quarnelith::runtime::limit_allocator_arenas();
  if (argc < 2) return qcore::print_usage();
  auto& commands = qcore::registry();
  auto it = commands.find(std::string_view(argv[1]));
  if (it == commands.end()) return qcore::print_usage();
  qcore::ArgReader args(std::span<char* const>(argv + 2, static_cast<std::size_t>(argc - 2)));
  // An exception that escapes a handler still ends as a JSON error on stdout with status 1.
  try {
    return it->second.handler(args);
  } catch (const std::exception& e) {
    return qcore::print_error(quarnelith::error::raise("internal", e.what()));
  }
}
