// The staging record (".quarnelith/staging.json") and its periodic rewrite during transfers.
#include <cerrno>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "file_ops.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/install/staging.hpp"
#include "quarnelith/json/record.hpp"
#include "quarnelith/json/write.hpp"
#include "quarnelith/log.hpp"

namespace quarnelith::install {

namespace {

// Stores a staged build's identity and progress as a small JSON record inside the staging
// directory. The field table drives parsing, while writing builds the document by hand, so a key
// changed on one side must be changed on the other. Both directions check the metadata directory
// before touching the record. A flush object keeps a template record and shares the install's
// progress counters; each call stamps a copy with the current byte count and time, then writes it.
const std::vector<json::Field<StagingInfo>>& staging_fields() {
  using json::Presence;
  static const std::vector<json::Field<StagingInfo>> fields = {
      json::field("channel", Presence::Required, &StagingInfo::channel, &json::read_string),
      json::field("version", Presence::Required, &StagingInfo::version, &json::read_string),
      json::field("seq", Presence::Required, &StagingInfo::seq, &json::read_u64),
      json::field("manifest_sha256", Presence::Required, &StagingInfo::manifest_sha256, &json::read_sha256_hex),
      json::field("bytes_done", Presence::Defaulted, &StagingInfo::bytes_done, &json::read_u64),
      json::field("bytes_total", Presence::Defaulted, &StagingInfo::bytes_total, &json::read_u64),
      json::field("updated_at", Presence::Defaulted, &StagingInfo::updated_at, &json::read_i64),
  };
  return fields;
}

fs::path record_path(const fs::path& staging_dir) { return metadata_dir(staging_dir) / "staging.json"; }

}  // namespace

// Version "1.4.0" with seq 12 gives "1.4.0_12".
std::string build_dir_name(std::string_view version, std::uint64_t seq) { return fmt::format("{}_{}", version, seq); }

json::Parsed<StagingInfo> parse_staging_info(std::string_view text) {
  return json::parse_record<StagingInfo>(text, "struct StagingInfo", staging_fields());
}

json::Parsed<std::string> serialize_staging_info(const StagingInfo& info) {
  // The ordered variant keeps keys in insertion order, so the output follows the assignments
  // below.
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["channel"] = info.channel;
  doc["version"] = info.version;
  doc["seq"] = info.seq;
  doc["manifest_sha256"] = util::hex_lower(info.manifest_sha256);
  doc["bytes_done"] = info.bytes_done;
  doc["bytes_total"] = info.bytes_total;
  doc["updated_at"] = info.updated_at;
  return json::dump_pretty(doc);
}

// A metadata directory problem, a failed read and an absent record all come back as nullopt; the
// caller cannot tell them apart.
std::optional<StagingInfo> read_staging_info(const fs::path& staging_dir) {
  if (metadata_dir_problem(staging_dir) != 0) return std::nullopt;
  auto read = fsutil::read_or_quarantine<StagingInfo>(record_path(staging_dir), &parse_staging_info);
  if (!read) return std::nullopt;
  return std::move(*read);
}

// Serializes before touching the disk, so a record that cannot be serialized leaves the existing
// one as it was.
Status write_staging_info(const fs::path& staging_dir, const StagingInfo& info) {
  auto text = serialize_staging_info(info);
  if (!text) return std::unexpected(error::internal_from(text.error()));
  if (int problem = metadata_dir_problem(staging_dir); problem != 0) {
    return std::unexpected(error::from_io(problem, metadata_dir(staging_dir)));
  }
  return fsutil::write_atomic(record_path(staging_dir), *text);
}

StagingFlush::StagingFlush(StagingInfo record_template, fs::path staging_dir,
                           std::shared_ptr<const InstallProgress> progress)
    : template_(std::move(record_template)), dir_(std::move(staging_dir)), progress_(std::move(progress)) {}

void StagingFlush::operator()() const {
  // The call is const and may be repeated, so it changes a copy; bytes_total and the identity
  // fields stay as the template had them.
  StagingInfo record = template_;
  record.bytes_done = progress_->bytes_done.load(std::memory_order_relaxed);
  record.updated_at = util::now_ms();
  // A failed write is only logged, so it does not reach the caller.
  if (auto written = write_staging_info(dir_, record); !written) {
    log::debug(kLogTarget, "staging marker: {}", written.error().text());
  }
}

void flush_staging(const StagingFlush& flush) { flush(); }

}  // namespace quarnelith::install
