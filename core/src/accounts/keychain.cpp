// The Secret Service backend of SecretStore, through libsecret.
#include <libsecret/secret.h>

#include <memory>
#include <mutex>

#include "quarnelith/accounts.hpp"
#include "quarnelith/text.hpp"

namespace quarnelith {
namespace {

const SecretSchema* session_schema() {
  static const SecretSchema schema = {
      "dev.veskora.quarnelith.launcher.Session",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

// Owns a GError and gives its message.
class GErrorText {
 public:
  GErrorText() = default;
  ~GErrorText() {
    if (error_ != nullptr) g_error_free(error_);
  }
  GErrorText(const GErrorText&) = delete;
  GErrorText& operator=(const GErrorText&) = delete;
  GError** out() { return &error_; }
  bool failed() const { return error_ != nullptr; }
  std::string text() const { return error_ != nullptr ? std::string(error_->message) : std::string(); }

 private:
  GError* error_ = nullptr;
};

// The attributes that address one account's entry; the strings must outlive the table.
class Attributes {
 public:
  explicit Attributes(std::string_view account_id)
      : user_(account_id), table_(g_hash_table_new(g_str_hash, g_str_equal)) {
    g_hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(kServiceName.c_str()));
    g_hash_table_insert(table_, const_cast<char*>("user"), user_.data());
  }
  ~Attributes() { g_hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  static inline const std::string kServiceName{kSecretServiceName};
  std::string user_;
  GHashTable* table_;
};

// Owns one reference to a GObject.
struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// The default collection when it exists and is unlocked, looked up by its alias alone. Storing
// through the alias would have the Secret Service ask the desktop to create a missing default
// keyring or unlock a locked one, and on a display where nobody answers that prompt waits
// forever, with the sign-in waiting behind it; failing instead keeps the session in its file.
std::expected<GObjectPtr<SecretCollection>, std::string> unlocked_default_collection(SecretService* service) {
  GErrorText error;
  GObjectPtr<SecretCollection> collection(secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, error.out()));
  if (error.failed()) return std::unexpected(error.text());
  if (collection == nullptr) return std::unexpected("there is no default keyring");
  if (secret_collection_get_locked(collection.get())) return std::unexpected("the default keyring is locked");
  return collection;
}

class LibsecretStore final : public SecretStore {
 public:
  // The item is created in the collection itself: secret_service_store_sync, even given the
  // collection's path, answers a collection that was locked since the look-up with an unlock
  // prompt, where creating the item just fails.
  std::expected<void, std::string> store(std::string_view account_id, std::string_view token) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    auto collection = unlocked_default_collection(*service);
    if (!collection) return std::unexpected(collection.error());
    Attributes attributes(account_id);
    const std::string label = "Quarnelith session of " + std::string(account_id);
    SecretValue* value = secret_value_new(token.data(), static_cast<gssize>(token.size()), "text/plain");
    GErrorText error;
    GObjectPtr<SecretItem> item(secret_item_create_sync(collection->get(), session_schema(), attributes.get(),
                                                        label.c_str(), value, SECRET_ITEM_CREATE_REPLACE, nullptr,
                                                        error.out()));
    secret_value_unref(value);
    if (item == nullptr) return std::unexpected(error.failed() ? error.text() : "the secret was not stored");
    return {};
  }

  std::expected<std::optional<std::string>, std::string> load(std::string_view account_id) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    Attributes attributes(account_id);
    GErrorText error;
    SecretValue* value = secret_service_lookup_sync(*service, session_schema(), attributes.get(), nullptr, error.out());
    if (error.failed()) return std::unexpected(error.text());
    if (value == nullptr) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    std::string secret(bytes, length);
    secret_value_unref(value);
    if (!text::is_valid_utf8(secret)) return std::unexpected("the stored secret is not UTF-8 text");
    return std::optional<std::string>(std::move(secret));
  }

  std::expected<void, std::string> remove(std::string_view account_id) override {
    auto service = connect();
    if (!service) return std::unexpected(service.error());
    Attributes attributes(account_id);
    GErrorText error;
    secret_service_clear_sync(*service, session_schema(), attributes.get(), nullptr, error.out());
    if (error.failed()) return std::unexpected(error.text());
    return {};
  }

 private:
  // The connection is tried once: a desktop without a Secret Service stays without one for the
  // life of the process, and asking again would only add D-Bus time-outs to every sign-in.
  std::expected<SecretService*, std::string> connect() {
    std::call_once(once_, [this] {
      GErrorText error;
      service_ = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, error.out());
      if (service_ == nullptr) setup_error_ = error.failed() ? error.text() : "no Secret Service";
    });
    if (service_ == nullptr) return std::unexpected("no default secret store: " + setup_error_);
    return service_;
  }

  std::once_flag once_;
  SecretService* service_ = nullptr;  // kept for the life of the process
  std::string setup_error_;
};

}  // namespace

std::shared_ptr<SecretStore> system_secret_store() {
  static const std::shared_ptr<SecretStore> store = std::make_shared<LibsecretStore>();
  return store;
}

}  // namespace quarnelith
