// The one sanitiser of free texts the server sends.
#include <algorithm>

#include "quarnelith/config.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith::config {
namespace {

bool is_dropped_control(char32_t c) { return (c <= 0x1F && c != U'\n') || (c >= 0x7F && c <= 0x9F); }

}  // namespace

std::optional<std::string> clean_text(std::optional<std::string_view> raw, std::size_t limit) {
  if (!raw) return std::nullopt;
  const std::string_view trimmed = text::trim_white_space(*raw);
  if (trimmed.empty()) return std::nullopt;
  std::string out;
  out.reserve(std::min(trimmed.size(), limit * 4));
  std::size_t kept = 0;
  std::size_t at = 0;
  while (at < trimmed.size() && kept < limit) {
    auto c = text::decode_utf8(trimmed, at);
    if (!c) {
      // Texts from the JSON reader are valid UTF-8; a caller with raw bytes gets U+FFFD for each
      // ill-formed byte rather than bytes that would break the page's JSON later.
      ++at;
      c = U'\uFFFD';
    }
    if (is_dropped_control(*c)) continue;
    text::append_utf8(out, *c);
    ++kept;
  }
  return out;
}

}  // namespace quarnelith::config
