/*
 * Fetches one https URL with a GET over a fresh TLS connection and hands the body to the caller's
 * sink piece by piece. https_get parses the URL, connects, performs the handshake, sends the
 * request, reads the head and leaves the body to read_body. Socket waits go through one Pace,
 * which applies the time allowance and the cancel, so the socket must stay non-blocking. Decrypted
 * bytes pass through one Reader, whose buffer carries what follows a line over to the next read;
 * head and body must therefore share it. Failures come back as Err text, and the sink may already
 * hold part of a body by then.
 */
#include "host/https_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <memory>

namespace corvalin {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxHead = 16 * 1024;

// The cast to unsigned char matters: tolower on a negative char is undefined.
std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Uses the oldest entry of the thread's OpenSSL error queue and then empties the queue, so a
// leftover entry is not blamed for a later failure.
std::string tls_error(const char* what) {
  unsigned long code = ERR_get_error();
  std::string text = what;
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

// Owns one descriptor and closes it on scope exit; -1 means none. Hand it on by swapping, since a
// copy would close it twice.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The clock and the cancel of one transfer: every wait on the socket goes
// through here.
class Pace {
 public:
  // Keeps a reference, so the limits must outlive the Pace. The clock starts here and is never
  // restarted.
  explicit Pace(const FetchLimits& limits) : limits_(limits), start_(Clock::now()) {}

  // Bytes received buy more time when a floor speed is set; see wait.
  void count(std::size_t bytes) { received_ += bytes; }

  // Waits until the socket is readable (or writable); fails when the limits
  // run out or the cancel is pulled first.
  Result<void> wait(int fd, bool for_write) {
    for (;;) {
      // Checked on every turn, so a cancel wins even when the socket is ready as well.
      if (limits_.cancel && limits_.cancel->cancelled()) return Err(kFetchCancelledText);
      int timeout = -1;
      // An allowance of zero or less means no deadline: poll then sleeps until the socket or the
      // cancel wakes it.
      if (limits_.within.count() > 0) {
        auto allowed = limits_.within;
        // Each received byte extends the deadline by the time it may take at the floor speed. With
        // 10000 ms allowed and a floor of 1024 bytes per second, 20480 bytes add 20000 ms, so the
        // transfer may last 30 s from its start.
        if (limits_.floor_bytes_per_second > 0)
          allowed += std::chrono::milliseconds(received_ * 1000 / limits_.floor_bytes_per_second);
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(start_ + allowed - Clock::now());
        if (left.count() <= 0) return Err(too_slow());
        // The cast above rounds down, so one extra millisecond makes poll wake after the deadline
        // instead of just before it. The 60 s cap keeps the value within an int; a capped wait
        // simply goes round again.
        timeout = static_cast<int>(std::min<long long>(left.count() + 1, 60'000));
      }
      // poll ignores a negative descriptor, so without a cancel the second slot does nothing.
      pollfd p[2] = {{fd, static_cast<short>(for_write ? POLLOUT : POLLIN), 0},
                     {limits_.cancel ? limits_.cancel->fd() : -1, POLLIN, 0}};
      int ready = ::poll(p, 2, timeout);
      if (ready < 0 && errno != EINTR) return Err(std::string("cannot wait for the update server: ") + std::strerror(errno));
      // Error and hang-up events count as ready too; the caller's next socket call reports what
      // happened. A timeout, a signal or a wake by the cancel alone loops back to the checks
      // above.
      if (ready > 0 && p[0].revents != 0) return {};
    }
  }

 private:
  std::string too_slow() const {
    if (limits_.floor_bytes_per_second > 0)
      return "the update download is slower than " + std::to_string(limits_.floor_bytes_per_second / 1024) +
             " KiB/s";
    // Rounded up to whole seconds: 1500 ms reads as 2 s.
    return "the update server did not answer within " +
           std::to_string((limits_.within.count() + 999) / 1000) + " s";
  }

  const FetchLimits& limits_;
  Clock::time_point start_;
  std::uint64_t received_ = 0;
};

// Tries the resolved addresses in order and keeps the first that connects. A refused address moves
// on to the next, but a cancel or a spent allowance ends the whole attempt. On success the
// descriptor is swapped into out, which then owns it.
Result<void> connect_tcp(const HttpsUrl& url, Pace& pace, Fd& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  int rc = ::getaddrinfo(url.host.c_str(), url.port.c_str(), &hints, &found);
  if (rc != 0) return Err("cannot resolve " + url.host + ": " + ::gai_strerror(rc));
  std::unique_ptr<addrinfo, void (*)(addrinfo*)> held(found, ::freeaddrinfo);
  std::string last = "no address";
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    Fd fd;
    fd.fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
    if (fd.fd < 0) continue;
    if (::connect(fd.fd, a->ai_addr, a->ai_addrlen) != 0) {
      if (errno != EINPROGRESS) {
        last = std::strerror(errno);
        continue;
      }
      if (auto waited = pace.wait(fd.fd, true); !waited.ok()) return waited;
      int code = 0;
      socklen_t size = sizeof code;
      // A socket turns writable when a connect fails as well as when it succeeds; SO_ERROR tells
      // which.
      if (::getsockopt(fd.fd, SOL_SOCKET, SO_ERROR, &code, &size) != 0) code = errno;
      if (code != 0) {
        last = std::strerror(code);
        continue;
      }
    }
    std::swap(out.fd, fd.fd);
    return {};
  }
  return Err("cannot connect to " + url.host + ": " + last);
}

// Runs one TLS step on the non-blocking socket, waiting as OpenSSL asks;
// answers the step's positive result, or the SSL error code it ended with.
template <typename Step>
Result<int> tls_step(SSL* ssl, int fd, Pace& pace, Step step) {
  for (;;) {
    // Cleared so that a caller can tell a plain end of stream, where errno stays 0, from a real
    // socket error.
    errno = 0;
    int n = step();
    if (n > 0) return n;
    int reason = SSL_get_error(ssl, n);
    // A read may need the socket writable and a write may need it readable, so the direction comes
    // from OpenSSL and not from the step. The same step is then repeated with the same arguments.
    if (reason == SSL_ERROR_WANT_READ || reason == SSL_ERROR_WANT_WRITE) {
      if (auto waited = pace.wait(fd, reason == SSL_ERROR_WANT_WRITE); !waited.ok()) return waited.err();
      continue;
    }
    // SSL_ERROR codes are positive, so the negated code cannot be mistaken for a byte count.
    return -reason;
  }
}

// Reads one line (up to CRLF) of a chunked body's framing.
class Reader {
 public:
  Reader(SSL* ssl, int fd, Pace& pace) : ssl_(ssl), fd_(fd), pace_(pace) {}

  // Some bytes, or 0 at the end of the stream.
  Result<std::size_t> fill() {
    // Unread bytes are answered first, without touching the socket. The count and data() hold
    // until the next consume or fill.
    if (pos_ < buffer_.size()) return buffer_.size() - pos_;
    buffer_.resize(16 * 1024);
    pos_ = 0;
    auto read = tls_step(ssl_, fd_, pace_, [&] {
      return SSL_read(ssl_, buffer_.data(), static_cast<int>(buffer_.size()));
    });
    if (!read.ok()) {
      // The buffer was grown before the read; clearing it keeps its filler from being taken for
      // received data.
      buffer_.clear();
      return read.err();
    }
    int n = *read;
    if (n <= 0) {
      int reason = -n;
      buffer_.clear();
      if (reason == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
      // Servers often close without a TLS close_notify after a
      // Connection: close answer; the length checks catch a cut body.
      if (reason == SSL_ERROR_SYSCALL && ERR_peek_error() == 0 && errno == 0) return std::size_t{0};
      if (reason == SSL_ERROR_SSL && ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
        ERR_clear_error();
        return std::size_t{0};
      }
      return Err(tls_error("the connection to the update server failed"));
    }
    buffer_.resize(static_cast<std::size_t>(n));
    pace_.count(buffer_.size());
    return buffer_.size();
  }

  const char* data() const { return buffer_.data() + pos_; }
  void consume(std::size_t n) { pos_ += n; }

  // Answers the line without its LF or CRLF; a bare LF is accepted. The limit counts the
  // terminator, so line(2) has room for just CRLF. Bytes after the newline stay buffered for the
  // next reader, and a stream that ends before a newline is an error.
  Result<std::string> line(std::size_t limit) {
    std::string out;
    for (;;) {
      auto got = fill();
      if (!got.ok()) return got.err();
      if (*got == 0) return Err("the update server ended its answer early");
      const char* start = data();
      const void* nl = std::memchr(start, '\n', *got);
      std::size_t take = nl ? static_cast<const char*>(nl) - start + 1 : *got;
      out.append(start, take);
      consume(take);
      if (out.size() > limit) return Err("the update server's answer is malformed");
      if (nl) {
        out.pop_back();
        if (!out.empty() && out.back() == '\r') out.pop_back();
        return out;
      }
    }
  }

 private:
  SSL* ssl_;
  int fd_;
  Pace& pace_;
  std::string buffer_;
  std::size_t pos_ = 0;
};

// Chunked framing takes precedence over a length. With neither (length is -1) the body runs to the
// end of the stream. A failing sink stops the transfer and its error is passed on.
Result<void> read_body(Reader& reader, long long length, bool chunked, const BodySink& sink) {
  auto pass = [&](long long wanted, bool to_end) -> Result<void> {
    while (to_end || wanted > 0) {
      errno = 0;
      auto got = reader.fill();
      if (!got.ok()) return got.err();
      if (*got == 0) {
        if (to_end) return {};
        return Err("the update server ended its answer early");
      }
      // The buffer may reach past this body or chunk, into the next chunk's framing, so no more
      // than wanted is taken.
      std::size_t take = to_end ? *got : static_cast<std::size_t>(std::min<long long>(wanted, *got));
      if (auto r = sink(reader.data(), take); !r.ok()) return r;
      reader.consume(take);
      wanted -= static_cast<long long>(take);
    }
    return {};
  };
  if (!chunked) return length >= 0 ? pass(length, false) : pass(0, true);
  for (;;) {
    auto size_line = reader.line(1024);
    if (!size_line.ok()) return size_line.err();
    char* end = nullptr;
    errno = 0;
    // Parsing stops at the first character that is not a hex digit, which skips chunk extensions:
    // "1a;x" gives 26. A line without digits, a negative size or an overflow is refused below.
    long long size = std::strtoll(size_line->c_str(), &end, 16);
    if (end == size_line->c_str() || size < 0 || errno != 0)
      return Err("the update server's answer is malformed");
    if (size == 0) return {};  // trailers are not read
    if (auto r = pass(size, false); !r.ok()) return r;
    // Each chunk's data is followed by a CRLF of its own, read here as an empty line; anything
    // else means the sizes and the data disagree.
    auto crlf = reader.line(2);
    if (!crlf.ok() || !crlf->empty()) return Err("the update server's answer is malformed");
  }
}

}  // namespace

// Splits the URL into host, port and request target, and refuses what it cannot use. host:8443?x#y
// after the scheme gives port 8443 and target /?x. The scheme must be in lower case, and a user
// name before the host is refused.
Result<HttpsUrl> parse_https_url(const std::string& url) {
  Err refused("updates are fetched over https only: " + url);
  constexpr std::string_view kScheme = "https://";
  if (url.rfind(kScheme, 0) != 0) return refused;
  std::size_t start = kScheme.size();
  std::size_t end = url.find_first_of("/?#", start);
  std::string authority = url.substr(start, end == std::string::npos ? std::string::npos : end - start);
  HttpsUrl out;
  out.port = "443";
  if (authority.empty() || authority.find('@') != std::string::npos) return refused;
  std::size_t colon;
  // An IPv6 literal is bracketed because its colons would look like a port separator. The brackets
  // are dropped here and put back for the Host header.
  if (authority[0] == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string::npos) return refused;
    out.host = authority.substr(1, close - 1);
    colon = close + 1 < authority.size() ? close + 1 : std::string::npos;
    if (colon != std::string::npos && authority[colon] != ':') return refused;
  } else {
    colon = authority.find(':');
    out.host = authority.substr(0, colon);
  }
  if (colon != std::string::npos) {
    out.port = authority.substr(colon + 1);
    // At most five characters, all digits, keeps stoul below from throwing.
    if (out.port.empty() || out.port.size() > 5) return refused;
    for (char c : out.port)
      if (!std::isdigit(static_cast<unsigned char>(c))) return refused;
    if (std::stoul(out.port) == 0 || std::stoul(out.port) > 65535) return refused;
  }
  if (out.host.empty()) return refused;
  // Host and target are pasted into the request text, so these character checks also keep line
  // breaks out of it. A colon can only come from a bracketed host.
  for (char c : out.host)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '.' && c != ':') return refused;
  out.target = end == std::string::npos ? "/" : url.substr(end);
  if (out.target[0] != '/') out.target = "/" + out.target;
  // The fragment is for the client alone and is not sent.
  if (std::size_t hash = out.target.find('#'); hash != std::string::npos) out.target.resize(hash);
  for (char c : out.target)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return refused;
  return out;
}

FetchCancel::FetchCancel() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FetchCancel::~FetchCancel() {
  if (fd_ >= 0) ::close(fd_);
}

void FetchCancel::cancel() {
  // The flag is set before the write: a wait woken by the descriptor looks at the flag next, and
  // would go back to polling if it were not yet set.
  cancelled_ = true;
  std::uint64_t one = 1;
  (void)!::write(fd_, &one, sizeof one);
}

Result<void> https_get(const std::string& text, const BodySink& sink, const FetchLimits& limits) {
  auto url = parse_https_url(text);
  if (!url.ok()) return url.err();
  if (limits.cancel && limits.cancel->cancelled()) return Err(kFetchCancelledText);
  // Started before the lookup, so resolving, connecting and the handshake all use up the same
  // allowance.
  Pace pace(limits);
  // Declared before the TLS objects so that it is closed after they are freed; SSL_set_fd does not
  // take ownership of the descriptor.
  Fd socket;
  if (auto connected = connect_tcp(*url, pace, socket); !connected.ok()) return connected;

  std::unique_ptr<SSL_CTX, void (*)(SSL_CTX*)> ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!ctx) return Err(tls_error("cannot set up TLS"));
  SSL_CTX_set_min_proto_version(ctx.get(), TLS1_2_VERSION);
  // This checks the certificate chain only; the match with the host is set up separately below.
  // SSL_new copies the context's settings, so they must be made before it.
  SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_PEER, nullptr);
  if (SSL_CTX_set_default_verify_paths(ctx.get()) != 1) return Err(tls_error("cannot load the trust store"));
  std::unique_ptr<SSL, void (*)(SSL*)> ssl(SSL_new(ctx.get()), SSL_free);
  if (!ssl) return Err(tls_error("cannot set up TLS"));
  in6_addr ip{};
  bool literal = ::inet_pton(AF_INET, url->host.c_str(), &ip) == 1 ||
                 ::inet_pton(AF_INET6, url->host.c_str(), &ip) == 1;
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl.get());
  // An address is matched against the certificate's IP entries and sends no server name, since
  // that extension carries DNS names only.
  if (literal) {
    if (X509_VERIFY_PARAM_set1_ip_asc(param, url->host.c_str()) != 1)
      return Err(tls_error("cannot set up TLS"));
  } else {
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (SSL_set1_host(ssl.get(), url->host.c_str()) != 1 ||
        SSL_set_tlsext_host_name(ssl.get(), url->host.c_str()) != 1)
      return Err(tls_error("cannot set up TLS"));
  }
  SSL_set_fd(ssl.get(), socket.fd);
  auto handshake = tls_step(ssl.get(), socket.fd, pace, [&] { return SSL_connect(ssl.get()); });
  if (!handshake.ok()) return handshake.err();
  if (*handshake != 1) {
    // Read to tell a rejected certificate from other handshake failures.
    long verify = SSL_get_verify_result(ssl.get());
    ERR_clear_error();
    if (verify != X509_V_OK)
      return Err(std::string("the update server's certificate is not trusted: ") +
                 X509_verify_cert_error_string(verify));
    return Err(tls_error("the TLS handshake with the update server failed"));
  }

  std::string host_header = url->host.find(':') != std::string::npos ? "[" + url->host + "]" : url->host;
  if (url->port != "443") host_header += ":" + url->port;
  std::string request = "GET " + url->target + " HTTP/1.1\r\nHost: " + host_header +
                        "\r\nUser-Agent: corvalin-updater\r\nAccept: */*\r\n"
                        "Accept-Encoding: identity\r\nConnection: close\r\n\r\n";
  // A retried SSL_write must get the same data, so request must not change until this returns.
  // Partial writes are not enabled, so success means the whole request was taken.
  auto written = tls_step(ssl.get(), socket.fd, pace, [&] {
    return SSL_write(ssl.get(), request.data(), static_cast<int>(request.size()));
  });
  if (!written.ok()) return written.err();
  if (*written != static_cast<int>(request.size()))
    return Err(tls_error("the connection to the update server failed"));

  Reader reader(ssl.get(), socket.fd, pace);
  auto status_line = reader.line(kMaxHead);
  if (!status_line.ok()) return status_line.err();
  // "HTTP/1.1 200 OK"
  if (status_line->rfind("HTTP/1.", 0) != 0 || status_line->size() < 12)
    return Err("the update server's answer is malformed");
  // The code sits at a fixed place: in "HTTP/1.1 200 OK" it is characters 9 to 11, which the
  // length check above guarantees.
  std::string status = status_line->substr(9, 3);
  long long length = -1;
  bool chunked = false;
  std::size_t head_size = status_line->size();
  for (;;) {
    auto line = reader.line(kMaxHead);
    if (!line.ok()) return line.err();
    // Each line is bounded on its own; this sum bounds the head as a whole, line ends not counted.
    head_size += line->size();
    if (head_size > kMaxHead) return Err("the update server's answer is malformed");
    if (line->empty()) break;
    std::size_t colon = line->find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(line->substr(0, colon));
    std::string value = line->substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    if (name == "content-length") {
      char* end = nullptr;
      length = std::strtoll(value.c_str(), &end, 10);
      if (end == value.c_str() || length < 0) return Err("the update server's answer is malformed");
    } else if (name == "transfer-encoding") {
      chunked = lower(value).find("chunked") != std::string::npos;
    }
  }
  // Redirects are not followed, and the sink sees nothing of any answer other than a 200.
  if (status != "200") return Err("the update server answered HTTP " + status);
  return read_body(reader, length, chunked, sink);
}

}  // namespace corvalin
