// qcore launcher-keygen, sign-launcher, publish-launcher: the launcher update's key, the
// signature of a package and the feed that offers it.
#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include "qcore.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/json/write.hpp"
#include "quarnelith/semver.hpp"
#include "quarnelith/testing/minisign_signer.hpp"
#include "quarnelith/updater/updater.hpp"
#include "quarnelith/util.hpp"

namespace qcore {
namespace {

using quarnelith::Error;
namespace minisign = quarnelith::testing::minisign;
namespace updater = quarnelith::updater;
namespace fs = std::filesystem;

constexpr std::string_view kKeygenSynopsis = "--secret-key-file FILE [--public-key-file FILE]";
// Used by the registration and by the usage error for a missing PACKAGE, so that the two texts
// cannot drift apart; the publish synopsis below serves the same two places.
constexpr std::string_view kSignSynopsis =
    "--secret-key-file FILE --version V [--legacy] [--trusted-comment TEXT] [--out FILE] PACKAGE";
constexpr std::string_view kPublishSynopsis =
    "--secret-key-file FILE --version V --url URL [--notes TEXT] [--pub-date TIME] [--legacy] PACKAGE FEED_FILE";

// A new file that nobody else may read; an existing one is never replaced, so a key cannot be
// lost to a repeated command.
quarnelith::Status write_private_file(const fs::path& path, std::string_view bytes) {
  // O_EXCL makes the open fail with EEXIST when the path is taken, and the 0600 mode applies from
  // the moment of creation, so the key is never on disk with wider permissions, not even briefly.
  quarnelith::fsutil::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return std::unexpected(quarnelith::error::from_io(errno, path));
  // One write may take fewer bytes than asked. If 60 of 100 are written, remove_prefix leaves 40
  // for the next round, and the loop ends when the view is empty.
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd.get(), bytes.data(), bytes.size());
    if (written < 0) {
      // An interrupted call has written nothing, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return std::unexpected(quarnelith::error::from_io(errno, path));
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  // An error that shows only when the data reaches the disk is reported here, before the caller
  // tells the user that the key exists.
  if (::fsync(fd.get()) != 0) return std::unexpected(quarnelith::error::from_io(errno, path));
  return {};
}

// Turns the three ways a read can disappoint, which are an I/O error, a missing file and one over
// the limit, into a single error result, so callers get either the complete bytes or a reason.
std::expected<std::string, Error> read_whole(const fs::path& path, std::size_t limit) {
  auto text = quarnelith::fsutil::read_file_limited(path, limit);
  if (!text) return std::unexpected(text.error());
  // A missing file comes back as a success holding an empty optional, which has to be tested apart
  // from the error above; for these commands it is a failure.
  if (!*text) return std::unexpected(quarnelith::error::from_io(ENOENT, path));
  // A file of exactly the limit passes; one byte more is refused, so a cut-off package can never
  // be signed as though it were whole.
  if ((*text)->size() > limit) {
    return std::unexpected(usage_error(fmt::format("{} is larger than {} bytes", path.string(), limit)));
  }
  return std::move(**text);
}

std::expected<minisign::SecretKey, Error> secret_key(ArgReader& args) {
  auto file = args.required("secret-key-file");
  if (!file) return std::unexpected(file.error());
  auto text = read_whole(*file, 4096);
  if (!text) return std::unexpected(text.error());
  return minisign::parse_secret_key(*text);
}

// Returns the text as typed, not the parsed form, so the signature's comment and the feed carry
// the same spelling. The parse here is what lets sign_package parse the text again and dereference
// the result at once.
std::expected<std::string, Error> checked_version(ArgReader& args) {
  auto version = args.required("version");
  if (!version) return std::unexpected(version.error());
  if (auto parsed = quarnelith::semver::parse(*version); !parsed) {
    return std::unexpected(usage_error(fmt::format("--version {}: {}", *version, parsed.error())));
  }
  return *version;
}

// Keeps the signed bytes next to their signature, so a caller that needs the package does not read
// it again and risk getting different content.
struct Signed {
  std::string package;
  std::string signature;
};

// Signs the package and checks the result the way the launcher will, so that nothing is
// published that the launcher would refuse.
std::expected<Signed, Error> sign_package(const minisign::SecretKey& key, const std::string& version,
                                          const fs::path& package_path, std::optional<std::string> comment,
                                          bool legacy) {
  auto package = read_whole(package_path, updater::kMaxPackageSize);
  if (!package) return std::unexpected(package.error());
  // Without a given comment one is made from the version, the file name without its directories,
  // and the time in whole seconds: 1750000000123 ms becomes 1750000000.
  const std::string trusted = comment ? *comment
                                      : minisign::launcher_trusted_comment(version, package_path.filename().string(),
                                                                           quarnelith::util::now_ms() / 1000);
  // A minisign signature is a text of lines in which the trusted comment fills one, so a line
  // break inside it would shift what follows. The test also covers the default comment, because a
  // Linux file name may contain a newline.
  if (trusted.find('\n') != std::string::npos || trusted.find('\r') != std::string::npos) {
    return std::unexpected(usage_error("the trusted comment must be one line"));
  }
  std::string signature = minisign::sign(key, *package, trusted, !legacy);
  // The public half is written out as a document and read back with the updater's own parser, so
  // the check below covers that format as well as the signature.
  auto public_key = updater::minisign::parse_public_key(key.public_key_document());
  updater::Release release;
  // Relies on the version having passed checked_version; a text that does not parse must not get
  // this far.
  release.version = *quarnelith::semver::parse(version);
  release.signature = signature;
  if (auto verified = updater::verify_package(*public_key, release, *package); !verified) {
    return std::unexpected(usage_error(verified.error().text));
  }
  return Signed{std::move(*package), std::move(signature)};
}

// The secret key is written first. If its file already exists the command stops there, and a
// public key file from an earlier run stays as it was, still matching the old secret.
int keygen(ArgReader& args) {
  auto secret_file = args.required("secret-key-file");
  if (!secret_file) return print_error(secret_file.error());
  auto public_file = args.option("public-key-file");
  if (auto done = args.finish(); !done) return print_error(done.error());
  const minisign::SecretKey key = minisign::generate_key();
  if (auto written = write_private_file(*secret_file, key.secret_key_document()); !written) {
    return print_error(written.error());
  }
  if (public_file) {
    if (auto written = quarnelith::fsutil::write_atomic(*public_file, key.public_key_document()); !written) {
      return print_error(written.error());
    }
  }
  // The output holds the key id and two forms of the public key. The secret is left out, so the
  // file is its one copy.
  return print_json({{"key_id", key.key_id_text()},
                     {"public_key", key.public_key_document()},
                     {"update_key", key.public_key_base64()}});
}

int sign_launcher(ArgReader& args) {
  auto key = secret_key(args);
  if (!key) return print_error(key.error());
  auto version = checked_version(args);
  if (!version) return print_error(version.error());
  const bool legacy = args.flag("legacy");
  auto comment = args.option("trusted-comment");
  auto out = args.option("out");
  auto package = args.positional();
  if (!package) return print_error(usage_error(fmt::format("sign-launcher {}", kSignSynopsis)));
  if (auto done = args.finish(); !done) return print_error(done.error());
  auto signed_package = sign_package(*key, *version, *package, comment, legacy);
  if (!signed_package) return print_error(signed_package.error());
  // The file is an extra: the same signature is printed below with or without --out.
  if (out) {
    if (auto written = quarnelith::fsutil::write_atomic(*out, signed_package->signature); !written) {
      return print_error(written.error());
    }
  }
  return print_json({{"key_id", key->key_id_text()}, {"version", *version}, {"signature", signed_package->signature}});
}

int publish_launcher(ArgReader& args) {
  auto key = secret_key(args);
  if (!key) return print_error(key.error());
  auto version = checked_version(args);
  if (!version) return print_error(version.error());
  auto address = args.required("url");
  if (!address) return print_error(address.error());
  auto notes = args.option("notes");
  auto pub_date = args.option("pub-date");
  const bool legacy = args.flag("legacy");
  // The order of these two calls decides the roles: the first positional is the package and the
  // second the feed to write.
  auto package = args.positional();
  auto feed_file = args.positional();
  if (!package || !feed_file) return print_error(usage_error(fmt::format("publish-launcher {}", kPublishSynopsis)));
  if (auto done = args.finish(); !done) return print_error(done.error());
  // Checked before the signing, so a bad time costs no work. The feed gets the text as typed and
  // the parsed value is dropped.
  if (pub_date && !quarnelith::util::rfc3339_to_ms(*pub_date)) {
    return print_error(usage_error("--pub-date takes an RFC 3339 time"));
  }
  // There is no --trusted-comment here, so nullopt selects the default comment.
  auto signed_package = sign_package(*key, *version, *package, std::nullopt, legacy);
  if (!signed_package) return print_error(signed_package.error());

  nlohmann::ordered_json feed;
  feed["version"] = *version;
  // Notes and date are written as null when not given, so the feed has the same keys every time.
  feed["notes"] = notes ? nlohmann::ordered_json(*notes) : nlohmann::ordered_json(nullptr);
  feed["pub_date"] = pub_date ? nlohmann::ordered_json(*pub_date) : nlohmann::ordered_json(nullptr);
  // The address is only recorded. Nothing here uploads the package, so it has to be put at that
  // address separately.
  feed["platforms"]["linux-x86_64"] = {{"url", *address}, {"signature", signed_package->signature}};
  auto text = quarnelith::json::dump_pretty(feed);
  if (!text) return print_error(quarnelith::error::internal_from(text.error()));
  // Comes after signing, verification and serialising, so a failure in any of those leaves an
  // existing feed untouched.
  if (auto written = quarnelith::fsutil::write_atomic(*feed_file, *text); !written) return print_error(written.error());
  return print_json(feed);
}

const Registration keygen_command("launcher-keygen", kKeygenSynopsis, keygen);
const Registration sign_command("sign-launcher", kSignSynopsis, sign_launcher);
const Registration publish_command("publish-launcher", kPublishSynopsis, publish_launcher);

}  // namespace
}  // namespace qcore
