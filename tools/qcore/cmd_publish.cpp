// qcore publish: turns a game directory into a content tree (signed manifest, compressed chunks)
// and prints the channel configuration document that offers it.
#include <cctype>
#include <charconv>
#include <chrono>
#include <iostream>

#include <fmt/format.h>

#include "qcore.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/testing/publisher.hpp"

namespace qcore {
namespace {

using quarnelith::Error;
namespace testing = quarnelith::testing;

constexpr std::string_view kSynopsis =
    "--secret-key B64|--secret-key-file FILE --channel C --version V --seq N --exec PATH [--arg A]... [--env K=V]... "
    "[--chunk-size BYTES] [--level L] [--threads N] [--created-at TIME] [--notes TEXT] "
    "--files-base-url URL [--login-url URL] [--poll-interval SECS] SRC_DIR OUT_DIR";

// from_chars takes no sign or leading space for an unsigned type, and it stops at the first
// character it can't use. The end check is what turns "12x" into an error instead of 12. A value
// past 64 bits comes back through ec.
std::expected<std::uint64_t, Error> parse_number(std::string_view name, std::string_view text) {
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected(usage_error(fmt::format("--{} takes a non-negative integer", name)));
  }
  return value;
}

// The fallback stands in only for an absent option. One that is present but malformed is an error,
// so a typo never turns into the default unnoticed.
std::expected<std::uint64_t, Error> number_option(ArgReader& args, std::string_view name, std::uint64_t fallback) {
  auto text = args.option(name);
  if (!text) return fallback;
  return parse_number(name, *text);
}

// Everything but the key, the base URL and the two directories.
std::expected<testing::ReleaseSpec, Error> read_spec(ArgReader& args) {
  testing::ReleaseSpec spec;
  // Pairs each required option with the field it fills. The first one missing, in this order, is
  // the error reported.
  for (const auto& [name, field] : {std::pair{"channel", &spec.channel}, std::pair{"version", &spec.version},
                                    std::pair{"exec", &spec.launch.exec}}) {
    auto value = args.required(name);
    if (!value) return std::unexpected(value.error());
    *field = std::move(*value);
  }
  auto seq = args.required("seq");
  if (!seq) return std::unexpected(seq.error());
  auto seq_value = parse_number("seq", *seq);
  if (!seq_value) return std::unexpected(seq_value.error());
  spec.seq = *seq_value;
  spec.launch.args = args.options("arg");
  for (const auto& pair : args.options("env")) {
    // Splits at the first '=', so the value may hold more of them: A=b=c sets A to "b=c". A
    // repeated key keeps its last value.
    const auto equals = pair.find('=');
    if (equals == std::string::npos) return std::unexpected(usage_error("--env takes KEY=VALUE"));
    spec.launch.env[pair.substr(0, equals)] = pair.substr(equals + 1);
  }
  auto chunk_size = number_option(args, "chunk-size", testing::kDefaultChunkSize);
  auto level = number_option(args, "level", 3);
  auto threads = number_option(args, "threads", 0);
  if (!chunk_size) return std::unexpected(chunk_size.error());
  if (!level) return std::unexpected(level.error());
  if (!threads) return std::unexpected(threads.error());
  spec.chunk_size = *chunk_size;
  // The cap comes before the cast, because a large 64-bit number would not survive narrowing to
  // int. --level 40 becomes 22 without an error.
  spec.compression_level = static_cast<int>(std::min<std::uint64_t>(*level, 22));
  spec.threads = static_cast<std::size_t>(std::min<std::uint64_t>(*threads, 256));
  if (auto created = args.option("created-at")) spec.created_at = *created;
  return spec;
}

// The signing key from --secret-key, or from the file --secret-key-file names (which keeps it
// out of the process list).
std::expected<std::string, Error> secret_key(ArgReader& args) {
  // The file wins over --secret-key. If both are given, --secret-key is never claimed and finish()
  // in publish rejects the command.
  if (auto file = args.option("secret-key-file")) {
    // Two layers to unwrap: the outer one is a failed read, the inner one is empty when there is
    // no file, which is reported here as ENOENT.
    auto text = quarnelith::fsutil::read_file_limited(*file, 4096);
    if (!text) return std::unexpected(text.error());
    if (!*text) return std::unexpected(quarnelith::error::from_io(ENOENT, std::string_view(*file)));
    // Drops trailing whitespace, such as the newline an editor adds, before the text is decoded as
    // base64. Whitespace elsewhere in the key stays.
    std::string key = std::move(**text);
    while (!key.empty() && std::isspace(static_cast<unsigned char>(key.back()))) key.pop_back();
    return key;
  }
  return args.required("secret-key");
}

// Named options must be read before the directories. ArgReader can't tell an option's value from a
// positional until that option is claimed: with "--channel beta src out", an early positional()
// would return "beta" as the source directory.
int publish(ArgReader& args) {
  auto secret = secret_key(args);
  if (!secret) return print_error(secret.error());
  auto base_url = args.required("files-base-url");
  if (!base_url) return print_error(base_url.error());
  auto spec = read_spec(args);
  if (!spec) return print_error(spec.error());
  // Options left out keep the values ConfigOptions starts with.
  testing::ConfigOptions config;
  if (auto notes = args.option("notes")) config.notes = *notes;
  if (auto login = args.option("login-url")) config.login_url = *login;
  if (auto poll = args.option("poll-interval")) {
    auto secs = parse_number("poll-interval", *poll);
    if (!secs) return print_error(secs.error());
    config.poll_interval_secs = *secs;
  }
  auto source = args.positional();
  auto out = args.positional();
  if (!source || !out) return print_error(usage_error(fmt::format("publish {}", kSynopsis)));
  // Runs once everything has been asked for and before publishing starts, so a misspelt option
  // stops the command before publish_directory is called.
  if (auto done = args.finish(); !done) return print_error(done.error());
  auto key = testing::signing_key_from_base64(*secret);
  if (!key) return print_error(key.error());

  // A steady clock, so a change to the system time during a long run can't distort the duration.
  const auto started = std::chrono::steady_clock::now();
  auto published = testing::publish_directory(*key, *source, *out, *spec);
  if (!published) return print_error(published.error());
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto& stats = published->stats;
  // The summary goes to stderr, which leaves stdout with only the configuration document. The rate
  // is installed size over time, not compressed bytes: 500,000,000 bytes in 2 s shows as 250 MB/s.
  // A zero duration prints 0 instead of dividing by it.
  std::cerr << fmt::format(
      "published {} seq {} as manifest {}: {} files, {} bytes, {} chunks ({} new, {} already stored, {} compressed "
      "bytes written) in {:.2f} s ({:.0f} MB/s)\n",
      spec->version, spec->seq, quarnelith::util::hex_lower(published->manifest_sha256), stats.files,
      published->install_size, stats.distinct_chunks, stats.chunks_written, stats.chunks_present, stats.bytes_written,
      seconds, seconds > 0 ? static_cast<double>(published->install_size) / seconds / 1e6 : 0.0);
  return print_json(testing::config_document(*published, *base_url, config));
}

const Registration publish_command("publish", kSynopsis, publish);

}  // namespace
}  // namespace qcore
