// qcore install-build: fetches, verifies and stages one build from a content server the way an
// install does, stopping before finalisation; a later run of the same build resumes.
#include <fmt/format.h>

#include "engine_options.hpp"
#include "qcore.hpp"
#include "quarnelith/build_config.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/install/build.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/runtime.hpp"
#include "quarnelith/state.hpp"
#include "quarnelith/trust.hpp"
#include "quarnelith/util.hpp"

namespace qcore {
namespace {

namespace q = quarnelith;

// An error from trusted_key_options passes through unchanged, because the emptiness test runs only
// on a good result. An empty list becomes a usage error, so the install cannot begin without a key
// to verify against.
q::Result<std::vector<q::trust::TrustedKey>> keys_from(ArgReader& args) {
  auto keys = trusted_key_options(args);
  if (keys && keys->empty()) return std::unexpected(usage_error("at least one --key ID:BASE64"));
  return keys;
}

// Reads plain decimal digits; a sign, a space or an empty text gives the usage error for the named
// option. For "64" the value goes from 0 to 6 and then to 6 * 10 + 4 = 64.
q::Result<std::uint64_t> number(const std::string& text, std::string_view name) {
  std::uint64_t value = 0;
  // Nineteen digits is the longest length that cannot overflow: 9999999999999999999 is below the
  // 64-bit maximum of 18446744073709551615, while some twenty-digit numbers are above it. Leading
  // zeros count towards the length.
  if (text.empty() || text.size() > 19) return std::unexpected(usage_error(fmt::format("--{} N", name)));
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(usage_error(fmt::format("--{} N", name)));
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

// Builds what the engine needs in order and returns the first error, so make_engine runs only when
// the state and both clients exist.
q::Result<std::shared_ptr<q::Engine>> engine_for(const std::string& root, const std::optional<std::string>& ca_file,
                                                 bool permissive, std::vector<q::trust::TrustedKey> keys) {
  const auto layout = q::DataLayout::under(root);
  if (auto made = q::fsutil::create_dir_all(layout.root); !made) return std::unexpected(made.error());
  auto store = q::state::load_state(layout);
  if (!store) return std::unexpected(store.error());
  q::http::ClientOptions options;
  if (ca_file) options.extra_ca_file = *ca_file;
  const std::string agent = q::http::user_agent(q::build_config::launcher_version, q::build_config::platform_key);
  // The general and the download client get the same user agent, strictness and extra CA file, so
  // a server that one accepts is not refused by the other because of these settings.
  auto general = q::http::build_client(agent, !permissive, options);
  if (!general) return std::unexpected(general.error());
  auto download = q::http::build_download_client(agent, !permissive, options);
  if (!download) return std::unexpected(download.error());
  // The state, keys and clients are moved in, which leaves the locals spent; any new use of them
  // belongs above this call.
  return q::engine::make_engine({
      .layout = layout,
      .state = std::move(*store),
      .trusted_keys = std::move(keys),
      .general_client = std::move(*general),
      .download_client = std::move(*download),
      .runtime = std::make_shared<q::runtime::Runtime>(),
  });
}

int install_build(ArgReader& args) {
  auto root = args.required("root");
  if (!root) return print_error(root.error());
  auto base_url = args.required("base-url");
  if (!base_url) return print_error(base_url.error());
  auto sha_text = args.required("manifest-sha256");
  if (!sha_text) return print_error(sha_text.error());
  auto size_text = args.required("manifest-size");
  if (!size_text) return print_error(size_text.error());
  // The keys are read here but their error waits until after finish, so a complaint about the
  // command line as a whole is reported before one about the keys.
  auto keys = keys_from(args);
  const std::string channel = args.option("channel").value_or("live");
  const auto concurrency_text = args.option("concurrency");
  const auto ca_file = args.option("ca");
  const bool permissive = args.flag("permissive");
  if (auto done = args.finish(); !done) return print_error(done.error());
  if (!keys) return print_error(keys.error());
  const auto sha256 = q::util::parse_sha256_hex(*sha_text);
  if (!sha256) return print_error(usage_error("--manifest-sha256 HEX (64 lowercase hex digits)"));
  auto size = number(*size_text, "manifest-size");
  if (!size) return print_error(size.error());
  // The default goes through the same parser as a typed value, so there is one path to the number.
  auto concurrency = number(concurrency_text.value_or("64"), "concurrency");
  if (!concurrency) return print_error(concurrency.error());

  // Done before the engine and its downloads start, since parallel downloads can hold many
  // descriptors open at once.
  q::install::raise_fd_limit();
  auto made = engine_for(*root, ca_file, permissive, std::move(*keys));
  if (!made) return print_error(made.error());
  const q::Engine& engine = **made;
  // Stands in for a fetched channel configuration. The three fields set here come from the command
  // line and the others keep their defaults.
  q::config::ChannelConfig config;
  config.channel = channel;
  config.files_base_url = *base_url;
  config.download_concurrency = *concurrency;
  // Nothing in this command cancels the token; it is here because the manifest fetch and the
  // install context both take one.
  const q::runtime::CancelToken cancel;
  auto document = q::engine::fetch_manifest(engine, config, *sha256, *size, cancel);
  if (!document) return print_error(document.error());
  // The digest and the signatures are checked before the payload is used. The version and seq in
  // it go on to form a directory name, so this step must stay ahead of build_dir_name.
  auto verified = q::manifest::verify_manifest(*document, *sha256, engine.trusted_keys);
  if (!verified) return print_error(verified.error());
  auto manifest = std::make_shared<const q::manifest::VerifiedManifest>(std::move(*verified));

  // Shared with the install context, so the counts gathered during the install can still be read
  // here for the printed result.
  auto progress = std::make_shared<q::InstallProgress>();
  const auto context = q::engine::make_install_context(engine, config, progress, cancel);
  // The lookup is given the directory name of the build about to be installed, made from its
  // version and seq.
  const auto sources = q::engine::find_reusable_build(
      engine, q::install::build_dir_name(manifest->payload.version, manifest->payload.seq));
  // The result is the staging path. The command prints it and ends without a finalising call,
  // which is why the output names a staging directory and not an installed build.
  auto staged = q::install::install_build(sources, context, manifest, channel);
  if (!staged) return print_error(staged.error());
  nlohmann::ordered_json out;
  out["staging"] = q::error::path_text(*staged);
  out["progress"] = progress_json(*progress);
  return print_json(out);
}

const Registration install_build_command(
    "install-build",
    "--root DIR --base-url URL --manifest-sha256 HEX --manifest-size N --key ID:B64 [--key ...] [--channel C] "
    "[--concurrency N] [--ca FILE] [--permissive]",
    install_build);

}  // namespace
}  // namespace qcore
