// The signed-in players: accounts.json and its in-memory store, where each session token is kept
// (the desktop's secret store, or a private file), and signing in.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "quarnelith/error.hpp"
#include "quarnelith/json/value.hpp"
#include "quarnelith/layout.hpp"

namespace quarnelith {

namespace http {
class Client;
}

// Where an account's session token is kept.
enum class SessionStorage : std::uint8_t { Keychain, File };

// "keychain" / "file", as accounts.json writes it.
std::string_view storage_json_name(SessionStorage storage);
// "Keychain" / "File".
std::string_view storage_display_name(SessionStorage storage);

struct Account {
  std::string id;
  std::string display_name;
  std::int64_t last_used_at = 0;          // epoch milliseconds
  std::optional<std::string> expires_at;  // RFC 3339, as the server gave it
  SessionStorage storage = SessionStorage::Keychain;

  bool operator==(const Account&) const = default;
};

struct AccountsFile {
  std::optional<std::string> selected;
  std::vector<Account> accounts;

  bool operator==(const AccountsFile&) const = default;
};

// The desktop's secret store as the accounts code needs it: one secret per account id. Failures
// are the store's own texts.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual std::expected<void, std::string> store(std::string_view account_id, std::string_view token) = 0;
  // Nothing when no entry exists for the account.
  virtual std::expected<std::optional<std::string>, std::string> load(std::string_view account_id) = 0;
  // Success also when no entry existed.
  virtual std::expected<void, std::string> remove(std::string_view account_id) = 0;
};

inline constexpr std::string_view kSecretServiceName = "dev.veskora.quarnelith.launcher";

// The Secret Service over the session bus (libsecret), entries addressed by the attributes
// service = kSecretServiceName and user = the account id. The connection is made on first use,
// once per process; when it fails, every later request fails without trying again.
std::shared_ptr<SecretStore> system_secret_store();

// The in-memory accounts file behind its own lock. Use it through the accounts:: functions.
class AccountStore {
 public:
  AccountStore(std::filesystem::path file, std::filesystem::path secrets_dir, bool skip_keychain, AccountsFile accounts,
               std::shared_ptr<SecretStore> keychain);

  const std::filesystem::path& file() const { return file_; }
  const std::filesystem::path& secrets_dir() const { return secrets_dir_; }
  bool skip_keychain() const { return skip_keychain_; }
  SecretStore& keychain() const { return *keychain_; }

 private:
  friend struct AccountStoreAccess;

  std::filesystem::path file_;
  std::filesystem::path secrets_dir_;
  bool skip_keychain_;
  std::shared_ptr<SecretStore> keychain_;
  mutable std::mutex mutex_;
  AccountsFile accounts_;
};

namespace accounts {

// ---- accounts.json and the store ----

json::Parsed<AccountsFile> parse_accounts_file(std::string_view text);
// The file's exact text: pretty JSON, two-space indent, no final line break.
Result<std::string> serialize_accounts_file(const AccountsFile& file);
nlohmann::ordered_json account_json(const Account& account);

// Start-up load; never fails. A damaged or unreadable file is moved aside and the store starts
// empty.
std::shared_ptr<AccountStore> load_accounts_file(const DataLayout& layout, bool skip_keychain);
// The same with a given secret store (tests).
std::shared_ptr<AccountStore> load_accounts_file(const DataLayout& layout, bool skip_keychain,
                                                 std::shared_ptr<SecretStore> keychain);

Status save_accounts_file(const std::filesystem::path& path, const AccountsFile& file);

// Adds or replaces the account (every entry of that id) at the end of the list and selects it.
Status upsert_account(AccountStore& store, Account account);
std::optional<Account> find_account(const AccountStore& store, std::string_view id);
// Selects the account, or clears the selection without an id.
Status select_account(AccountStore& store, const std::optional<std::string>& id);
// Forgets the account and its stored session; an unknown id is success.
Status remove_account(AccountStore& store, std::string_view id);
// Records that the account was just used; a failed save is only logged.
void touch_account(AccountStore& store, std::string_view id);
AccountsFile list_accounts(const AccountStore& store);
std::optional<Account> selected_account(const AccountStore& store);

// ---- Session tokens ----

std::filesystem::path token_file_path(const AccountStore& store, std::string_view account_id);
Result<SessionStorage> store_session_token(AccountStore& store, std::string_view account_id, std::string_view token);
Result<std::string> load_session_token(const AccountStore& store, const Account& account);
// Deletes the token from the secret store and the token file, whatever `storage` says (a store
// that skips the secret store asks it only for an account that records it); failures are only
// logged.
void delete_session_token(const AccountStore& store, const Account& account);

// ---- Sign-in ----

struct LoginInput {
  std::string username;
  std::string password;
  std::optional<std::string> otp;
};

inline constexpr std::uint64_t kLoginResponseLimit = 65'536;

// A sign-in server's answer of HTTP 200, checked, before anything of it is stored.
struct LoginAnswer {
  std::string account_id;    // trimmed
  std::string display_name;  // the server's, cleaned, or else made from the id
  std::string session_token;
  std::optional<std::string> expires_at;  // only an RFC 3339 time
};

// The answer of the given status as sign_in reads it (after it has turned 429 and 5xx into
// their own errors): a 200 answer checked, or the refusal any other status gives.
Result<LoginAnswer> read_login_answer(std::string_view body, int status);

// Checks the input, posts it to the sign-in address, stores the session and selects the account.
Result<Account> sign_in(const LoginInput& input, std::string_view login_url, const http::Client& client,
                        AccountStore& store);

// The request body for already checked input: compact JSON, keys username, password[, otp].
std::string login_request_body(std::string_view username, std::string_view password,
                               const std::optional<std::string>& otp);

// Trims, drops control characters, keeps at most `max_chars` characters.
std::string sanitize_text(std::string_view text, std::size_t max_chars);
// A code point below U+0020 or in U+007F..=U+009F.
bool has_control_chars(std::string_view text);
std::optional<std::string> clean_display_name(const std::optional<std::string>& name);
std::optional<std::string> parse_expires_at(const std::optional<std::string>& text);

}  // namespace accounts
}  // namespace quarnelith
