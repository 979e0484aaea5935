// The envelope and payload records, read by the json module's record rules, and the builders of
// verification failures.
#include <fmt/format.h>

#include "quarnelith/json/record.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::manifest {
namespace {

using json::Cursor;
using json::Presence;

json::Parsed<ChunkRef> read_chunk_ref(Cursor& cursor);
json::Parsed<FileEntry> read_file_entry(Cursor& cursor);
json::Parsed<Launch> read_launch(Cursor& cursor);

// A field stored into a member, read by a reader of Cursors.
template <class R, class M>
json::CursorField<R> stored_field(std::string_view name, Presence presence, M R::*member,
                                  json::Parsed<M> (*read)(Cursor&)) {
  return json::CursorField<R>{name, presence, [member, read](Cursor& cursor, R& record) -> json::Parsed<void> {
                                auto parsed = read(cursor);
                                if (!parsed) return std::unexpected(std::move(parsed.error()));
                                record.*member = std::move(*parsed);
                                return {};
                              }};
}

template <class M, json::Parsed<M> (*element)(Cursor&)>
json::Parsed<std::vector<M>> read_list(Cursor& cursor) {
  return json::read_vec<M>(cursor, element);
}

// A text kept as written between its quotes: a view into the document.
template <class R>
json::CursorField<R> raw_text_field(std::string_view name, std::string_view R::*member) {
  return json::CursorField<R>{name, Presence::Required, [member](Cursor& cursor, R& record) -> json::Parsed<void> {
                                if (cursor.peek() != json::Type::String) {
                                  return std::unexpected(json::invalid_type(cursor.shell(), "a string"));
                                }
                                record.*member = cursor.raw_string();
                                return {};
                              }};
}

json::Parsed<std::string> read_string(Cursor& cursor) { return json::read_string(cursor.read()); }

json::Parsed<std::map<std::string, std::string>> read_env(Cursor& cursor) {
  if (cursor.peek() != json::Type::Object) return std::unexpected(json::invalid_type(cursor.shell(), "a map"));
  std::map<std::string, std::string> env;
  cursor.enter();
  while (cursor.next_member()) {
    std::string key(cursor.key());
    auto text = read_string(cursor);
    if (!text) return std::unexpected(std::move(text.error()));
    env.insert_or_assign(std::move(key), std::move(*text));
  }
  return env;
}

const std::vector<json::CursorField<EnvelopeText>>& envelope_fields() {
  static const std::vector<json::CursorField<EnvelopeText>> fields = {
      json::cursor_field("format", Presence::Required, &EnvelopeText::format, &json::read_string),
      json::cursor_field("version", Presence::Required, &EnvelopeText::version, &json::read_u32),
      json::cursor_field("key_id", Presence::Required, &EnvelopeText::key_id, &json::read_string),
      raw_text_field("payload", &EnvelopeText::payload),
      raw_text_field("signature", &EnvelopeText::signature),
  };
  return fields;
}

const std::vector<json::CursorField<ChunkRef>>& chunk_fields() {
  static const std::vector<json::CursorField<ChunkRef>> fields = {
      json::cursor_field("sha256", Presence::Required, &ChunkRef::sha256, &json::read_sha256_hex),
      json::cursor_field("offset", Presence::Required, &ChunkRef::offset, &json::read_u64),
      json::cursor_field("size", Presence::Required, &ChunkRef::size, &json::read_u64),
      json::cursor_field("csize", Presence::Required, &ChunkRef::csize, &json::read_u64),
  };
  return fields;
}

const std::vector<json::CursorField<FileEntry>>& file_fields() {
  static const std::vector<json::CursorField<FileEntry>> fields = {
      json::cursor_field("path", Presence::Required, &FileEntry::path, &json::read_string),
      json::cursor_field("size", Presence::Required, &FileEntry::size, &json::read_u64),
      json::cursor_field("sha256", Presence::Required, &FileEntry::sha256, &json::read_sha256_hex),
      json::cursor_field("executable", Presence::Optional, &FileEntry::executable, &json::read_bool),
      stored_field("chunks", Presence::Required, &FileEntry::chunks, &read_list<ChunkRef, &read_chunk_ref>),
  };
  return fields;
}

const std::vector<json::CursorField<Launch>>& launch_fields() {
  static const std::vector<json::CursorField<Launch>> fields = {
      json::cursor_field("exec", Presence::Required, &Launch::exec, &json::read_string),
      stored_field("args", Presence::Optional, &Launch::args, &read_list<std::string, &read_string>),
      stored_field("env", Presence::Optional, &Launch::env, &read_env),
  };
  return fields;
}

const std::vector<json::CursorField<Payload>>& payload_fields() {
  static const std::vector<json::CursorField<Payload>> fields = {
      json::cursor_field("channel", Presence::Required, &Payload::channel, &json::read_string),
      json::cursor_field("platform", Presence::Required, &Payload::platform, &json::read_string),
      json::cursor_field("version", Presence::Required, &Payload::version, &json::read_string),
      json::cursor_field("seq", Presence::Required, &Payload::seq, &json::read_u64),
      // Absent means empty, but an explicit null is refused like any other non-string.
      json::cursor_field("created_at", Presence::Defaulted, &Payload::created_at, &json::read_string),
      stored_field("launch", Presence::Required, &Payload::launch, &read_launch),
      stored_field("files", Presence::Required, &Payload::files, &read_list<FileEntry, &read_file_entry>),
  };
  return fields;
}

json::Parsed<FileEntry> read_file_entry(Cursor& cursor) {
  return json::read_record<FileEntry>(cursor, "struct FileEntry", file_fields());
}
json::Parsed<ChunkRef> read_chunk_ref(Cursor& cursor) {
  return json::read_record<ChunkRef>(cursor, "struct ChunkRef", chunk_fields());
}
json::Parsed<Launch> read_launch(Cursor& cursor) {
  return json::read_record<Launch>(cursor, "struct Launch", launch_fields());
}

// The whole document is checked before any record is read, so that a fault of syntax anywhere
// wins over a fault of a record, as with a tree read in full first.
template <class R>
json::Parsed<R> read_document(std::string_view document, std::string_view name,
                              const std::vector<json::CursorField<R>>& fields) {
  if (auto valid = json::validate(document); !valid) return std::unexpected(std::move(valid.error()));
  Cursor cursor(document);
  return json::read_record<R>(cursor, name, fields);
}

}  // namespace

json::Parsed<EnvelopeText> read_envelope_text(std::string_view document) {
  return read_document<EnvelopeText>(document, "struct Envelope", envelope_fields());
}

json::Parsed<Envelope> read_envelope(std::string_view document) {
  auto text = read_envelope_text(document);
  if (!text) return std::unexpected(std::move(text.error()));
  return Envelope{std::move(text->format), text->version, std::move(text->key_id),
                  json::Cursor::unescape(text->payload), json::Cursor::unescape(text->signature)};
}

json::Parsed<Payload> read_payload(std::string_view document) {
  return read_document<Payload>(document, "struct Payload", payload_fields());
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
