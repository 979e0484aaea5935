// Minisign keys and signatures made the way the minisign tool makes them, for publishing launcher
// updates from tests and qcore. Secret keys are the tool's unencrypted ("-W") key files.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "quarnelith/error.hpp"

namespace quarnelith::testing::minisign {

struct SecretKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> secret{};  // libsodium's form: the seed, then the public key

  // The two-line public key document, and its standard base64 (the update key build setting).
  std::string public_key_document() const;
  std::string public_key_base64() const;
  // The unencrypted secret key file.
  std::string secret_key_document() const;
  std::string key_id_text() const;
};

SecretKey generate_key();
// An unencrypted secret key file, as `minisign -G -W` or generate_key writes it. Encrypted keys
// are refused.
Result<SecretKey> parse_secret_key(std::string_view document);

// The four-line signature document: prehashed ("ED", the tool's default) or plain ("Ed", the
// tool's -l), with the given trusted comment.
std::string sign(const SecretKey& key, std::string_view message, std::string_view trusted_comment,
                 bool prehashed = true);

// The trusted comment a launcher package is signed with: "timestamp:<s>\tfile:<name>\tversion:<v>".
std::string launcher_trusted_comment(std::string_view version, std::string_view file_name, std::int64_t timestamp);

}  // namespace quarnelith::testing::minisign
