#include "quarnelith/error_json.hpp"

namespace quarnelith::error {

nlohmann::json to_page_json(const Error& error) {
  // nlohmann::json keeps object members sorted by key.
  return nlohmann::json{{"kind", kind_json_name(error.kind)},
                        {"code", error.code},
                        {"message", error.message},
                        {"details", error.details},
                        {"retryable", error.retryable}};
}

}  // namespace quarnelith::error
