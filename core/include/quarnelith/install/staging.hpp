// Staging directories: their name, their record, and the record's rewrite while transfers run.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quarnelith/error.hpp"
#include "quarnelith/json/value.hpp"
#include "quarnelith/progress.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::install {

namespace fs = std::filesystem;

// "{version}_{seq}": the staging directory's name and the build directory's first choice.
std::string build_dir_name(std::string_view version, std::uint64_t seq);

struct StagingInfo {
  std::string channel;
  std::string version;
  std::uint64_t seq = 0;
  util::Sha256 manifest_sha256{};
  std::uint64_t bytes_done = 0;
  std::uint64_t bytes_total = 0;
  std::int64_t updated_at = 0;

  bool operator==(const StagingInfo&) const = default;
};

json::Parsed<StagingInfo> parse_staging_info(std::string_view text);
json::Parsed<std::string> serialize_staging_info(const StagingInfo& info);

// The record of a staging directory, or nothing when it is missing, unreadable or damaged (a
// damaged one is quarantined). Never fails.
std::optional<StagingInfo> read_staging_info(const fs::path& staging_dir);
// Writes the record atomically, creating `.quarnelith` when it is missing.
Status write_staging_info(const fs::path& staging_dir, const StagingInfo& info);

// Rewrites the staging record with the current `bytes_done` while the transfers run.
class StagingFlush {
 public:
  StagingFlush(StagingInfo record_template, fs::path staging_dir, std::shared_ptr<const InstallProgress> progress);

  // Writes the record; a failure is only logged at debug level.
  void operator()() const;

 private:
  StagingInfo template_;
  fs::path dir_;
  std::shared_ptr<const InstallProgress> progress_;
};

void flush_staging(const StagingFlush& flush);

}  // namespace quarnelith::install
