// One call of the page on the program, as the shell hands it to the command router.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace quarnelith::commands {

// The single answer of a call: `ok` true for success, false for a rejection. `json` is a complete
// JSON text: the success value, the error object, or a JSON string for the shell's own texts.
struct Answer {
  bool ok = false;
  std::string json;
};

// Called exactly once per call, from any thread.
using Responder = std::function<void(Answer)>;

struct Call {
  std::string name;                      // exactly as the page sent it
  std::optional<std::string> args_json;  // the argument object's JSON text; none for a bytes payload
  Responder respond;
};

}  // namespace quarnelith::commands
