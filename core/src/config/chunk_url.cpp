/*
 * Builds a chunk's address from its hash: one starting "ab12" goes under "/chunks/ab/". The base
 * must lack a trailing slash.
 */
#include <fmt/format.h>

#include "quarnelith/config.hpp"

namespace quarnelith::config {

std::string chunk_url(std::string_view files_base_url, const util::Sha256& sha256) {
  const std::string hex = util::hex_lower(sha256);
  return fmt::format("{}/chunks/{}/{}.zst", files_base_url, std::string_view(hex).substr(0, 2), hex);
}

}  // namespace quarnelith::config
