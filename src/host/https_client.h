// A small HTTPS GET client for the updater, over OpenSSL: TLS 1.2 or later,
// the server's certificate verified against the system's trust store (or the
// file named by SSL_CERT_FILE, as OpenSSL reads it) and its name checked
// against the host of the URL. No redirects, no plain http. Blocking, any
// thread; but every wait after the name lookup is bounded by the transfer's
// limits and ends at once when its cancel is pulled, so a server that sends
// one byte now and then cannot hold the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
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

// Ends the transfers that share it, from any thread: their waits return at
// once and they fail with kFetchCancelledText. Once pulled it stays pulled.
class FetchCancel {
 public:
  FetchCancel();
  ~FetchCancel();
  FetchCancel(const FetchCancel&) = delete;
  FetchCancel& operator=(const FetchCancel&) = delete;
  void cancel();
  bool cancelled() const { return cancelled_.load(); }
  int fd() const { return fd_; }  // readable once pulled

 private:
  int fd_;
  std::atomic<bool> cancelled_{false};
};

inline constexpr const char* kFetchCancelledText = "the update was stopped: the program is closing";

// How long a transfer may take. With only `within`, the whole answer must
// have come within it ("the update server did not answer within <n> s");
// with a floor as well, `within` is a grace on top of the time the floor
// speed needs for what has come so far, so a transfer fails once it falls
// behind that speed ("the update download is slower than <n> KiB/s").
// Zero means no bound.
struct FetchLimits {
  std::chrono::milliseconds within{30'000};
  std::uint64_t floor_bytes_per_second = 0;
  std::shared_ptr<FetchCancel> cancel;  // none: cannot be cut short
};

// Fetches the URL; any status but 200 fails with
// "the update server answered HTTP <status>".
Result<void> https_get(const std::string& url, const BodySink& sink, const FetchLimits& limits = {});

}  // namespace corvalin
