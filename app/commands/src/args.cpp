/*
 * Turns the JSON text of a page call into typed values, or into the complete failure text the page
 * is to receive. The constructor parses the text once and keeps the outcome. Each reader then
 * looks its key up through find, which tells a value apart from a missing key, a bytes payload and
 * unparsable text. The reader checks the type, and on failure adds the key and command name around
 * the reason. The object is not changed after construction, so readers can be called in any order.
 */
#include "quarnelith/commands/args.hpp"
#include "quarnelith/json/record.hpp"
#include "quarnelith/text.hpp"

#include <fmt/format.h>

#include <vector>

namespace quarnelith::commands {

namespace {

constexpr std::string_view kFolderKinds = "one of `install`, `logs`, `data`";

// Builds the reason part only; the caller adds key and command. The number 5 where text is
// expected gives "invalid type: integer, expected a string".
json::Error type_mismatch(const json::Value& value, std::string_view expected) {
  return json::Error{fmt::format("invalid type: {}, expected {}", value_kind(value), expected), {}};
}

json::Parsed<std::string> read_text(const json::Value& value) {
  if (value.type != json::Type::String) return std::unexpected(type_mismatch(value, "a string"));
  return value.string;
}

const std::vector<json::Field<accounts::LoginInput>>& login_input_fields() {
  // Built on the first login and shared afterwards. Initialisation of a function-local static is
  // thread-safe, which matters because logins are decoded on several lane threads at once.
  static const std::vector<json::Field<accounts::LoginInput>> fields = {
      json::field("username", json::Presence::Required, &accounts::LoginInput::username, read_text),
      json::field("password", json::Presence::Required, &accounts::LoginInput::password, read_text),
      json::optional_field("otp", &accounts::LoginInput::otp, read_text),
  };
  return fields;
}

}  // namespace

std::string_view value_kind(const json::Value& value) {
  switch (value.type) {
    case json::Type::Null: return "null";
    case json::Type::Bool: return "boolean";
    case json::Type::Number:
      switch (value.number_kind) {
        case json::NumberKind::Unsigned: return "integer";
        case json::NumberKind::Negative: return "negative integer";
        case json::NumberKind::Float: return "floating point";
      }
      break;
    case json::Type::String: return "string";
    case json::Type::Array: return "sequence";
    case json::Type::Object: return "map";
  }
  // Reached only if the type or number kind holds a value outside its enumeration; each listed one
  // returns above.
  return "value";
}

std::string missing_key_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} missing required key {}", command, key);
}

std::string bytes_payload_text(std::string_view command, std::string_view key) {
  return fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload", command, key);
}

std::string invalid_args_text(std::string_view key, std::string_view command, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string not_found_text(std::string_view command) {
  return fmt::format("Command {} not found", echoed_name(command));
}

std::string echoed_name(std::string_view name) { return text::cut(name, kEchoedNameBytes); }

Args::Args(std::string_view command, const std::optional<std::string>& json) : command_(command) {
  if (!json) {
    bytes_ = true;
    return;
  }
  // A parse error is dropped here and object_ stays empty. The call fails only when a reader asks
  // for a key, so a command that reads no arguments is unaffected.
  if (auto parsed = json::parse(*json)) object_ = std::move(*parsed);
}

Args::Found Args::find(std::string_view key) const {
  // Tested before object_, which is empty for a bytes payload too; the other order would report
  // such a call as unreadable JSON.
  if (bytes_) return {Lookup::bytes};
  if (!object_) return {Lookup::unreadable};
  // Anything but an object names no key, as a lookup in a map would find nothing.
  const json::Value* found = nullptr;
  if (object_->type == json::Type::Object) {
    for (const auto& member : object_->members) {
      // No early exit, so a later duplicate replaces an earlier one: {"id":1,"id":2} yields 2. The
      // pointer leads into object_ and is valid only while this Args lives.
      if (member.key == key) found = &member.value;
    }
  }
  if (found == nullptr) return {Lookup::absent};
  return {Lookup::found, found};
}

std::string Args::failure(std::string_view key, std::string_view reason) const {
  return invalid_args_text(key, command_, reason);
}

// Meant for lookups that found nothing. For dismiss_error without its id the page gets "invalid
// args `id` for command `dismiss_error`: command dismiss_error missing required key id".
std::string Args::no_value(std::string_view key, const Found& found) const {
  switch (found.lookup) {
    case Lookup::bytes: return failure(key, bytes_payload_text(command_, key));
    case Lookup::unreadable: return failure(key, "the arguments are not a valid JSON document");
    case Lookup::absent:
    case Lookup::found: break;
  }
  return failure(key, missing_key_text(command_, key));
}

// A null counts as found here, so it is refused as a type mismatch and not as a missing key.
Decoded<std::string> Args::required_string(std::string_view key) const {
  const Found found = find(key);
  if (found.lookup != Lookup::found) return std::unexpected(no_value(key, found));
  auto text = read_text(*found.value);
  if (!text) return std::unexpected(failure(key, text.error().message));
  return std::move(*text);
}

Decoded<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  const Found found = find(key);
  // The lookup is tested before is_null because the value pointer is null unless something was
  // found. A bytes payload or unreadable text is still a failure, even for an optional key.
  if (found.lookup == Lookup::absent || (found.lookup == Lookup::found && found.value->is_null())) {
    return std::optional<std::string>();
  }
  if (found.lookup != Lookup::found) return std::unexpected(no_value(key, found));
  auto text = read_text(*found.value);
  if (!text) return std::unexpected(failure(key, text.error().message));
  return std::optional<std::string>(std::move(*text));
}

Decoded<bool> Args::optional_bool(std::string_view key) const {
  const Found found = find(key);
  if (found.lookup == Lookup::absent || (found.lookup == Lookup::found && found.value->is_null())) return false;
  if (found.lookup != Lookup::found) return std::unexpected(no_value(key, found));
  if (found.value->type != json::Type::Bool) {
    return std::unexpected(failure(key, type_mismatch(*found.value, "a boolean").message));
  }
  return found.value->boolean;
}

Decoded<std::uint64_t> Args::required_u64(std::string_view key) const {
  const Found found = find(key);
  if (found.lookup != Lookup::found) return std::unexpected(no_value(key, found));
  const json::Value& value = *found.value;
  if (value.type == json::Type::Number && value.number_kind == json::NumberKind::Unsigned) return value.unsigned_value;
  // A negative number has a fitting type but an unfitting value, hence its own text. So -7 is an
  // "invalid value", while 7.5 falls through to "invalid type: floating point, expected u64".
  if (value.type == json::Type::Number && value.number_kind == json::NumberKind::Negative) {
    return std::unexpected(failure(key, "invalid value: negative integer, expected u64"));
  }
  return std::unexpected(failure(key, type_mismatch(value, "u64").message));
}

Decoded<FolderKind> Args::required_folder_kind(std::string_view key) const {
  const Found found = find(key);
  if (found.lookup != Lookup::found) return std::unexpected(no_value(key, found));
  const json::Value& value = *found.value;
  if (value.type != json::Type::String)
    return std::unexpected(failure(key, type_mismatch(value, kFolderKinds).message));
  if (value.string == "install") return FolderKind::Install;
  if (value.string == "logs") return FolderKind::Logs;
  if (value.string == "data") return FolderKind::Data;
  // The spelling must match exactly, so "Logs" ends here. The text lists the accepted names and
  // leaves out the one sent.
  return std::unexpected(failure(key, fmt::format("unknown variant, expected {}", kFolderKinds)));
}

Decoded<accounts::LoginInput> Args::required_login_input(std::string_view key) const {
  constexpr std::string_view kRecord = "struct LoginInput";
  const Found found = find(key);
  if (found.lookup != Lookup::found) return std::unexpected(no_value(key, found));
  const json::Value& value = *found.value;
  // The record reader names a mismatched value by its content; the password must not show.
  if (value.type != json::Type::Object && value.type != json::Type::Array) {
    return std::unexpected(failure(key, type_mismatch(value, kRecord).message));
  }
  // An array gets this far as well as an object; what becomes of it is up to the record reader.
  auto input = json::read_record<accounts::LoginInput>(value, kRecord, login_input_fields());
  if (!input) return std::unexpected(failure(key, input.error().message));
  return std::move(*input);
}

}  // namespace quarnelith::commands
