// The launcher update's readers of outside input (the feed, the signature and public key
// documents, the trusted comment's fields) must never crash, whatever they are given.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarnelith/updater/minisign.hpp"
#include "quarnelith/updater/updater.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace updater = quarnelith::updater;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const quarnelith::config::UrlPolicy policy{{"quarnelith.example"}, false};
  (void)updater::parse_feed(input, "linux-x86_64", policy);
  (void)updater::minisign::parse_public_key(input);
  (void)updater::minisign::parse_public_key_base64(input);
  (void)updater::minisign::signed_version(input);
  if (auto signature = updater::minisign::parse_signature(input)) {
    // The signature's own key id, so the checks past the id run too.
    updater::minisign::PublicKey key;
    key.key_id = signature->key_id;
    (void)updater::minisign::verify(key, *signature, input);
    (void)updater::minisign::signed_version(signature->trusted_comment);
  }
  return 0;
}
