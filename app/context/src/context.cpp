/*
 * Puts together the description of the application that the shell is started with, and answers two
 * questions: which window operation a call stands for, and which content policy a document gets.
 * make_application_context gathers settings, script hashes, assets and icons into one value.
 * complete_policy later reads the directives and hashes back from that value, so the stored
 * directives hold no hashes themselves.
 */
#include "quarnelith/context/context.hpp"

#include <algorithm>

#include "context_settings.hpp"

// The kit's icon rows, embedded by window_icons.S.
struct QuarnelithEmbeddedIcon {
  // A size of 0 marks the row that ends the table.
  std::uint64_t size;
  const std::uint8_t* begin;
  const std::uint8_t* end;
};
extern "C" [[gnu::visibility("hidden")]] const QuarnelithEmbeddedIcon quarnelith_window_icons[];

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

std::vector<WindowIcon> window_icons() {
  std::vector<WindowIcon> icons;
  // The array is declared without a length, so only the closing row of size 0 stops this loop.
  for (const QuarnelithEmbeddedIcon* icon = quarnelith_window_icons; icon->size != 0; ++icon)
    icons.push_back({.size = static_cast<int>(icon->size), .rgba = {icon->begin, icon->end}});
  return icons;
}

}  // namespace

// The call must equal a table entry exactly; an unlisted name yields nothing, not a default
// operation.
std::optional<WindowOperation> permitted_window_operation(std::string_view call) {
  const auto* found = std::ranges::find(kWindowOperations, call, &WindowOperationName::call);
  if (found == std::end(kWindowOperations)) return std::nullopt;
  return found->operation;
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
  // Slashes are stripped before the path is added, so a base URL ending in "/" does not give
  // "//v1".
  context.update = {.endpoints = {without_trailing_slash(settings::content_base_url) + "/v1/launcher/latest.json"},
                    .public_key = settings::update_public_key,
                    .signed_version_required = true};
  context.assets = &embedded_assets();
  context.icons = window_icons();
  return context;
}

std::string complete_policy(const ApplicationContext& context, std::string_view document_path) {
  // Stays null for a document without hashes of its own, which then gets the shared policy.
  const std::vector<std::string>* own = nullptr;
  for (const auto& [path, hashes] : context.document_hashes)
    if (path == document_path) own = &hashes;
  std::string policy;
  for (const auto& [directive, sources] : context.csp) {
    if (!policy.empty()) policy += "; ";
    policy += directive;
    for (const auto& source : sources) policy += ' ' + source;
    // Hashes extend script-src alone: the text begins "default-src 'self'; script-src 'self'",
    // then come the shared hashes, then the document's own, before the next "; ".
    if (directive == "script-src")
      for (const auto& hash : context.script_hashes) policy += ' ' + hash;
    if (directive == "script-src" && own != nullptr)
      for (const auto& hash : *own) policy += ' ' + hash;
  }
  return policy;
}

}  // namespace quarnelith::context
