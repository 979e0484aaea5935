// The two commands that hand something to the desktop: a folder of the data root to its file
// manager, a web link to its browser. What is opened goes to the opener as one argument, never
// through a shell that would read it as a command line.
#include <filesystem>
#include <system_error>

#include "quarnelith/commands/bodies.hpp"
#include "quarnelith/config.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/launcher/errors.hpp"
#include "quarnelith/state.hpp"

namespace quarnelith::commands {

namespace {

namespace fs = std::filesystem;

bool exists_as_anything(const fs::path& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found && !ec;
}

fs::path folder_of(LauncherState& state, FolderKind target) {
  const DataLayout& layout = state.engine().layout;
  switch (target) {
    case FolderKind::Install: {
      const auto installed = state::installed_build(state.engine().state, launcher::current_channel(state));
      if (installed && exists_as_anything(layout.builds / installed->dir)) return layout.builds / installed->dir;
      return layout.builds;
    }
    case FolderKind::Logs: return layout.logs;
    case FolderKind::Data: return layout.data;
  }
  return layout.data;
}

Status open_with(launcher::Opener& opener, const std::string& target) {
  if (auto opened = opener.open(target); !opened) {
    return std::unexpected(launcher::errors::raise("open_failed", opened.error()));
  }
  return {};
}

}  // namespace

Status open_folder(LauncherState& state, launcher::Opener& opener, FolderKind target) {
  const fs::path folder = folder_of(state, target);
  if (auto created = fsutil::create_dir_all(folder); !created) return created;
  return open_with(opener, folder.native());
}

Result<std::string> external_link(std::string_view text) {
  auto link = config::external_link(text);
  if (link) return link->href();  // the parser's serialisation, not the text as sent
  switch (link.error().reason) {
    case config::RefusedLink::Reason::NotHttps: return std::unexpected(launcher::errors::raise("link_not_https"));
    case config::RefusedLink::Reason::Unparsable:
    case config::RefusedLink::Reason::Credentials: break;
  }
  return std::unexpected(launcher::errors::raise("invalid_link", std::move(link.error().detail)));
}

Status open_external(launcher::Opener& opener, const std::string& url) {
  auto link = external_link(url);
  if (!link) return std::unexpected(std::move(link.error()));
  return open_with(opener, *link);
}

}  // namespace quarnelith::commands
