/*
 * Makes Ed25519 keys and signed manifest envelopes for tests, and builds payloads that fill a
 * document up to a byte limit. Keys are derived from a 32-byte seed by signing_key_from_seed,
 * whether the seed is random, given or decoded from base64. A payload becomes JSON text, is signed
 * as raw bytes behind a fixed prefix, and goes into the envelope as base64 beside its signature.
 * largest_payload measures with the same serializers, so its sizes match what sign_manifest
 * produces.
 */
#include "quarnelith/testing/signer.hpp"

#include <algorithm>

#include <sodium.h>

#include <nlohmann/json.hpp>

#include "quarnelith/manifest.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::testing {

std::string SigningKey::public_key_base64() const { return trust::encode_base64(public_key); }
std::string SigningKey::seed_base64() const { return trust::encode_base64(seed); }
trust::KeyEntry SigningKey::entry() const { return trust::KeyEntry{key_id, public_key_base64()}; }
trust::TrustedKey SigningKey::trusted() const { return trust::TrustedKey{key_id, public_key}; }

SigningKey signing_key_from_seed(std::span<const std::uint8_t, 32> seed) {
  // sodium_init returns 1 when the library is already set up, so repeated calls are fine and only
  // a negative result stops the process.
  if (sodium_init() < 0) std::abort();
  SigningKey key;
  std::copy(seed.begin(), seed.end(), key.seed.begin());
  std::array<std::uint8_t, 64> secret{};
  crypto_sign_seed_keypair(key.public_key.data(), secret.data(), key.seed.data());
  // The key keeps just the seed and public key, from which sign_payload rebuilds these 64 bytes.
  // sodium_memzero is used because a plain fill of a dying array could be optimized away.
  sodium_memzero(secret.data(), secret.size());
  key.key_id = trust::key_id_for(key.public_key);
  return key;
}

SigningKey generate_signing_key() {
  if (sodium_init() < 0) std::abort();
  std::array<std::uint8_t, 32> seed{};
  randombytes_buf(seed.data(), seed.size());
  return signing_key_from_seed(seed);
}

// Accepts a bare 32-byte seed or libsodium's 64-byte form, the seed followed by the public key.
// Bad base64, another length or mismatched halves give an error instead of a key.
Result<SigningKey> signing_key_from_base64(std::string_view secret) {
  auto bytes = trust::decode_base64_strict(secret);
  if (!bytes) return std::unexpected(error::raise("internal", "secret key: " + bytes.error()));
  if (bytes->size() != 32 && bytes->size() != 64) {
    return std::unexpected(error::raise("internal", "secret key: expected 32 or 64 bytes"));
  }
  SigningKey key = signing_key_from_seed(std::span<const std::uint8_t, 32>(bytes->data(), 32));
  if (bytes->size() == 64 && !std::equal(key.public_key.begin(), key.public_key.end(), bytes->begin() + 32)) {
    return std::unexpected(error::raise("internal", "secret key: public half does not match the seed"));
  }
  return key;
}

// The signature covers the prefix plus the raw payload, not its base64 text, so a verifier must
// decode first and put the same prefix in front.
std::array<std::uint8_t, 64> sign_payload(const SigningKey& key, std::string_view payload) {
  std::string message(manifest::kSignedPrefix);
  message.append(payload);
  std::array<std::uint8_t, 64> secret{};
  // libsodium expects the seed at offset 0 and the public key at offset 32.
  std::copy(key.seed.begin(), key.seed.end(), secret.begin());
  std::copy(key.public_key.begin(), key.public_key.end(), secret.begin() + 32);
  std::array<std::uint8_t, 64> signature{};
  crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                       message.size(), secret.data());
  sodium_memzero(secret.data(), secret.size());
  return signature;
}

// Takes each field as given and checks none, so a test can also build an envelope with a foreign
// key_id, format or version.
std::string envelope_json(std::string_view key_id, std::string_view payload_base64, std::string_view signature_base64,
                          std::string_view format, std::uint32_t version) {
  nlohmann::ordered_json envelope;
  envelope["format"] = format;
  envelope["version"] = version;
  envelope["key_id"] = key_id;
  envelope["payload"] = payload_base64;
  envelope["signature"] = signature_base64;
  // Invalid UTF-8 is written as the replacement character; the default handler would throw.
  return envelope.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string sign_manifest(const SigningKey& key, std::string_view payload) {
  const auto signature = sign_payload(key, payload);
  return envelope_json(
      key.key_id,
      trust::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())),
      trust::encode_base64(signature));
}

namespace {

nlohmann::ordered_json file_to_json(const manifest::FileEntry& file) {
  // Made an array explicitly, so that a file without chunks gives [] and not null.
  nlohmann::ordered_json chunks = nlohmann::ordered_json::array();
  for (const auto& chunk : file.chunks) {
    chunks.push_back({{"sha256", trust::display_digest_hex(chunk.sha256)},
                      {"offset", chunk.offset},
                      {"size", chunk.size},
                      {"csize", chunk.csize}});
  }
  nlohmann::ordered_json entry = {
      {"path", file.path}, {"size", file.size}, {"sha256", trust::display_digest_hex(file.sha256)}};
  // Left out when false, as publishers do: it is optional with that default.
  if (file.executable) entry["executable"] = true;
  entry["chunks"] = std::move(chunks);
  return entry;
}

}  // namespace

nlohmann::ordered_json payload_to_json(const manifest::Payload& payload) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const auto& file : payload.files) files.push_back(file_to_json(file));
  // An explicit object for the same reason: an empty environment must come out as {}.
  nlohmann::ordered_json env = nlohmann::ordered_json::object();
  for (const auto& [name, value] : payload.launch.env) env[name] = value;
  return {{"channel", payload.channel},
          {"platform", payload.platform},
          {"version", payload.version},
          {"seq", payload.seq},
          {"created_at", payload.created_at},
          {"launch", {{"exec", payload.launch.exec}, {"args", payload.launch.args}, {"env", std::move(env)}}},
          {"files", std::move(files)}};
}

std::string payload_json(const manifest::Payload& payload) {
  return payload_to_json(payload).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The loop body runs before the test, so 0 gives "0" and not an empty string; 1295 gives "zz".
std::string base36(std::size_t value) {
  std::string digits;
  do {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[value % 36]);
    value /= 36;
  } while (value != 0);
  return digits;
}

manifest::FileEntry numbered_file(std::size_t index, PayloadShape shape) {
  manifest::FileEntry file;
  if (shape == PayloadShape::many_short) {
    // 1296 is 36 squared, so the name after the slash has at most two digits: index 1295 gives
    // "0/zz" and 1297 gives "1/1".
    file.path = base36(index / 1296) + "/" + base36(index % 1296);
    // Three files in four end here, with the digest of no bytes and no chunks, which keeps their
    // JSON short. Indexes 0, 4, 8 and so on get a chunk below.
    if (index % 4 != 0) {
      file.sha256 = util::sha256(std::string_view());
      return file;
    }
  } else {
    file.path = "data/d" + std::to_string(index / 1000) + "/f" + std::to_string(index);
  }
  file.size = 1000 + index % 4096;
  std::string seed = std::to_string(index);
  file.sha256 = util::sha256(seed);
  seed.push_back('c');
  // One chunk spans the whole file: index 0 has size 1000 and csize 501. The digests are of "0"
  // and "0c", so they vary by index without any real content.
  file.chunks.push_back(manifest::ChunkRef{util::sha256(seed), 0, file.size, file.size / 2 + 1});
  return file;
}

// Base64 turns each started group of 3 bytes into 4 characters: 100 payload bytes become 136, plus
// the envelope around them.
std::size_t document_size(std::size_t payload_bytes, std::size_t envelope_overhead) {
  return envelope_overhead + (payload_bytes + 2) / 3 * 4;
}

}  // namespace

// Stops at the first file that does not fit, without trying later ones. The "game" entry is there
// from the start, even if the limit is too small for it.
manifest::Payload largest_payload(const SigningKey& key, std::size_t max_document_bytes, PayloadShape shape) {
  manifest::Payload payload;
  payload.channel = "live";
  payload.platform = "linux-x86_64";
  payload.version = "1.0.0";
  payload.seq = 1;
  payload.created_at = "2026-01-01T00:00:00Z";
  payload.launch.exec = "game";
  payload.files.push_back(manifest::FileEntry{"game", 0, util::sha256(std::string_view()), true, {}});
  // Signing an empty payload measures the envelope alone; the signature is 64 bytes for any
  // payload, so this stays constant.
  const std::size_t overhead = sign_manifest(key, "").size();
  // Each file adds its own JSON object and a comma; grow until the next one no longer fits.
  std::size_t payload_bytes = payload_json(payload).size();
  for (std::size_t index = 0;; ++index) {
    manifest::FileEntry file = numbered_file(index, shape);
    const std::size_t entry_bytes = file_to_json(file).dump().size() + 1;
    if (document_size(payload_bytes + entry_bytes, overhead) > max_document_bytes) break;
    payload_bytes += entry_bytes;
    payload.files.push_back(std::move(file));
  }
  return payload;
}

}  // namespace quarnelith::testing
