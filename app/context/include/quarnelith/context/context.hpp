// The fixed description of the application that the program hands to the window shell: who it
// is, how its one window looks, the page's content security policy and permissions, where the
// launcher's own update comes from, and the embedded page.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnelith/context/assets.hpp"

namespace quarnelith::context {

struct Identity {
  std::string product_name;  // window title and display name
  std::string version;
  std::string identifier;  // D-Bus name, secret-store service, desktop file name
  std::string package_name;
};

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
};

struct WindowSettings {
  std::string label = "main";
  std::string start_path = "/index.html";
  std::string title;
  int width = 1200, height = 800;  // logical pixels
  int min_width = 960, min_height = 720;
  bool visible_at_creation = false;
  bool decorations = false;  // the page draws its own title bar
  bool resizable = true;
  Rgb background{0x17, 0x13, 0x0f};
};

// A directive and its sources, in a fixed order (the order carries no meaning for the browser).
using CspDirectives = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The shell operations the page may call, each only from window `main`.
enum class WindowOperation {
  listen,
  unlisten,
  minimize,
  toggle_maximize,
  is_maximized,
  close,
  start_dragging,            // moves the window with the pointer that is pressed now
  internal_toggle_maximize,  // a double click in the drag region: maximised and restored in turn
};

// Each operation as the page reaches it: the name its call gives, and the page's name for it
// under `__QUARNELITH__.window` (empty for the two that `__QUARNELITH__.listen` makes). The one
// list of them: the bridge script and the page's types take it from `qcore page-bridge`'s copy
// in ui/shared/page-bridge.json.
struct WindowOperationName {
  WindowOperation operation;
  std::string_view call;
  std::string_view method;
};
inline constexpr WindowOperationName kWindowOperations[] = {
    {WindowOperation::listen, "listen", ""},
    {WindowOperation::unlisten, "unlisten", ""},
    {WindowOperation::minimize, "minimize", "minimize"},
    {WindowOperation::toggle_maximize, "toggle_maximize", "toggleMaximize"},
    {WindowOperation::is_maximized, "is_maximized", "isMaximized"},
    {WindowOperation::close, "close", "close"},
    {WindowOperation::start_dragging, "start_dragging", "startDragging"},
    {WindowOperation::internal_toggle_maximize, "internal_toggle_maximize", "internalToggleMaximize"},
};
// The operation a call names, when it is one the page may call.
std::optional<WindowOperation> permitted_window_operation(std::string_view call);

// The window icon at one size: size × size pixels, 8 bits per channel RGBA (not premultiplied),
// rows top to bottom, in the program's read-only data.
struct WindowIcon {
  int size = 0;
  std::span<const std::uint8_t> rgba;
};

struct UpdateFeed {
  std::vector<std::string> endpoints;
  std::string public_key;  // standard base64 of the two-line minisign public-key document
  bool signed_version_required = true;
};

struct ApplicationContext {
  Identity identity;
  WindowSettings window;
  CspDirectives csp;
  std::vector<std::string> script_hashes;  // added to script-src of every HTML document
  std::vector<std::pair<std::string, std::vector<std::string>>> document_hashes;  // per document
  UpdateFeed update;
  const AssetTable* assets = nullptr;
  std::vector<std::string> injected_scripts;  // the texts behind script_hashes
  std::vector<WindowIcon> icons;              // every size the icon theme has, the smallest first
};

// The URI scheme and origin from which the page and its files are served.
inline constexpr std::string_view kAssetScheme = "quarnelith";
inline constexpr std::string_view kAssetOrigin = "quarnelith://app";

// The program's context, from the build settings and the embedded page.
ApplicationContext make_application_context();

// The Content-Security-Policy header of an HTML answer: the directives with the global script
// hashes and the document's own appended to script-src.
std::string complete_policy(const ApplicationContext& context, std::string_view document_path);

}  // namespace quarnelith::context
