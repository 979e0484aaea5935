// The envelope and payload records, read by the json module's record rules, and the builders of
// verification failures.
#include <fmt/format.h>

#include "quarnelith/manifest.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::manifest {
namespace {

using json::Presence;

template <class R, class M>
json::Field<R> list_field(std::string_view name, std::vector<M> R::*member,
                          json::Parsed<M> (*element)(const json::Value&)) {
  return json::Field<R>{name, Presence::Required, [member, element](const json::Value& v, R& record) -> json::Parsed<void> {
                          auto parsed = json::read_vec<M>(v, element);
                          if (!parsed) return std::unexpected(std::move(parsed.error()));
                          record.*member = std::move(*parsed);
                          return {};
                        }};
}

json::Parsed<std::vector<std::string>> read_args(const json::Value& value) {
  return json::read_vec<std::string>(value, &json::read_string);
}

json::Parsed<std::map<std::string, std::string>> read_env(const json::Value& value) {
  if (value.type != json::Type::Object) return std::unexpected(json::invalid_type(value, "a map"));
  std::map<std::string, std::string> env;
  for (const auto& member : value.members) {
    auto text = json::read_string(member.value);
    if (!text) return std::unexpected(std::move(text.error()));
    env.insert_or_assign(member.key, std::move(*text));
  }
  return env;
}

const std::vector<json::Field<Envelope>>& envelope_fields() {
  static const std::vector<json::Field<Envelope>> fields = {
      json::field("format", Presence::Required, &Envelope::format, &json::read_string),
      json::field("version", Presence::Required, &Envelope::version, &json::read_u32),
      json::field("key_id", Presence::Required, &Envelope::key_id, &json::read_string),
      json::field("payload", Presence::Required, &Envelope::payload, &json::read_string),
      json::field("signature", Presence::Required, &Envelope::signature, &json::read_string),
  };
  return fields;
}

const std::vector<json::Field<ChunkRef>>& chunk_fields() {
  static const std::vector<json::Field<ChunkRef>> fields = {
      json::field("sha256", Presence::Required, &ChunkRef::sha256, &json::read_sha256_hex),
      json::field("offset", Presence::Required, &ChunkRef::offset, &json::read_u64),
      json::field("size", Presence::Required, &ChunkRef::size, &json::read_u64),
      json::field("csize", Presence::Required, &ChunkRef::csize, &json::read_u64),
  };
  return fields;
}

const std::vector<json::Field<FileEntry>>& file_fields() {
  static const std::vector<json::Field<FileEntry>> fields = {
      json::field("path", Presence::Required, &FileEntry::path, &json::read_string),
      json::field("size", Presence::Required, &FileEntry::size, &json::read_u64),
      json::field("sha256", Presence::Required, &FileEntry::sha256, &json::read_sha256_hex),
      json::field("executable", Presence::Optional, &FileEntry::executable, &json::read_bool),
      list_field("chunks", &FileEntry::chunks, &read_chunk_ref),
  };
  return fields;
}

const std::vector<json::Field<Launch>>& launch_fields() {
  static const std::vector<json::Field<Launch>> fields = {
      json::field("exec", Presence::Required, &Launch::exec, &json::read_string),
      json::field("args", Presence::Optional, &Launch::args, &read_args),
      json::field("env", Presence::Optional, &Launch::env, &read_env),
  };
  return fields;
}

const std::vector<json::Field<Payload>>& payload_fields() {
  static const std::vector<json::Field<Payload>> fields = {
      json::field("channel", Presence::Required, &Payload::channel, &json::read_string),
      json::field("platform", Presence::Required, &Payload::platform, &json::read_string),
      json::field("version", Presence::Required, &Payload::version, &json::read_string),
      json::field("seq", Presence::Required, &Payload::seq, &json::read_u64),
      // Absent means empty, but an explicit null is refused like any other non-string.
      json::field("created_at", Presence::Defaulted, &Payload::created_at, &json::read_string),
      json::field("launch", Presence::Required, &Payload::launch, &read_launch),
      list_field("files", &Payload::files, &read_file_entry),
  };
  return fields;
}

}  // namespace

json::Parsed<Envelope> read_envelope(const json::Value& value) {
  return json::read_record<Envelope>(value, "struct Envelope", envelope_fields());
}
json::Parsed<Payload> read_payload(const json::Value& value) {
  return json::read_record<Payload>(value, "struct Payload", payload_fields());
}
json::Parsed<FileEntry> read_file_entry(const json::Value& value) {
  return json::read_record<FileEntry>(value, "struct FileEntry", file_fields());
}
json::Parsed<ChunkRef> read_chunk_ref(const json::Value& value) {
  return json::read_record<ChunkRef>(value, "struct ChunkRef", chunk_fields());
}
json::Parsed<Launch> read_launch(const json::Value& value) {
  return json::read_record<Launch>(value, "struct Launch", launch_fields());
}

Error verification_error(std::string code, std::string detail) {
  return error::verification_failed(std::move(code), std::move(detail));
}
Error path_error(std::string_view path, std::string_view reason) {
  return error::integrity("manifest_invalid", fmt::format("path {}: {}", text::quoted(path), reason));
}
Error file_error(std::string_view path, std::string_view reason) {
  return error::integrity("manifest_invalid", fmt::format("{}: {}", path, reason));
}
Error launch_error(std::string_view reason) {
  return error::integrity("manifest_invalid", fmt::format("launch: {}", reason));
}
Error signature_length_error() { return error::integrity("manifest_bad_signature", "signature: signature error"); }
Error signature_error(std::string_view key_id) {
  return error::integrity("manifest_bad_signature", fmt::format("key {}: signature error", key_id));
}

}  // namespace quarnelith::manifest
