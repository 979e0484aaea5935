// Manifest verification on arbitrary input. The first byte picks what the rest is: a whole
// document (its own digest expected, so the envelope steps run), or a payload that is signed
// with the fuzzer's key first, so the payload rules run too.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "quarnelith/manifest.hpp"
#include "quarnelith/trust.hpp"
#include "quarnelith/util.hpp"

namespace {

using namespace quarnelith;

struct Signer {
  std::array<std::uint8_t, 32> public_key{};
  std::array<std::uint8_t, 64> secret_key{};
  std::vector<trust::TrustedKey> keys;

  Signer() {
    if (sodium_init() < 0) std::abort();
    std::array<std::uint8_t, 32> seed{};
    seed.fill(0x5a);
    crypto_sign_seed_keypair(public_key.data(), secret_key.data(), seed.data());
    keys.push_back(trust::TrustedKey{trust::key_id_for(public_key), public_key});
  }

  std::string envelope(std::string_view payload) const {
    std::string message(manifest::kSignedPrefix);
    message.append(payload);
    std::array<std::uint8_t, 64> signature{};
    crypto_sign_detached(signature.data(), nullptr, reinterpret_cast<const unsigned char*>(message.data()),
                         message.size(), secret_key.data());
    return R"({"format":"quarnelith-manifest","version":1,"key_id":")" + keys[0].key_id + R"(","payload":")" +
           trust::encode_base64(std::span(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size())) +
           R"(","signature":")" + trust::encode_base64(signature) + "\"}";
  }
};

void check(const Result<manifest::VerifiedManifest>& result, std::string_view document) {
  if (result) {
    // Whatever passed must hold the document's own bytes and digest.
    if (result->raw != document || result->sha256 != util::sha256(document)) std::abort();
    return;
  }
  if (result.error().kind != ErrorKind::Integrity) std::abort();
  if (result.error().retryable != (result.error().code == "manifest_hash_mismatch")) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const Signer signer;
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (data[0] & 1) {
    const std::string document = signer.envelope(rest);
    check(manifest::verify_manifest(document, util::sha256(document), signer.keys), document);
  } else {
    check(manifest::verify_manifest(rest, util::sha256(rest), signer.keys), rest);
  }
  return 0;
}
