// The per-operation install context.
#include "operations.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/install/context.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/runtime.hpp"

namespace quarnelith::engine {

// Gathers what one install needs from the engine and the channel's configuration, choosing the
// engine's own runtime or else the process-wide one.
const std::shared_ptr<runtime::Runtime>& default_runtime() {
  static const std::shared_ptr<runtime::Runtime> fallback = std::make_shared<runtime::Runtime>();
  return fallback;
}

const std::shared_ptr<runtime::Runtime>& runtime_of(const Engine& engine) {
  // The reference may point into the engine, so copy the pointer if it must outlive it.
  return engine.runtime ? engine.runtime : default_runtime();
}

InstallContext make_install_context(const Engine& engine, const config::ChannelConfig& config,
                                    std::shared_ptr<InstallProgress> progress, runtime::CancelToken cancel) {
  // The free-space source keeps its default here; operation_context replaces it when the engine
  // has one.
  return InstallContext{
      .layout = engine.layout,
      .files_base_url = config.files_base_url,
      .download_client = engine.download_client,
      .progress = std::move(progress),
      .cancel = std::move(cancel),
      .download_concurrency = config.download_concurrency,
      .attempt_limit = engine.attempt_limit,
      .runtime = runtime_of(engine),
  };
}

}  // namespace quarnelith::engine
