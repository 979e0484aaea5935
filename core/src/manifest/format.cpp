// The envelope and payload records, read by the json module's record rules, and the builders of
// verification failures.
#include <algorithm>

#include <fmt/format.h>

#include "quarnelith/json/record.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::manifest {
namespace {

using json::Cursor;
using json::Presence;

json::Parsed<void> read_chunk_ref(Cursor& cursor, ChunkRef& chunk);
json::Parsed<void> read_file_entry(Cursor& cursor, FileEntry& file);
json::Parsed<void> read_launch(Cursor& cursor, Launch& launch);

// A record member read in place by a reader of Cursors.
template <class R, class M>
json::CursorField<R> in_place_field(std::string_view name, Presence presence, M R::*member,
                                    json::Parsed<void> (*read)(Cursor&, M&)) {
  return json::CursorField<R>{name, presence, [member, read](Cursor& cursor, R& record) -> json::Parsed<void> {
                                return read(cursor, record.*member);
                              }};
}

// A list member whose elements are made in place and read into one after the other.
template <class R, class M>
json::CursorField<R> list_field(std::string_view name, Presence presence, std::vector<M> R::*member,
                                json::Parsed<void> (*element)(Cursor&, M&)) {
  return json::CursorField<R>{name, presence, [member, element](Cursor& cursor, R& record) -> json::Parsed<void> {
                                return json::read_vec_into(cursor, record.*member, element);
                              }};
}

// A text kept as written between its quotes: a view into the document.
template <class R>
json::CursorField<R> raw_text_field(std::string_view name, std::string_view R::*member) {
  return json::CursorField<R>{name, Presence::Required, [member](Cursor& cursor, R& record) -> json::Parsed<void> {
                                if (cursor.peek() != json::Type::String) {
                                  return std::unexpected(json::invalid_type(cursor.value_for_message(), "a string"));
                                }
                                record.*member = cursor.raw_string();
                                return {};
                              }};
}

json::Parsed<void> read_text(Cursor& cursor, std::string& text) {
  if (cursor.peek() != json::Type::String)
    return std::unexpected(json::invalid_type(cursor.value_for_message(), "a string"));
  cursor.read_string(text);
  return {};
}

json::Parsed<void> read_env(Cursor& cursor, std::map<std::string, std::string>& env) {
  if (cursor.peek() != json::Type::Object)
    return std::unexpected(json::invalid_type(cursor.value_for_message(), "a map"));
  env.clear();
  cursor.enter();
  std::string text;
  while (cursor.next_member()) {
    std::string key(cursor.key());
    if (auto read = read_text(cursor, text); !read) return read;
    env.insert_or_assign(std::move(key), std::move(text));
  }
  return {};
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
      in_place_field("path", Presence::Required, &FileEntry::path, &read_text),
      json::cursor_field("size", Presence::Required, &FileEntry::size, &json::read_u64),
      json::cursor_field("sha256", Presence::Required, &FileEntry::sha256, &json::read_sha256_hex),
      json::cursor_field("executable", Presence::Optional, &FileEntry::executable, &json::read_bool),
      list_field("chunks", Presence::Required, &FileEntry::chunks, &read_chunk_ref),
  };
  return fields;
}

const std::vector<json::CursorField<Launch>>& launch_fields() {
  static const std::vector<json::CursorField<Launch>> fields = {
      in_place_field("exec", Presence::Required, &Launch::exec, &read_text),
      list_field("args", Presence::Optional, &Launch::args, &read_text),
      in_place_field("env", Presence::Optional, &Launch::env, &read_env),
  };
  return fields;
}

const std::vector<json::CursorField<Payload>>& payload_fields() {
  static const std::vector<json::CursorField<Payload>> fields = {
      in_place_field("channel", Presence::Required, &Payload::channel, &read_text),
      in_place_field("platform", Presence::Required, &Payload::platform, &read_text),
      in_place_field("version", Presence::Required, &Payload::version, &read_text),
      json::cursor_field("seq", Presence::Required, &Payload::seq, &json::read_u64),
      // Absent means empty, but an explicit null is refused like any other non-string.
      in_place_field("created_at", Presence::Defaulted, &Payload::created_at, &read_text),
      in_place_field("launch", Presence::Required, &Payload::launch, &read_launch),
      list_field("files", Presence::Required, &Payload::files, &read_file_entry),
  };
  return fields;
}

json::Parsed<void> read_file_entry(Cursor& cursor, FileEntry& file) {
  return json::read_record_into<FileEntry>(cursor, "struct FileEntry", file_fields(), file);
}
json::Parsed<void> read_chunk_ref(Cursor& cursor, ChunkRef& chunk) {
  return json::read_record_into<ChunkRef>(cursor, "struct ChunkRef", chunk_fields(), chunk);
}
json::Parsed<void> read_launch(Cursor& cursor, Launch& launch) {
  return json::read_record_into<Launch>(cursor, "struct Launch", launch_fields(), launch);
}

// A document is read in one pass that checks it on the way. When that meets a fault, of syntax or
// of a record, the whole document is checked before any record is read again, so that a fault of
// syntax anywhere wins over a fault of a record, as with a tree read in full first.
// `initial` is what the one pass reads into.
template <class R>
json::Parsed<R> read_document(std::string_view document, std::string_view name,
                              const std::vector<json::CursorField<R>>& fields, R initial = R{}) {
  {
    Cursor checking = Cursor::checking(document);
    auto record = json::read_record<R>(checking, name, fields, std::move(initial));
    if (record && checking.complete()) return record;
  }
  json::ArraySizes sizes;
  if (auto valid = json::validate(document, sizes); !valid) return std::unexpected(std::move(valid.error()));
  Cursor cursor(document, &sizes);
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
  // A file entry takes 81 bytes of text at the least (["",0,"<64 digits>",null,[]] and a comma):
  // room for as many as the text could hold is made before the one pass, which has no count from
  // a validation, so that a large list is not moved while it grows.
  constexpr std::size_t kLeastFileEntryText = 81;
  Payload initial;
  initial.files.reserve(std::min(document.size() / kLeastFileEntryText, kMaxFiles + 1));
  return read_document<Payload>(document, "struct Payload", payload_fields(), std::move(initial));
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
