// Reading state.json must never crash, and whatever it accepts must be written back in a form
// that reads as the same state: every save goes through that round trip.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "quarnelith/state.hpp"
#include "quarnelith/util.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)quarnelith::util::rfc3339_to_ms(input);
  (void)quarnelith::state::parse_build_record(input);
  const auto parsed = quarnelith::state::parse_state(input);
  if (!parsed) return 0;
  const auto text = quarnelith::state::serialize_state_text(*parsed);
  if (!text) std::abort();
  const auto again = quarnelith::state::parse_state(*text);
  if (!again || *again != *parsed) std::abort();
  return 0;
}
