// qcore keygen, sign-manifest and verify-manifest: make signing keys, sign payloads the way the
// publishing server does, and run the launcher's own verification on a manifest file.
#include <iostream>

#include "engine_options.hpp"
#include "qcore.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/testing/signer.hpp"
#include "quarnelith/trust.hpp"
#include "quarnelith/util.hpp"

namespace qcore {
namespace {

using quarnelith::Error;
namespace fsutil = quarnelith::fsutil;
namespace manifest = quarnelith::manifest;
namespace trust = quarnelith::trust;
namespace util = quarnelith::util;

// Gives the bytes or an error, with a missing file reported as ENOENT. It makes no size check of
// its own, so a caller with a limit must judge the length afterwards.
std::expected<std::string, Error> read_input(const std::string& path, std::size_t limit) {
  auto bytes = fsutil::read_file_limited(path, limit);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes) return std::unexpected(quarnelith::error::from_io(ENOENT, std::string_view(path)));
  return std::move(**bytes);
}

// Prints the secret half along with the public one and writes no file; keeping the output is up to
// the caller.
int keygen(ArgReader& args) {
  if (auto done = args.finish(); !done) return print_error(done.error());
  const auto key = quarnelith::testing::generate_signing_key();
  nlohmann::ordered_json out;
  out["key_id"] = key.key_id;
  out["public_key"] = key.public_key_base64();
  out["secret_key"] = key.seed_base64();
  return print_json(out);
}

int sign_manifest(ArgReader& args) {
  auto secret = args.required("secret-key");
  if (!secret) return print_error(secret.error());
  auto path = args.positional();
  if (!path) return print_error(usage_error("sign-manifest --secret-key B64 PAYLOAD_FILE"));
  if (auto done = args.finish(); !done) return print_error(done.error());
  auto key = quarnelith::testing::signing_key_from_base64(*secret);
  if (!key) return print_error(key.error());
  // SIZE_MAX amounts to no limit, as the payload is the user's own input.
  auto payload = read_input(*path, SIZE_MAX);
  if (!payload) return print_error(payload.error());
  // The signed document is printed as it is, ready to be redirected into a file. The newline that
  // endl adds lands in that file too, so a digest taken of the file includes it.
  std::cout << quarnelith::testing::sign_manifest(*key, *payload) << std::endl;
  return 0;
}

int verify_manifest(ArgReader& args) {
  auto keys = trusted_key_options(args);
  if (!keys) return print_error(keys.error());
  const auto digest_text = args.option("sha256");
  auto path = args.positional();
  if (!path) return print_error(usage_error("verify-manifest --key ID:B64 [--key ...] [--sha256 HEX] FILE"));
  if (auto done = args.finish(); !done) return print_error(done.error());
  // Stays empty without --sha256, and that emptiness selects the unpinned verification below. A
  // digest that was given but cannot be read is an error, so a typing slip never turns into an
  // unpinned run.
  std::optional<util::Sha256> expected;
  if (digest_text) {
    expected = util::parse_sha256_hex(*digest_text);
    if (!expected) return print_error(usage_error("--sha256 takes 64 lowercase hex characters"));
  }
  // One byte over the limit is enough for the verification to call the file too large.
  auto document = read_input(*path, manifest::kMaxDocumentBytes);
  if (!document) return print_error(document.error());
  // The unpinned branch moves the document away, so it must not be read after this statement. Both
  // branches check against the keys; only the first also compares a digest.
  auto verified = expected ? manifest::verify_manifest(*document, *expected, *keys)
                           : manifest::verify_manifest_unpinned(std::move(*document), *keys);
  if (!verified) return print_error(verified.error());
  nlohmann::ordered_json out;
  // Taken from the verified result and not from the option, so an unpinned run shows a digest too.
  out["sha256"] = trust::display_digest_hex(verified->sha256);
  out["channel"] = verified->payload.channel;
  out["platform"] = verified->payload.platform;
  out["version"] = verified->payload.version;
  out["seq"] = verified->payload.seq;
  out["files"] = verified->payload.files.size();
  return print_json(out);
}

// The launcher commands have a keygen function as well. The unnamed namespaces keep the two apart
// for the linker, and the registered names, keygen and launcher-keygen, keep them apart for the
// user.
const Registration keygen_command("keygen", "", keygen);
const Registration sign_command("sign-manifest", "--secret-key B64 PAYLOAD_FILE", sign_manifest);
const Registration verify_command("verify-manifest", "--key ID:B64 [--key ...] [--sha256 HEX] FILE", verify_manifest);

}  // namespace
}  // namespace qcore
