// Reading a call's arguments the way the page's bridge promises: a key given as the parameter's
// name, a missing optional key or a null one read as absent, and every failure reported with the
// bridge's own texts. No text made here repeats a value the page sent: a call can carry a password.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quarnelith/accounts.hpp"
#include "quarnelith/json/value.hpp"

namespace quarnelith::commands {

// A decoding failure: the complete text the page receives
// ("invalid args `{key}` for command `{command}`: {reason}").
template <class T>
using Decoded = Expected<T, std::string>;

// The folders `open_folder` can open, in the page's spelling: "install", "logs", "data".
enum class FolderKind : std::uint8_t { Install = 0, Logs = 1, Data = 2 };

// The arguments of one call. Built once per call; every reader looks at one key.
class Args {
 public:
  // `json` is the argument object's text, or none when the call carried a bytes payload.
  Args(std::string_view command, const std::optional<std::string>& json);

  Decoded<std::string> required_string(std::string_view key) const;
  Decoded<std::optional<std::string>> optional_string(std::string_view key) const;
  // Absent and null read as false.
  Decoded<bool> optional_bool(std::string_view key) const;
  // An unsigned 64-bit integer written as one: no sign, fraction or exponent.
  Decoded<std::uint64_t> required_u64(std::string_view key) const;
  Decoded<FolderKind> required_folder_kind(std::string_view key) const;
  // {username, password, otp?}: unknown keys ignored, a key given twice refused.
  Decoded<accounts::LoginInput> required_login_input(std::string_view key) const;

 private:
  enum class Lookup { found, absent, bytes, unreadable };
  struct Found {
    Lookup lookup = Lookup::absent;
    const json::Value* value = nullptr;
  };

  // The value of the key (the last one when the object names it twice, as a map keeps it).
  Found find(std::string_view key) const;
  std::string failure(std::string_view key, std::string_view reason) const;
  // The failure for a key that yields no value: missing, bytes payload, unreadable object.
  std::string no_value(std::string_view key, const Found& found) const;

  std::string command_;
  bool bytes_ = false;
  std::optional<json::Value> object_;  // none: the text did not parse
};

// How argument failures describe a value: its JSON type alone ("string", "integer",
// "floating point", ...), never its content.
std::string_view value_kind(const json::Value& value);

// The bridge's texts.
std::string missing_key_text(std::string_view command, std::string_view key);
std::string bytes_payload_text(std::string_view command, std::string_view key);
std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason);
// "Command {} not found", the name cut to kEchoedNameBytes.
std::string not_found_text(std::string_view command);

// How much of a name from the page the shell's texts repeat: no name the program knows is
// longer, and a page may send megabytes of one.
inline constexpr std::size_t kEchoedNameBytes = 64;
// A name from the page as those texts repeat it.
std::string echoed_name(std::string_view name);

}  // namespace quarnelith::commands
