// The certificates the HTTP clients trust, parsed once per process. Private to the http module.
#pragma once

#include <curl/curl.h>
#include <openssl/x509.h>

#include "quarnelith/http.hpp"

namespace quarnelith::http {

X509_STORE* shared_trust_store(const Settings& settings);

// The library's SSL context hook: hands the connection the store given as `user`.
CURLcode use_trust_store(CURL*, void* ssl_ctx, void* user) noexcept;

}  // namespace quarnelith::http
