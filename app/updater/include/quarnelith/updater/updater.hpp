// The launcher's own update, below the state machine: the signed feed, the package download with
// its signature check, the install over the running executable and the restart into it.
//
// The feed is a JSON document at the content endpoint's base URL + "/v1/launcher/latest.json":
//
//   {"version": "0.2.0", "notes": "...", "pub_date": "2026-12-16T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "<minisign document>"}}}
//
// `version`, `platforms` and the platform's `url` and `signature` are required; `notes` and
// `pub_date` may be absent or null; other keys are ignored. The package is the launcher's
// executable itself. Its signature is a minisign signature, plain or prehashed, by the built-in
// key, and its trusted comment must carry the field "version:<the feed's version>" (fields are
// separated by tabs or blanks, e.g. "timestamp:1765000000\tfile:quarnelith-launcher\tversion:0.2.0"),
// so that a correctly signed older package cannot be offered under a newer version.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quarnelith/config.hpp"
#include "quarnelith/error.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/semver.hpp"
#include "quarnelith/updater/minisign.hpp"

namespace quarnelith::updater {

inline constexpr std::string_view kTarget = "quarnelith_launcher::updater";
inline constexpr std::string_view kFeedPath = "/v1/launcher/latest.json";
inline constexpr std::uint64_t kFeedBodyLimit = 64 * 1024;
// The executable with the page inside it is a few tens of MiB; the whole package is held in
// memory until it is installed.
inline constexpr std::uint64_t kMaxPackageSize = 256ull * 1024 * 1024;
inline constexpr std::chrono::seconds kRequestLimit{1800};

// What went wrong in the updater, as one text; the state machine turns it into the
// launcher_update_failed error.
struct Failure {
  std::string text;
  bool operator==(const Failure&) const = default;
};
template <class T>
using Outcome = Expected<T, Failure>;

// The update feed settings. The program takes the feed's address and key from its application
// context, the rest from its engine and built-in settings.
struct FeedSettings {
  std::string endpoint;    // the feed's address
  std::string public_key;  // standard base64 of the two-line public key document; empty: no updates
  std::string platform_key = "linux-x86_64";
  config::UrlPolicy policy;  // every package address passes it
  std::string user_agent;
  // Trusted besides the system store, as by the launcher's other clients; none: the store only.
  std::optional<std::filesystem::path> extra_ca_file;
  std::filesystem::path executable;  // what an install replaces; empty: this program
};

bool updates_enabled(const FeedSettings& settings);

// A release the feed offers.
struct Release {
  semver::Version version;
  std::string current_version;  // the running launcher's
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::string url;        // passed the URL policy
  std::string signature;  // the minisign signature document
};

// The feed's document, read strictly; the platform's package address checked by the policy.
Outcome<Release> parse_feed(std::string_view body, std::string_view platform_key, const config::UrlPolicy& policy);

// Package bytes whose signature, key id and signed version have been checked. Only verification
// makes one, so nothing unverified can reach the install.
class VerifiedPackage {
 public:
  const std::string& bytes() const { return bytes_; }
  const std::string& version() const { return version_; }

 private:
  friend Outcome<VerifiedPackage> verify_package(const minisign::PublicKey& key, const Release& release,
                                                 std::string bytes);
  VerifiedPackage(std::string bytes, std::string version) : bytes_(std::move(bytes)), version_(std::move(version)) {}
  std::string bytes_;
  std::string version_;
};

Outcome<VerifiedPackage> verify_package(const minisign::PublicKey& key, const Release& release, std::string bytes);

// True unless the offered version equals the running one exactly, build metadata included: a
// lower version is offered too, so that a bad release can be withdrawn by publishing the old one.
bool version_differs(const semver::Version& running, const Release& offered);
using VersionComparison = std::function<bool(const semver::Version& running, const Release& offered)>;

// launcher_update_failed, retryable, with the failure's text as detail.
Error update_failed_error(const Failure& failure);

// Called for every piece of the package received: its length and the size the server announced.
using ChunkHandler = std::function<void(std::uint64_t length, std::optional<std::uint64_t> total)>;

class Updater {
 public:
  // Fails on a public key that cannot be read or a client that cannot be built.
  static Outcome<Updater> build(FeedSettings settings, semver::Version running, VersionComparison differs,
                                std::chrono::seconds request_limit = kRequestLimit);

  // The offered release, or nothing when the feed offers this very version.
  Outcome<std::optional<Release>> check(const runtime::CancelToken& cancel) const;
  // The package, received whole into memory and verified.
  Outcome<VerifiedPackage> download(const Release& release, const ChunkHandler& on_chunk,
                                    const runtime::CancelToken& cancel) const;

 private:
  Updater(FeedSettings settings, minisign::PublicKey key, http::Client client, semver::Version running,
          VersionComparison differs);
  FeedSettings settings_;
  minisign::PublicKey key_;
  http::Client client_;
  semver::Version running_;
  VersionComparison differs_;
};

// The running program's executable, links resolved.
Outcome<std::filesystem::path> current_executable();
// The settings' executable, or the running program's.
Outcome<std::filesystem::path> install_target(const FeedSettings& settings);

// Replaces the executable atomically: the package goes to a temporary file beside it, is flushed,
// made mode 0755 and renamed over it (the directory is flushed too). On any failure the temporary
// file is removed and the executable is as it was. Blocking.
Outcome<void> install_package(const std::filesystem::path& executable, const VerifiedPackage& package);

// Removes the temporary files that updates of the executable left beside it (links resolved) when
// their launcher was killed while writing (".<name>.<pid>.<random>.tmp"); a file whose writer
// still runs this program or the executable is left alone. Failures are ignored. Blocking.
void remove_leftover_temporaries(const std::filesystem::path& executable);

// This process's arguments, argv[0] first.
Outcome<std::vector<std::string>> current_arguments();
// Replaces this process with the program, the same arguments and environment. Returns only when
// the exec failed. Whoever calls it lets go of what the new process must take over first (the
// single-instance name).
Failure exec_program(const std::filesystem::path& executable, const std::vector<std::string>& arguments);
// exec_program with this process's own arguments: the shell's restart once it has let go of the
// single-instance name.
Failure restart_into(const std::filesystem::path& executable);

}  // namespace quarnelith::updater
