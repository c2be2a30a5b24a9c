// A small HTTPS GET client for the updater, over OpenSSL: TLS 1.2 or later,
// the server's certificate verified against the system's trust store (or the
// file named by SSL_CERT_FILE, as OpenSSL reads it) and its name checked
// against the host of the URL. No redirects, no plain http. Blocking; any
// thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "core/result.h"

namespace corvalin {

struct HttpsUrl {
  std::string host;  // as in the URL; IPv6 without brackets
  std::string port;  // "443" when the URL gives none
  std::string target;  // path and query, "/" at least
};

// Fails with "updates are fetched over https only: <url>" for any other URL.
Result<HttpsUrl> parse_https_url(const std::string& url);

// Receives the body piece by piece; an error stops the transfer and becomes
// the result.
using BodySink = std::function<Result<void>(const char* data, std::size_t size)>;

// Fetches the URL; any status but 200 fails with
// "the update server answered HTTP <status>".
Result<void> https_get(const std::string& url, const BodySink& sink);

}  // namespace corvalin
