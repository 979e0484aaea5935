// Parsing must never crash, and a URL's serialisation must parse back to the same text: callers
// store the serialisation and parse it again later.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarnelith/url.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto parsed = quarnelith::url::parse(input);
  (void)quarnelith::url::redacted(input);
  if (!parsed) return 0;
  const std::string href = parsed->href();
  const auto again = quarnelith::url::parse(href);
  if (!again || again->href() != href) std::abort();
  return 0;
}
