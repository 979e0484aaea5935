// accounts.json: its strict reader and exact writer, and the store's operations.
#include <cerrno>

#include "quarnelith/accounts.hpp"
#include "quarnelith/fsutil.hpp"
#include "quarnelith/json/record.hpp"
#include "quarnelith/json/write.hpp"
#include "quarnelith/log.hpp"
#include "quarnelith/util.hpp"

namespace quarnelith {

namespace fs = std::filesystem;

// Gives the free functions below access to the store's mutex and its in-memory accounts. None of
// these accessors locks, so a caller takes the mutex before it touches file().
struct AccountStoreAccess {
  static std::mutex& mutex(const AccountStore& store) { return store.mutex_; }
  static AccountsFile& file(AccountStore& store) { return store.accounts_; }
  static const AccountsFile& file(const AccountStore& store) { return store.accounts_; }
};

// These spellings are written to accounts.json and read_storage matches them exactly. Changing one
// here alone would make the next load reject the saved file.
std::string_view storage_json_name(SessionStorage storage) {
  return storage == SessionStorage::Keychain ? "keychain" : "file";
}

std::string_view storage_display_name(SessionStorage storage) {
  return storage == SessionStorage::Keychain ? "Keychain" : "File";
}

// Does no file access: load_accounts_file has already read the accounts and passes them in.
AccountStore::AccountStore(fs::path file, fs::path secrets_dir, bool skip_keychain, AccountsFile accounts,
                           std::shared_ptr<SecretStore> keychain)
    : file_(std::move(file)),
      secrets_dir_(std::move(secrets_dir)),
      skip_keychain_(skip_keychain),
      keychain_(std::move(keychain)),
      accounts_(std::move(accounts)) {}

namespace accounts {
namespace {

constexpr std::string_view kTarget = "quarnelith_core::accounts";
using Access = AccountStoreAccess;

// The match is exact and case-sensitive, so "Keychain", the display name, is refused. An unknown
// word is an error rather than a silent default.
json::Parsed<SessionStorage> read_storage(const json::Value& value) {
  auto text = json::read_string(value);
  if (!text) return std::unexpected(std::move(text.error()));
  if (*text == "keychain") return SessionStorage::Keychain;
  if (*text == "file") return SessionStorage::File;
  return std::unexpected(json::value_error(value, "unknown variant `" + *text + "`, expected `keychain` or `file`"));
}

json::Parsed<Account> read_account(const json::Value& value) {
  using json::Presence;
  // Built once, on the first call. Only expires_at is optional, since account_json writes null for
  // it when it is unset.
  static const std::vector<json::Field<Account>> fields{
      json::field("id", Presence::Required, &Account::id, &json::read_string),
      json::field("display_name", Presence::Required, &Account::display_name, &json::read_string),
      json::field("last_used_at", Presence::Required, &Account::last_used_at, &json::read_i64),
      json::optional_field("expires_at", &Account::expires_at, &json::read_string),
      json::field("storage", Presence::Required, &Account::storage, &read_storage),
  };
  return json::read_record<Account>(value, "struct Account", fields);
}

json::Parsed<std::vector<Account>> read_account_list(const json::Value& value) {
  return json::read_vec<Account>(value, &read_account);
}

// A file that exists but cannot be read is set aside like a damaged one: the next save would
// otherwise replace it while its accounts might still be recoverable.
void set_aside_unreadable(const fs::path& path, const Error& failure) {
  const fs::path aside = fsutil::quarantine_path(path, util::now_ms());
  std::error_code ec;
  // The error_code overload reports a failed rename instead of throwing, so loading goes on; the
  // file then stays where it was and only the warning differs.
  fs::rename(path, aside, ec);
  if (ec) {
    log::warn(kTarget, "{} could not be read ({})", error::path_text(path), failure.text());
  } else {
    log::warn(kTarget, "{} could not be read ({}); moved to {}", error::path_text(path), failure.text(),
              error::path_text(aside));
  }
}

// Turns every outcome into a usable value, so a bad accounts file costs the list but does not stop
// the store from being built. A read failure and a parse failure both move towards setting the
// file aside before the empty result is returned.
AccountsFile read_accounts_or_empty(const fs::path& path) {
  auto bytes = fsutil::read_file(path);
  if (!bytes) {
    set_aside_unreadable(path, bytes.error());
    return {};
  }
  // The read succeeded but yielded no content object, so there is nothing to parse or set aside.
  if (!*bytes) return {};
  auto parsed = parse_accounts_file(**bytes);
  if (!parsed) {
    fsutil::quarantine(path, parsed.error());
    return {};
  }
  return std::move(*parsed);
}

// Writes `next` and, only when that worked, makes it the store's file. The caller holds the lock.
Status commit(AccountStore& store, AccountsFile next) {
  // Disk comes before memory: when the save fails, the store keeps its old accounts and the caller
  // gets the error.
  if (auto saved = save_accounts_file(store.file(), next); !saved) return saved;
  Access::file(store) = std::move(next);
  return {};
}

}  // namespace

// Does not check that `selected` names a listed account; selected_account copes with one that does
// not.
json::Parsed<AccountsFile> parse_accounts_file(std::string_view text) {
  using json::Presence;
  static const std::vector<json::Field<AccountsFile>> fields{
      json::optional_field("selected", &AccountsFile::selected, &json::read_string),
      json::field("accounts", Presence::Defaulted, &AccountsFile::accounts, &read_account_list),
  };
  return json::parse_record<AccountsFile>(text, "struct AccountsFile", fields);
}

nlohmann::ordered_json account_json(const Account& account) {
  // ordered_json keeps insertion order, so the order of these assignments is the order of the keys
  // in the file.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["id"] = account.id;
  out["display_name"] = account.display_name;
  out["last_used_at"] = account.last_used_at;
  // An unset expiry is written as an explicit null, so the key is present for each account.
  out["expires_at"] = account.expires_at ? nlohmann::ordered_json(*account.expires_at) : nullptr;
  out["storage"] = storage_json_name(account.storage);
  return out;
}

// With no accounts and no selection the result still has both keys: `selected` as null and
// `accounts` as an empty array. A failure to produce the text comes back as an internal error.
Result<std::string> serialize_accounts_file(const AccountsFile& file) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["selected"] = file.selected ? nlohmann::ordered_json(*file.selected) : nullptr;
  out["accounts"] = nlohmann::ordered_json::array();
  for (const auto& account : file.accounts) out["accounts"].push_back(account_json(account));
  auto text = json::dump_pretty(out);
  if (!text) return std::unexpected(error::internal_from(text.error()));
  return std::move(*text);
}

// Uses the system's secret store; the overload below lets the caller supply another.
std::shared_ptr<AccountStore> load_accounts_file(const DataLayout& layout, bool skip_keychain) {
  return load_accounts_file(layout, skip_keychain, system_secret_store());
}

std::shared_ptr<AccountStore> load_accounts_file(const DataLayout& layout, bool skip_keychain,
                                                 std::shared_ptr<SecretStore> keychain) {
  const fs::path path = layout.root / "accounts.json";
  // The file is read before the store exists, so no lock is needed here.
  return std::make_shared<AccountStore>(path, layout.secrets, skip_keychain, read_accounts_or_empty(path),
                                        std::move(keychain));
}

// The whole text is built before the path is touched, so a serialization failure leaves the file
// on disk as it was.
Status save_accounts_file(const fs::path& path, const AccountsFile& file) {
  auto text = serialize_accounts_file(file);
  if (!text) return std::unexpected(std::move(text.error()));
  return fsutil::write_atomic(path, *text);
}

// Replaces by erasing and appending, so an updated account moves to the end and becomes the
// selected one: upserting A into [A, B, C] gives [B, C, A] with A selected.
Status upsert_account(AccountStore& store, Account account) {
  std::lock_guard lock(Access::mutex(store));
  // Edits are made on a copy; commit swaps it in only after a successful save.
  AccountsFile next = Access::file(store);
  std::erase_if(next.accounts, [&](const Account& a) { return a.id == account.id; });
  // The id must be copied before the next line moves the account away.
  next.selected = account.id;
  next.accounts.push_back(std::move(account));
  return commit(store, std::move(next));
}

// Takes the lock itself, so it must not be called by code that already holds it. It returns a copy
// because a reference into the list would not be protected once the lock is released.
std::optional<Account> find_account(const AccountStore& store, std::string_view id) {
  std::lock_guard lock(Access::mutex(store));
  for (const auto& account : Access::file(store).accounts) {
    if (account.id == id) return account;
  }
  return std::nullopt;
}

Status select_account(AccountStore& store, const std::optional<std::string>& id) {
  // This lookup has to come before the lock below, as find_account locks the same non-recursive
  // mutex. An unset id skips the lookup and clears the selection.
  if (id && !find_account(store, *id)) return std::unexpected(error::raise("unknown_account"));
  std::lock_guard lock(Access::mutex(store));
  AccountsFile next = Access::file(store);
  next.selected = id;
  return commit(store, std::move(next));
}

Status remove_account(AccountStore& store, std::string_view id) {
  const auto account = find_account(store, id);
  // Removing an unknown id counts as success and writes nothing.
  if (!account) return {};
  // The token is dealt with before the entry, using the copy found above. If the save then fails,
  // the account is still listed although its token deletion was already requested.
  delete_session_token(store, *account);
  std::lock_guard lock(Access::mutex(store));
  AccountsFile next = Access::file(store);
  std::erase_if(next.accounts, [&](const Account& a) { return a.id == id; });
  // Keeps the selection from naming an account that is gone. An unset selection compares unequal
  // to any id.
  if (next.selected == id) next.selected.reset();
  return commit(store, std::move(next));
}

// Best effort: a failed save is logged and not returned, and the stored time then stays at its old
// value. An unknown id changes no entry, but the file is still saved.
void touch_account(AccountStore& store, std::string_view id) {
  std::lock_guard lock(Access::mutex(store));
  AccountsFile next = Access::file(store);
  for (auto& account : next.accounts) {
    if (account.id == id) {
      account.last_used_at = util::now_ms();
      break;
    }
  }
  if (auto saved = commit(store, std::move(next)); !saved) {
    log::warn(kTarget, "could not update account usage: {}", saved.error().text());
  }
}

// Returns a snapshot; later changes to the store do not show in it.
AccountsFile list_accounts(const AccountStore& store) {
  std::lock_guard lock(Access::mutex(store));
  return Access::file(store);
}

std::optional<Account> selected_account(const AccountStore& store) {
  std::lock_guard lock(Access::mutex(store));
  const auto& file = Access::file(store);
  if (!file.selected) return std::nullopt;
  for (const auto& account : file.accounts) {
    if (account.id == *file.selected) return account;
  }
  // The selected id matches no listed account, which a file read from disk can bring about; this
  // is treated like no selection.
  return std::nullopt;
}

}  // namespace accounts
}  // namespace quarnelith
