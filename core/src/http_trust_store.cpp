#include "http_trust_store.hpp"

#include <map>
#include <mutex>
#include <string>

#include <sys/stat.h>

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace quarnelith::http {

// The certificates a client trusts (the system store, plus the extra CA file where one is set),
// parsed once per process and handed to every connection of every client. Left to itself the
// library parses the whole bundle again for every connection, and with many connections opening
// at once the parsing contends on the crypto library's global locks until it costs more than the
// transfers. Null when the certificates cannot be loaded: the library is then given them as text
// and reports the failure as it would.
X509_STORE* shared_trust_store(const Settings& settings) {
  static std::mutex mutex;
  // Never destroyed: connections may still hold the stores while the process exits.
  static auto& stores = *new std::map<std::string, X509_STORE*>();
  const std::string extra = settings.extra_ca_file ? settings.extra_ca_file->string() : std::string();
  std::lock_guard lock(mutex);
  if (auto found = stores.find(extra); found != stores.end()) return found->second;
  X509_STORE* store = X509_STORE_new();
  if (store == nullptr) return nullptr;
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  bool loaded = false;
  struct stat dir {};
  if (info != nullptr && info->capath != nullptr && ::stat(info->capath, &dir) == 0 && S_ISDIR(dir.st_mode)) {
    // The system's hashed directory: a certificate is read from it when a chain first needs it
    // (and kept in the store), instead of the whole bundle being parsed before the first request.
    X509_LOOKUP* lookup = X509_STORE_add_lookup(store, X509_LOOKUP_hash_dir());
    loaded = lookup != nullptr && X509_LOOKUP_add_dir(lookup, info->capath, X509_FILETYPE_PEM) == 1;
  } else {
    loaded = info != nullptr && info->cainfo != nullptr ? X509_STORE_load_file(store, info->cainfo) == 1
                                                        : X509_STORE_set_default_paths(store) == 1;
  }
  if (loaded && !extra.empty()) loaded = X509_STORE_load_file(store, extra.c_str()) == 1;
  if (!loaded) {
    X509_STORE_free(store);
    store = nullptr;
  } else {
    // Certificates cache their decoded extensions on first use; doing it now, before the store
    // is shared, keeps every later use a plain read.
    STACK_OF(X509_OBJECT)* objects = X509_STORE_get0_objects(store);
    for (int i = 0; i < sk_X509_OBJECT_num(objects); ++i) {
      if (X509* cert = X509_OBJECT_get0_X509(sk_X509_OBJECT_value(objects, i))) X509_check_purpose(cert, -1, 0);
    }
  }
  stores.emplace(extra, store);
  return store;
}

CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) noexcept {
  auto* store = static_cast<X509_STORE*>(user);
  if (X509_STORE_up_ref(store) != 1) return CURLE_SSL_CERTPROBLEM;
  SSL_CTX_set_cert_store(static_cast<SSL_CTX*>(ssl_ctx), store);
  return CURLE_OK;
}

}  // namespace quarnelith::http
