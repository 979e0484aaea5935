// Parsing must never crash; a URL's serialisation must parse back to the same text (callers
// store the serialisation and parse it again later); and the redacted form of a URL must
// itself be a URL that carries no password, query or fragment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarnelith/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = quarnelith::url::parse(input);
  const std::string redacted = quarnelith::url::redacted(input);
  if (!parsed) return 0;

  const std::string href = parsed->href();
  const auto again = quarnelith::url::parse(href);
  if (!again || again->href() != href) std::abort();

  const auto shown = quarnelith::url::parse(redacted);
  if (!shown || shown->query || shown->fragment || !shown->password.empty()) std::abort();
  if (!shown->username.empty() && shown->username != "***") std::abort();
  return 0;
}
