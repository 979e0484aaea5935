// The page's calls as the bridge script posts them, and their reader. Nothing here needs GTK, so
// the reader is also built alone for the fuzz build.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarnelith::shell {

// The most a call's text may hold, in bytes of UTF-8: the page's calls carry a few short texts.
// The program refuses a longer one, and the bridge script does before it posts it.
inline constexpr std::size_t kMaxCallText = 1 << 20;
// The largest id the page's numbers hold exactly; a larger one is no id.
inline constexpr std::uint64_t kLargestCallId = (std::uint64_t{1} << 53) - 1;

// One call of the page as the bridge script posts it, a JSON text
// {"token": ..., "id": ..., "kind": ..., "name": ..., "args": ..., "bytes": ...}.
struct PageCall {
  std::string token;                // the calling page's mark, sent back with the answer
  std::optional<std::uint64_t> id;  // none: the call wants no answer (the link interceptor's)
  std::string kind;
  std::string name;
  std::optional<std::string> args;  // the argument object's JSON text; none for a bytes payload
};

// A call read from its text, or why it is refused. The token and the id its answer needs are
// read either way, as far as the text has them.
struct ReadCall {
  PageCall call;
  std::optional<std::string> refusal;
};
ReadCall read_page_call(std::string_view text);

}  // namespace quarnelith::shell
