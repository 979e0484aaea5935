// Test-only manifest signing: key pairs and envelopes made exactly as a publishing server makes
// them, plus the pieces to build deliberately broken ones.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "quarnelith/error.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/trust.hpp"

namespace quarnelith::testing {

struct SigningKey {
  std::array<std::uint8_t, 32> seed{};  // the RFC 8032 private key
  std::array<std::uint8_t, 32> public_key{};
  std::string key_id;

  std::string public_key_base64() const;
  std::string seed_base64() const;
  trust::KeyEntry entry() const;
  trust::TrustedKey trusted() const;
};

SigningKey generate_signing_key();
// The same key every time for a given seed (reproducible fixtures and fuzzing).
SigningKey signing_key_from_seed(std::span<const std::uint8_t, 32> seed);
// A key from its base64 private key: the 32-byte seed, or the 64-byte seed-and-public-key form.
Result<SigningKey> signing_key_from_base64(std::string_view secret);

// The 64-byte Ed25519 signature over the prefix "quarnelith-manifest-v1\n" and the payload.
std::array<std::uint8_t, 64> sign_payload(const SigningKey& key, std::string_view payload);

// The envelope document as the server writes it, from its texts (no checks).
std::string envelope_json(std::string_view key_id, std::string_view payload_base64, std::string_view signature_base64,
                          std::string_view format = "quarnelith-manifest", std::uint32_t version = 1);
// The payload signed with `key`, wrapped in an envelope.
std::string sign_manifest(const SigningKey& key, std::string_view payload);

// A payload in its object form, every member written but a false `executable` (tests edit
// the tree to break it).
nlohmann::ordered_json payload_to_json(const manifest::Payload& payload);
std::string payload_json(const manifest::Payload& payload);

// How the files of `largest_payload` look.
enum class PayloadShape {
  // One-chunk files with paths spread over directories like a real game's ("data/d3/f3141").
  game,
  // As many entries as fit: paths of a few bytes ("k/2s9"), and three files of four empty, so
  // that the per-file work outweighs the per-byte work.
  many_short,
};

// A valid payload of as many files as fit: the signed envelope stays within
// `max_document_bytes`.
manifest::Payload largest_payload(const SigningKey& key, std::size_t max_document_bytes,
                                  PayloadShape shape = PayloadShape::game);

}  // namespace quarnelith::testing
