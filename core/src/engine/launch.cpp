// The pre-launch checks and the start of the game.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "operations.hpp"
#include "quarnelith/accounts.hpp"
#include "quarnelith/engine.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/instances.hpp"
#include "quarnelith/manifest.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::engine {

namespace {

namespace fs = std::filesystem;

enum class AuthMode { Required, None, Optional };

AuthMode auth_mode(const config::ChannelConfig* config) {
  if (config == nullptr) return AuthMode::Optional;
  return config->login_url ? AuthMode::Required : AuthMode::None;
}

bool in_own_groups(gid_t group) {
  if (group == ::getegid()) return true;
  const int count = ::getgroups(0, nullptr);
  if (count <= 0) return false;
  std::vector<gid_t> groups(static_cast<std::size_t>(count));
  const int listed = ::getgroups(count, groups.data());
  return listed > 0 && std::find(groups.begin(), groups.begin() + listed, group) != groups.begin() + listed;
}

// Whether the file's permission bits let this process run it, by the class the kernel applies:
// root needs any one execute bit, the owner only the owner's. Not access(X_OK), which also says
// no on a noexec mount: that is no damage, and no repair would mend it.
bool executable_by_this_user(const struct stat& st) {
  const uid_t user = ::geteuid();
  if (user == 0) return (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
  if (st.st_uid == user) return (st.st_mode & S_IXUSR) != 0;
  if (in_own_groups(st.st_gid)) return (st.st_mode & S_IXGRP) != 0;
  return (st.st_mode & S_IXOTH) != 0;
}

// Metadata only: contents are the repair's business, and a launch must stay fast. The program
// must also be executable by whoever starts it, or the start fails where a repair, which gives
// it its installed mode, would mend it; other bits than the installed ones are no harm here.
Status check_files(const fs::path& build_dir, const manifest::Payload& payload) {
  for (const manifest::FileEntry& file : payload.files) {
    struct stat st {};
    const fs::path path = fsutil::join_relative(build_dir, file.path);
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) != file.size) {
      return std::unexpected(error::raise("build_damaged", file.path));
    }
    if (file.executable && file.path == payload.launch.exec && !executable_by_this_user(st)) {
      return std::unexpected(error::raise("build_damaged", file.path));
    }
  }
  return {};
}

std::optional<Account> selected_account(const Engine& engine) {
  if (!engine.accounts) return std::nullopt;
  return accounts::selected_account(*engine.accounts);
}

Result<std::optional<LaunchSession>> session_for(const Engine& engine, AuthMode mode) {
  if (mode == AuthMode::None) return std::nullopt;
  const std::optional<Account> account = selected_account(engine);
  if (!account) {
    if (mode == AuthMode::Required) return std::unexpected(error::raise("sign_in_required"));
    return std::nullopt;
  }
  if (account->expires_at) {
    if (auto expires = util::rfc3339_to_ms(*account->expires_at); expires && *expires <= util::now_ms()) {
      return std::unexpected(error::raise("session_expired"));
    }
  }
  auto token = accounts::load_session_token(*engine.accounts, *account);
  if (!token) return std::unexpected(std::move(token.error()));
  return LaunchSession{account->id, account->display_name, std::move(*token)};
}

}  // namespace

Result<InstanceRecord> launch_blocking(Engine& engine, std::string_view channel,
                                       std::shared_ptr<const config::ChannelConfig> config) {
  const auto installed = state::installed_build(engine.state, channel);
  if (!installed) return std::unexpected(error::raise("not_installed"));
  if (config && config->maintenance.active) {
    return std::unexpected(error::maintenance(config->maintenance.message.value_or("")));
  }
  auto manifest = manifest::load_installed_manifest(engine.layout.builds, installed->dir, installed->manifest_sha256,
                                                    engine.trusted_keys);
  if (!manifest) return std::unexpected(error::raise("build_damaged", manifest.error().text()));
  const fs::path build_dir = engine.layout.builds / installed->dir;
  if (auto intact = check_files(build_dir, (*manifest)->payload); !intact) return std::unexpected(intact.error());

  auto session = session_for(engine, auth_mode(config.get()));
  if (!session) return std::unexpected(std::move(session.error()));
  const LaunchRequest request{
      .session = std::move(*session),
      .build_path = build_dir,
      .build_dir = installed->dir,
      .launch = (*manifest)->payload.launch,
      .channel = std::string(channel),
      .version = (*manifest)->payload.version,
      .launcher_version = engine.launcher_version,
  };
  auto started = instances::start_instance(engine.instances, request);
  if (!started) return std::unexpected(std::move(started.error()));
  if (started->account_id && engine.accounts) accounts::touch_account(*engine.accounts, *started->account_id);
  return started;
}

}  // namespace quarnelith::engine
