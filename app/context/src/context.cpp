#include "quarnelith/context/context.hpp"

#include <algorithm>
#include <cmath>

#include "context_settings.hpp"

namespace quarnelith::context {

namespace {

std::string without_trailing_slash(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

CspDirectives policy_directives() {
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"style-src", {"'self'"}},
      {"font-src", {"'self'"}},
      {"img-src", {"'self'", "data:", without_trailing_slash(settings::content_file_origin)}},
      {"media-src", {"'self'"}},
      {"connect-src", {"ipc:", "http://ipc.localhost"}},
      {"object-src", {"'none'"}},
      {"frame-src", {"'none'"}},
      {"form-action", {"'none'"}},
      {"base-uri", {"'self'"}},
  };
}

// The window icon: an amber disc with a dark rim on a transparent ground.
std::vector<std::uint8_t> window_icon() {
  constexpr int size = 32;
  std::vector<std::uint8_t> rgba(size * size * 4, 0);
  for (int y = 0; y < size; ++y) {
    for (int x = 0; x < size; ++x) {
      const double distance = std::hypot(x + 0.5 - size / 2.0, y + 0.5 - size / 2.0);
      std::uint8_t* pixel = &rgba[static_cast<std::size_t>((y * size + x) * 4)];
      if (distance > 15.5) continue;
      const bool rim = distance > 13.0;
      pixel[0] = rim ? 0x17 : 0xe0;
      pixel[1] = rim ? 0x13 : 0x9a;
      pixel[2] = rim ? 0x0f : 0x3c;
      pixel[3] = 0xff;
    }
  }
  return rgba;
}

}  // namespace

bool window_operation_permitted(std::string_view operation) {
  return std::ranges::find(kPermittedWindowOperations, operation) != std::end(kPermittedWindowOperations);
}

ApplicationContext make_application_context() {
  ApplicationContext context;
  context.identity = {.product_name = "Quarnelith",
                      .version = settings::version,
                      .identifier = "dev.veskora.quarnelith.launcher",
                      .package_name = "quarnelith-launcher"};
  context.window.title = context.identity.product_name;
  context.csp = policy_directives();
  context.script_hashes = injected_script_hashes();
  context.document_hashes = document_script_hashes();
  context.injected_scripts = injected_scripts();
  context.update = {.endpoints = {without_trailing_slash(settings::content_base_url) + "/v1/launcher/latest.json"},
                    .public_key = settings::update_public_key,
                    .signed_version_required = true};
  context.assets = &embedded_assets();
  context.icon_rgba = window_icon();
  return context;
}

std::string complete_policy(const ApplicationContext& context, std::string_view document_path) {
  const std::vector<std::string>* own = nullptr;
  for (const auto& [path, hashes] : context.document_hashes)
    if (path == document_path) own = &hashes;
  std::string policy;
  for (const auto& [directive, sources] : context.csp) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
    for (const auto& source : sources) policy += ' ' + source;
    if (directive == "script-src")
      for (const auto& hash : context.script_hashes) policy += ' ' + hash;
    if (directive == "script-src" && own != nullptr)
      for (const auto& hash : *own) policy += ' ' + hash;
  }
  return policy;
}

}  // namespace quarnelith::context
