// Minisign public keys and signatures, verified with libsodium's Ed25519.
//
// A public key document is two lines: "untrusted comment: ...", then base64 of "Ed", the 8-byte
// key id and the 32-byte public key. A signature document is four lines: an untrusted comment;
// base64 of the algorithm ("Ed": the message itself is signed, "ED": its BLAKE2b-512 digest is),
// the key id and the 64-byte signature; "trusted comment: " and the trusted comment; base64 of the
// global signature, made with the same key over the signature bytes followed by the trusted
// comment. Only the trusted comment is covered by a signature, so only it may carry meaning.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "quarnelith/error.hpp"

namespace quarnelith::updater::minisign {

using KeyId = std::array<std::uint8_t, 8>;

struct PublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

enum class Algorithm : std::uint8_t { plain, prehashed };

struct Signature {
  Algorithm algorithm = Algorithm::prehashed;
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // without its "trusted comment: " prefix
  std::array<std::uint8_t, 64> global_signature{};
};

// Failures are one-line texts that say what is wrong, never an echo of the whole input.
template <class T>
using Parsed = Expected<T, std::string>;

// The key id as minisign shows it: the little-endian 64-bit number in 16 uppercase hex digits.
std::string key_id_text(const KeyId& key_id);

// The two-line document (a final line break is optional).
Parsed<PublicKey> parse_public_key(std::string_view document);
// The two-line document stored as standard base64, the form of the built-in setting.
Parsed<PublicKey> parse_public_key_base64(std::string_view encoded);
// The four-line document (a final line break is optional).
Parsed<Signature> parse_signature(std::string_view document);

// Checks, in this order, the key id, the signature over the message (or its digest) and the
// global signature over the trusted comment. Success carries nothing: the caller reads the
// trusted comment only from a signature that passed.
Parsed<void> verify(const PublicKey& key, const Signature& signature, std::string_view message);

// The value of the trusted comment's "version:" field. The comment is a list of fields
// separated by tabs or blanks, each "name:value"; nothing when no field or more than one field is
// named version.
std::optional<std::string> signed_version(std::string_view trusted_comment);

}  // namespace quarnelith::updater::minisign
