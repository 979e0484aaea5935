// The checks a manifest document must pass before anything uses it, in their fixed order.
#include <algorithm>
#include <array>
#include <bit>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "quarnelith/manifest.hpp"
#include "quarnelith/semver.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::manifest {
namespace {

constexpr std::array<std::string_view, 30> kReservedWindowsNames = {
    "con",  "prn",  "aux",  "nul",  "com0",      "com1",      "com2",      "com3",      "com4",      "com5",
    "com6", "com7", "com8", "com9", "com\u00b9", "com\u00b2", "com\u00b3", "lpt0",      "lpt1",      "lpt2",
    "lpt3", "lpt4", "lpt5", "lpt6", "lpt7",      "lpt8",      "lpt9",      "lpt\u00b9", "lpt\u00b2", "lpt\u00b3",
};

constexpr std::array<std::string_view, 7> kReservedEnvNames = {
    "QUARNELITH_CHANNEL",       "QUARNELITH_DATA_DIR",      "QUARNELITH_ACCOUNT_ID",       "QUARNELITH_INSTANCE_ID",
    "QUARNELITH_SESSION_TOKEN", "QUARNELITH_BUILD_VERSION", "QUARNELITH_LAUNCHER_VERSION",
};
constexpr std::string_view kReservedEnvPrefix = "QUARNELITH_LAUNCHER_";
constexpr std::string_view kLauncherDir = ".quarnelith";

// SHA-256 of empty input.
constexpr util::Sha256 kEmptySha256 = {0xe3, 0xb0, 0xc4, 0x42, 0x98, 0xfc, 0x1c, 0x14, 0x9a, 0xfb, 0xf4,
                                       0xc8, 0x99, 0x6f, 0xb9, 0x24, 0x27, 0xae, 0x41, 0xe4, 0x64, 0x9b,
                                       0x93, 0x4c, 0xa4, 0x95, 0x99, 0x1b, 0x78, 0x52, 0xb8, 0x55};

using Failure = std::unexpected<Error>;

bool is_ascii(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Full Unicode lowercase. For ASCII text that is the ASCII mapping (no context rule touches
// ASCII), which spares most paths a round trip through UTF-16.
std::string lower_full(std::string_view text) {
  return is_ascii(text) ? text::ascii_lowered(text) : text::to_lower_full(text);
}

bool is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }
using text::is_digit;

bool valid_channel(std::string_view channel) {
  if (channel.empty() || channel.size() > 32 || !is_lower_alnum(channel.front())) return false;
  return std::all_of(channel.begin(), channel.end(), [](char c) { return is_lower_alnum(c) || c == '-'; });
}

// Characters no component may hold. The text is valid UTF-8 (the JSON reader guarantees it),
// so U+0080..U+009F are exactly the pairs C2 80..C2 9F.
bool has_forbidden_character(std::string_view component) {
  for (std::size_t i = 0; i < component.size(); ++i) {
    const auto byte = static_cast<unsigned char>(component[i]);
    if (byte < 0x20 || byte == 0x7f) return true;
    switch (byte) {
      case '"':
      case '\\':
      case '*':
      case ':':
      case '<':
      case '>':
      case '?':
      case '|': return true;
      case 0xc2:
        if (i + 1 < component.size() && static_cast<unsigned char>(component[i + 1]) <= 0x9f) return true;
        break;
      default: break;
    }
  }
  return false;
}

bool is_reserved_windows_name(std::string_view component) {
  std::string_view stem = component.substr(0, std::min(component.find('.'), component.size()));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  const bool ascii = is_ascii(stem);
  // Each name is three or four ASCII letters and digits, or three with a superscript digit: an
  // ASCII stem of another length matches none.
  if (ascii && stem.size() != 3 && stem.size() != 4) return false;
  const std::string lowered = ascii ? std::string() : text::to_lower_full(stem);
  return std::any_of(kReservedWindowsNames.begin(), kReservedWindowsNames.end(), [&](std::string_view name) {
    return text::equal_ignoring_ascii_case(stem, name) || (!ascii && lowered == name);
  });
}

std::optional<std::string_view> component_fault(std::string_view component, bool first) {
  if (component.empty()) return "empty component";
  if (component == "." || component == "..") return "dot component";
  if (has_forbidden_character(component)) return "forbidden character";
  if (component.back() == '.' || component.back() == ' ') return "component ends with a dot or space";
  if (is_reserved_windows_name(component)) return "reserved Windows name";
  if (first && text::equal_ignoring_ascii_case(component, kLauncherDir)) return "reserved launcher directory";
  return std::nullopt;
}

std::optional<std::string_view> path_fault(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes) return "length must be 1..=180 bytes";
  if (path.front() == '/') return "must be relative";
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = std::min(path.find('/', start), path.size());
    if (auto fault = component_fault(path.substr(start, slash - start), start == 0)) return fault;
    if (slash == path.size()) return std::nullopt;
    start = slash + 1;
  }
}

std::optional<std::string_view> chunks_fault(const FileEntry& file) {
  if (file.chunks.empty()) {
    if (file.size != 0) return "non-empty file without chunks";
    if (file.sha256 != kEmptySha256) return "empty file with wrong hash";
    return std::nullopt;
  }
  std::uint64_t total = 0;
  for (const ChunkRef& chunk : file.chunks) {
    if (chunk.offset != total) return "chunks are not contiguous";
    if (chunk.size < 1 || chunk.size > kMaxChunkSize) return "chunk size out of range";
    if (chunk.csize < 1 || chunk.csize > chunk.size + kMaxChunkOverhead) return "chunk csize out of range";
    if (total > UINT64_MAX - chunk.size) return "size overflow";
    total += chunk.size;
  }
  if (total != file.size) return "chunk sizes do not sum to the file size";
  return std::nullopt;
}

// The lowered paths of a manifest, in one open-addressing table sized for all of them up front:
// no allocation per path, and a path that is its own lowercase form (most are) is not copied.
class LoweredPaths {
 public:
  explicit LoweredPaths(std::size_t count)
      : slots_(std::bit_ceil(std::max<std::size_t>(2 * count, 16)), kEmpty), mask_(slots_.size() - 1) {
    paths_.reserve(count);
  }

  // The full lowercase form of `path`, viewing `path` itself when that is already it.
  std::string_view lower(std::string_view path) {
    const bool unchanged = std::all_of(path.begin(), path.end(), [](char c) {
      return static_cast<unsigned char>(c) < 0x80 && !(c >= 'A' && c <= 'Z');
    });
    if (unchanged) return path;
    owned_.push_back(lower_full(path));
    return owned_.back();
  }

  // Adds a lowered path (which must outlive the table); false when it is there already.
  bool insert(std::string_view lowered) {
    for (std::size_t slot = hash(lowered);; slot = (slot + 1) & mask_) {
      if (slots_[slot] == kEmpty) {
        slots_[slot] = static_cast<std::uint32_t>(paths_.size());
        paths_.push_back(lowered);
        return true;
      }
      if (paths_[slots_[slot]] == lowered) return false;
    }
  }

  bool contains(std::string_view lowered) const {
    for (std::size_t slot = hash(lowered);; slot = (slot + 1) & mask_) {
      if (slots_[slot] == kEmpty) return false;
      if (paths_[slots_[slot]] == lowered) return true;
    }
  }

  // In the order they were added.
  const std::vector<std::string_view>& paths() const { return paths_; }

 private:
  static constexpr std::uint32_t kEmpty = UINT32_MAX;
  std::size_t hash(std::string_view text) const { return std::hash<std::string_view>{}(text)&mask_; }

  std::vector<std::string_view> paths_;
  std::deque<std::string> owned_;  // never moves its strings
  std::vector<std::uint32_t> slots_;
  std::size_t mask_;
};

// Each file in turn: its path, its lowercase form against the earlier ones' (a duplicate), its
// chunks; once every file has passed, the names that are both a file and a directory.
Status check_files(const std::vector<FileEntry>& files) {
  LoweredPaths seen(files.size());
  for (const FileEntry& file : files) {
    if (auto fault = path_fault(file.path)) return Failure(path_error(file.path, *fault));
    if (!seen.insert(seen.lower(file.path))) {
      return Failure(error::integrity("manifest_invalid", fmt::format("duplicate path {}", text::quoted(file.path))));
    }
    if (auto fault = chunks_fault(file)) return Failure(file_error(file.path, *fault));
  }
  for (const std::string_view path : seen.paths()) {
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1)) {
      const std::string_view prefix = path.substr(0, slash);
      if (seen.contains(prefix)) {
        return Failure(error::integrity("manifest_invalid",
                                        fmt::format("{} is both a file and a directory", text::quoted(prefix))));
      }
    }
  }
  return {};
}

bool valid_env_key(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  auto upper_or_underscore = [](char c) { return (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!upper_or_underscore(key.front())) return false;
  return std::all_of(key.begin(), key.end(), [&](char c) { return upper_or_underscore(c) || is_digit(c); });
}

bool is_reserved_env_key(std::string_view key) {
  return key.starts_with(kReservedEnvPrefix) ||
         std::find(kReservedEnvNames.begin(), kReservedEnvNames.end(), key) != kReservedEnvNames.end();
}

bool fits_launch_text(std::string_view value) {
  // Byte length bounds the scalar count from above, so most texts skip the count.
  return value.find('\0') == std::string_view::npos &&
         (value.size() <= kMaxLaunchText || text::scalar_count(value) <= kMaxLaunchText);
}

// A document from this size on has its hash taken, and its signature checked, each on a thread
// of its own beside the reading that follows; below it, a thread costs more than it saves.
constexpr std::size_t kSideBySideFrom = std::size_t{1} << 20;

// Work that runs beside the caller's own until joined: on a thread of its own when asked for and
// one can be started, else at once on the caller's. What it throws, join() throws again.
class ConcurrentWork {
 public:
  ConcurrentWork(bool own_thread, std::function<void()> work) : work_(std::move(work)) {
    if (own_thread) {
      try {
        thread_ = std::thread([this] { run(); });
        return;
      } catch (const std::system_error&) {
        // No thread to be had: the work runs here instead.
      }
    }
    run();
  }
  ConcurrentWork(const ConcurrentWork&) = delete;
  ConcurrentWork& operator=(const ConcurrentWork&) = delete;
  ~ConcurrentWork() {
    if (thread_.joinable()) thread_.join();
  }

  void join() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run() {
    try {
      work_();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  std::function<void()> work_;
  std::exception_ptr failure_;
  std::thread thread_;
};

// Decodes the payload's text after what `out` holds. A large text is decoded in two halves at
// once, the second beside; when either fails, the text is decoded again front to back, so the
// fault described is the one a single pass finds.
std::expected<void, std::string> append_payload_bytes(std::string_view text, std::string& out) {
  if (text.size() < kSideBySideFrom || text.size() % 4 != 0) return trust::decode_base64_strict_append(text, out);
  const std::size_t split = text.size() / 8 * 4;  // the first half's characters, in whole groups
  const std::size_t head_bytes = split / 4 * 3;
  const std::size_t start = out.size();
  bool decoded = false;
  out.resize_and_overwrite(start + text.size() / 4 * 3, [&](char* data, std::size_t size) {
    std::expected<std::size_t, std::string> tail;
    ConcurrentWork second(true, [&] {
      const std::span tail_bytes(data + start + head_bytes, size - start - head_bytes);
      tail = trust::decode_base64_strict_into(text.substr(split), tail_bytes);
    });
    const auto head = trust::decode_base64_strict_into(text.substr(0, split), std::span(data + start, head_bytes));
    second.join();
    // The first half has no padding of its own: a shorter result is a '=' inside the text.
    decoded = head && *head == head_bytes && tail;
    return decoded ? start + head_bytes + *tail : start;
  });
  if (!decoded) return trust::decode_base64_strict_append(text, out);
  return {};
}

// The signed message (the prefix followed by the decoded payload bytes), with the signature over
// it and the trusted key it names.
struct SignedMessage {
  std::string bytes;
  std::array<std::uint8_t, 64> signature{};
  const trust::TrustedKey* key = nullptr;

  std::string_view payload() const { return std::string_view(bytes).substr(kSignedPrefix.size()); }
  bool signature_holds() const {
    return trust::verify_ed25519(*key, signature,
                                 std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  }
};

// The envelope read, its format and version, the trusted key it names, the payload and signature
// texts decoded and the signature's length: then the message the signature is checked over.
Result<SignedMessage> read_signed_message(std::string_view document, std::span<const trust::TrustedKey> trusted_keys) {
  auto read = read_envelope_text(document);
  if (!read) return Failure(error::integrity("manifest_invalid", "envelope: " + read.error().text()));
  const EnvelopeText& envelope = *read;
  if (envelope.format != kFormat || envelope.version != kFormatVersion) {
    return Failure(error::integrity("manifest_unsupported",
                                    fmt::format("format {} version {}", envelope.format, envelope.version)));
  }
  SignedMessage message;
  const auto key = std::find_if(trusted_keys.begin(), trusted_keys.end(),
                                [&](const trust::TrustedKey& k) { return k.key_id == envelope.key_id; });
  if (key == trusted_keys.end()) {
    return Failure(error::integrity("manifest_unknown_key", fmt::format("key_id {}", envelope.key_id)));
  }
  message.key = &*key;
  // The encoded texts as they stand in the document; only a text written with escapes (which
  // base64 never needs) is decoded into a copy first.
  std::string unescaped_payload;
  std::string_view payload_text = envelope.payload;
  if (payload_text.find('\\') != std::string_view::npos) {
    unescaped_payload = json::Cursor::unescape(payload_text);
    payload_text = unescaped_payload;
  }
  // The prefix, then the payload decoded straight into place: one buffer sized for both.
  message.bytes.reserve(kSignedPrefix.size() + payload_text.size() / 4 * 3);
  util::prefault(message.bytes.data(), message.bytes.capacity());
  message.bytes.append(kSignedPrefix);
  if (auto decoded = append_payload_bytes(payload_text, message.bytes); !decoded) {
    return Failure(error::integrity("manifest_invalid", "payload base64: " + decoded.error()));
  }
  unescaped_payload = std::string();
  auto signature = trust::decode_base64_strict(json::Cursor::unescape(envelope.signature));
  if (!signature) return Failure(error::integrity("manifest_invalid", "signature base64: " + signature.error()));
  if (signature->size() != 64) return Failure(signature_length_error());
  std::copy(signature->begin(), signature->end(), message.signature.begin());
  return message;
}

// What the payload itself must hold, once its signature is known to hold: channel, version,
// sequence number, the number of files, each file, then the launch entry.
Status check_payload(const Payload& payload) {
  if (!valid_channel(payload.channel)) {
    return Failure(error::integrity("manifest_invalid", "channel " + text::quoted(payload.channel)));
  }
  if (!semver::parse(payload.version)) {
    return Failure(error::integrity("manifest_invalid", "version " + text::quoted(payload.version)));
  }
  if (payload.seq < 1 || payload.seq > kMaxSeq) {
    return Failure(error::integrity("manifest_invalid", fmt::format("seq {}", payload.seq)));
  }
  if (payload.files.size() > kMaxFiles) {
    return Failure(error::integrity("manifest_invalid", fmt::format("{} files", payload.files.size())));
  }
  if (auto files = check_files(payload.files); !files) return files;
  if (auto fault = check_launch(payload.launch, payload.files)) return Failure(launch_error(*fault));
  return {};
}

// Every check in its order; `expected_sha256` null: the document's digest is what is expected. `owned`, when
// given, holds `document` and becomes the result's `raw`; else `raw` is a copy.
Result<VerifiedManifest> verify_document(std::string_view document, std::string* owned,
                                         const util::Sha256* expected_sha256,
                                         std::span<const trust::TrustedKey> trusted_keys);

}  // namespace

std::optional<std::string> check_launch(const Launch& launch, std::span<const FileEntry> files) {
  if (std::none_of(files.begin(), files.end(), [&](const FileEntry& f) { return f.path == launch.exec; })) {
    return "exec is not one of the files";
  }
  if (launch.args.size() > kMaxLaunchEntries || launch.env.size() > kMaxLaunchEntries) {
    return "too many arguments or env entries";
  }
  for (const std::string& arg : launch.args) {
    if (!fits_launch_text(arg)) return "argument is too long or contains NUL";
  }
  for (const auto& [key, value] : launch.env) {
    if (!valid_env_key(key)) return "invalid env key";
    if (is_reserved_env_key(key)) return "env key is reserved for the launcher";
    if (!fits_launch_text(value)) return "env value is too long or contains NUL";
  }
  return std::nullopt;
}

Result<VerifiedManifest> verify_manifest(std::string_view document, const util::Sha256& expected_sha256,
                                         std::span<const trust::TrustedKey> trusted_keys) {
  return verify_document(document, nullptr, &expected_sha256, trusted_keys);
}

Result<VerifiedManifest> verify_manifest_unpinned(std::string document,
                                                  std::span<const trust::TrustedKey> trusted_keys) {
  return verify_document(document, &document, nullptr, trusted_keys);
}

namespace {

Result<VerifiedManifest> verify_document(std::string_view document, std::string* owned,
                                         const util::Sha256* expected_sha256,
                                         std::span<const trust::TrustedKey> trusted_keys) {
  if (document.size() > kMaxDocumentBytes) {
    return Failure(error::integrity("manifest_too_large", fmt::format("{} bytes", document.size())));
  }
  // A large document's copy is made and hashed while its envelope is read and its texts decoded,
  // and its signature checked while its payload is read. The first failure in the order of the
  // checks (size, digest, envelope, signature, payload) is the one reported, and nothing read from
  // the payload is used unless the signature holds. A smaller document goes check by check, each
  // only once the one before it has passed, and is copied once it has passed them all.
  const bool side_by_side = document.size() >= kSideBySideFrom;
  const bool copy_beside = side_by_side && owned == nullptr;
  VerifiedManifest verified;
  ConcurrentWork hashing(side_by_side, [&] {
    if (copy_beside) verified.raw.assign(document);
    verified.sha256 = util::sha256(copy_beside ? std::string_view(verified.raw) : document);
  });
  const auto digest_matches = [&] {
    hashing.join();
    return expected_sha256 == nullptr || verified.sha256 == *expected_sha256;
  };
  const auto digest_mismatch = [&] {
    return Failure(verification_error("manifest_hash_mismatch",
                                      fmt::format("expected {}, got {}", trust::display_digest_hex(*expected_sha256),
                                                  trust::display_digest_hex(verified.sha256))));
  };
  if (!side_by_side && !digest_matches()) return digest_mismatch();
  auto message = read_signed_message(document, trusted_keys);
  bool signature_holds = false;
  std::optional<json::Parsed<Payload>> payload;
  if (message) {
    ConcurrentWork checking(side_by_side, [&] { signature_holds = message->signature_holds(); });
    if (side_by_side || signature_holds) payload = read_payload(message->payload());
    checking.join();
  }
  if (!digest_matches()) return digest_mismatch();
  if (!message) return std::unexpected(std::move(message.error()));
  if (!signature_holds) return Failure(signature_error(message->key->key_id));
  if (!*payload) return Failure(error::integrity("manifest_invalid", "payload: " + payload->error().text()));
  verified.payload = std::move(**payload);
  payload.reset();
  message = SignedMessage{};
  if (auto checked = check_payload(verified.payload); !checked) return std::unexpected(std::move(checked.error()));
  if (owned != nullptr) {
    verified.raw = std::move(*owned);
  } else if (!copy_beside) {
    verified.raw.assign(document);
  }
  return verified;
}

}  // namespace

}  // namespace quarnelith::manifest
