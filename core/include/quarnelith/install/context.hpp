// What one install, update or repair hands to the installer and the transfer code.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quarnelith/fsutil.hpp"
#include "quarnelith/http.hpp"
#include "quarnelith/layout.hpp"
#include "quarnelith/progress.hpp"
#include "quarnelith/runtime/cancel.hpp"
#include "quarnelith/runtime/runtime.hpp"

namespace quarnelith {

struct InstallContext {
  DataLayout layout;
  std::string files_base_url;  // the channel's, without a trailing "/"
  http::Client download_client;
  std::shared_ptr<InstallProgress> progress;
  runtime::CancelToken cancel;  // the operation's own token, not a child
  std::uint64_t download_concurrency = 0;
  std::uint32_t attempt_limit = 0;
  // The engine's pools, clock and random source.
  std::shared_ptr<runtime::Runtime> runtime;
  // Free space of the file system holding a path; tests replace it to reach exact boundaries.
  std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> free_space = fsutil::free_space;
  // Runs at the start of every chunk's decoding, under its decode permit; tests hold a decode
  // there to order it against a cancellation. None in the engine.
  std::function<void()> before_decode;
};

}  // namespace quarnelith
