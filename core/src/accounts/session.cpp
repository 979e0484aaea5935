// Where session tokens live: the secret store when it works, else a private file in `secrets`.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <random>

#include <fmt/format.h>

#include "quarnelith/accounts.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/text.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith::accounts {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "quarnelith_core::accounts";

std::uint32_t random_u32() {
  static thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

// Temporary file beside the token file, then a rename, so a reader sees the old or the new token.
// The copy is locked from before its first byte until it is moved, so that the clean-up below
// tells it from one that a write which never finished left behind.
Status write_token_file(const fs::path& path, std::string_view token) {
  fs::path temp = path;
  temp.replace_extension(fmt::format("tmp{}", random_u32()));
  return fsutil::write_atomic_via(temp, path, token, {.mode = 0600, .locked = true});
}

bool is_temporary_copy_of(std::string_view name, std::string_view stem) {
  if (!name.starts_with(stem) || !name.substr(stem.size()).starts_with(".tmp")) return false;
  const std::string_view digits = name.substr(stem.size() + 4);
  return !digits.empty() && std::ranges::all_of(digits, text::is_digit);
}

// An empty copy younger than this may belong to a writer that has created it and not locked it
// yet; one that has stayed empty for longer was left by a write that never began.
constexpr auto kUnlockedEmptyCopyAge = std::chrono::minutes(1);

// The copy at `path`, open and locked as `fd`, was left by a write that never finished: its writer
// takes the lock before its first byte, so a copy that holds bytes and no lock is nobody's, and an
// empty one is nobody's once it has stayed empty for a while. The name must still be this file.
bool abandoned(int fd, const fs::path& path) {
  struct stat open_copy {
  }, named{};
  if (::fstat(fd, &open_copy) != 0 || !S_ISREG(open_copy.st_mode)) return false;
  if (::lstat(path.c_str(), &named) != 0 || named.st_dev != open_copy.st_dev || named.st_ino != open_copy.st_ino)
    return false;
  if (open_copy.st_size > 0) return true;
  const auto written = std::chrono::system_clock::from_time_t(open_copy.st_mtim.tv_sec);
  return std::chrono::system_clock::now() - written >= kUnlockedEmptyCopyAge;
}

// Removes the temporary copies of the account's token file that interrupted writes left (a
// process killed between creating and moving one), so no copy of a token outlives its account
// or its replacement. A copy whose write is still running stays: it holds its lock, or it has
// only just been created and is still empty.
void remove_abandoned_copies(const fs::path& token_path) {
  const std::string stem = token_path.stem().string();
  std::error_code failed;
  for (const auto& entry : fs::directory_iterator(token_path.parent_path(), failed)) {
    const fs::path& path = entry.path();
    if (!is_temporary_copy_of(path.filename().native(), stem)) continue;
    const fsutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0 && abandoned(fd.get(), path)) ::unlink(path.c_str());
  }
}

Result<SessionStorage> store_in_file(const AccountStore& store, std::string_view account_id, std::string_view token) {
  if (auto made = fsutil::create_dir_all(store.secrets_dir()); !made) return std::unexpected(made.error());
  ::chmod(store.secrets_dir().c_str(), 0700);
  if (auto written = write_token_file(token_file_path(store, account_id), token); !written) {
    return std::unexpected(written.error());
  }
  return SessionStorage::File;
}

Result<std::string> load_from_file(const AccountStore& store, const Account& account) {
  const fs::path path = token_file_path(store, account.id);
  auto bytes = fsutil::read_file(path);
  if (!bytes) return std::unexpected(bytes.error());
  if (!*bytes || (*bytes)->empty()) return std::unexpected(error::raise("session_missing"));
  if (!text::is_valid_utf8(**bytes)) {
    return std::unexpected(error::from_io_text("stream did not contain valid UTF-8", error::path_text(path)));
  }
  return std::move(**bytes);
}

Result<std::string> load_from_keychain(const AccountStore& store, const Account& account) {
  auto secret = store.keychain().load(account.id);
  if (!secret) return std::unexpected(error::raise("keychain_error", secret.error()));
  if (!*secret) return std::unexpected(error::raise("session_missing"));
  return std::move(**secret);
}

}  // namespace

fs::path token_file_path(const AccountStore& store, std::string_view account_id) {
  const auto digest = util::sha256(account_id);
  return store.secrets_dir() / (util::hex_lower(std::span(digest).first(16)) + ".token");
}

Result<SessionStorage> store_session_token(AccountStore& store, std::string_view account_id, std::string_view token) {
  remove_abandoned_copies(token_file_path(store, account_id));
  if (!store.skip_keychain()) {
    auto stored = store.keychain().store(account_id, token);
    if (stored) {
      std::error_code ignored;
      fs::remove(token_file_path(store, account_id), ignored);
      return SessionStorage::Keychain;
    }
    log::warn(kTarget, "system keychain unavailable ({}); storing the session in a private file", stored.error());
  }
  return store_in_file(store, account_id, token);
}

Result<std::string> load_session_token(const AccountStore& store, const Account& account) {
  return account.storage == SessionStorage::File ? load_from_file(store, account) : load_from_keychain(store, account);
}

// Both places are cleared: an account may have moved between them across sign-ins, and a token
// left behind in either would outlive the sign-out. Skipping the secret store only keeps new
// sessions out of it; an account that records it still has its entry there.
void delete_session_token(const AccountStore& store, const Account& account) {
  if (!store.skip_keychain() || account.storage == SessionStorage::Keychain) {
    if (auto removed = store.keychain().remove(account.id); !removed) {
      if (account.storage == SessionStorage::Keychain) {
        log::warn(kTarget, "could not delete the keychain entry for {}: {}", text::quoted_cut(account.id),
                  removed.error());
      } else {
        log::debug(kTarget, "could not delete the keychain entry for {}: {}", text::quoted_cut(account.id),
                   removed.error());
      }
    }
  }
  std::error_code ignored;
  fs::remove(token_file_path(store, account.id), ignored);
  remove_abandoned_copies(token_file_path(store, account.id));
}

}  // namespace quarnelith::accounts
