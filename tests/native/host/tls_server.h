// A release server on 127.0.0.1 for the updater's tests: real TLS (OpenSSL)
// with a certificate from a test authority made here, each path answered
// with fixed bytes, either at once or one byte per `drip` (as a hostile or
// broken server does), and a count of the requests per path. Each
// connection runs on a thread of its own until stop().
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvalin::testing {

class TlsReleaseServer {
 public:
  struct Route {
    std::string answer;  // the whole HTTP answer, head and body
    std::chrono::milliseconds drip{0};  // 0: all at once; else one byte per this long
  };

  // Makes the authority and the server's certificate under dir (which must
  // exist); false when openssl is missing or fails.
  bool make_certificates(const std::filesystem::path& dir) {
    auto run = [](const std::string& c) { return std::system((c + " >/dev/null 2>&1").c_str()) == 0; };
    std::string d = "'" + dir.string() + "/";
    { std::ofstream(dir / "server.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"; }
    ca_ = dir / "ca.pem";
    cert_ = dir / "server.pem";
    key_ = dir / "server.key";
    return run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
               "-subj '/CN=test authority' -addext basicConstraints=critical,CA:TRUE "
               "-addext keyUsage=critical,keyCertSign,cRLSign -keyout " + d + "ca.key' -out " + d + "ca.pem'") &&
           run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
               "-keyout " + d + "server.key' -out " + d + "server.csr'") &&
           run("openssl x509 -req -in " + d + "server.csr' -CA " + d + "ca.pem' -CAkey " + d +
               "ca.key' -CAcreateserial -days 2 -extfile " + d + "server.ext' -out " + d + "server.pem'");
  }

  // The authority's certificate, for SSL_CERT_FILE.
  const std::filesystem::path& authority() const { return ca_; }

  void route(const std::string& path, Route r) {
    std::lock_guard<std::mutex> held(mutex_);
    routes_[path] = std::move(r);
  }

  static std::string ok(const std::string& body) {
    return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  bool start() {
    // A client that gives up mid-answer must not end the test process.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_server_method());
    if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert_.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, key_.c_str(), SSL_FILETYPE_PEM) != 1)
      return false;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listener_, 64) != 0)
      return false;
    socklen_t size = sizeof addr;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
    return true;
  }

  void stop() {
    if (stopping_.exchange(true)) return;
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> running;
    {
      std::lock_guard<std::mutex> held(mutex_);
      running.swap(connections_);
    }
    for (auto& t : running) t.join();
    if (listener_ >= 0) ::close(listener_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    ctx_ = nullptr;
  }

  ~TlsReleaseServer() { stop(); }

  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port_) + path;
  }
  int requests(const std::string& path) {
    std::lock_guard<std::mutex> held(mutex_);
    return asked_[path];
  }
  // Connections that are being answered now.
  int open_connections() const { return open_.load(); }

 private:
  void accept_loop() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      std::lock_guard<std::mutex> held(mutex_);
      connections_.emplace_back([this, fd] { serve(fd); });
    }
  }

  void serve(int fd) {
    ++open_;
    timeval tv{2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, fd);
    std::string head;
    if (SSL_accept(ssl) == 1) {
      char buffer[2048];
      while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16384) {
        int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
    }
    std::string path;
    if (std::size_t a = head.find(' '); a != std::string::npos)
      path = head.substr(a + 1, head.find(' ', a + 1) - a - 1);
    Route r{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", {}};
    {
      std::lock_guard<std::mutex> held(mutex_);
      ++asked_[path];
      if (auto it = routes_.find(path); it != routes_.end()) r = it->second;
    }
    if (r.drip.count() == 0) {
      SSL_write(ssl, r.answer.data(), static_cast<int>(r.answer.size()));
    } else {
      // One byte, one TLS record: the client sees progress now and then,
      // never a silence long enough for a per-read timeout.
      for (std::size_t i = 0; i < r.answer.size() && !stopping_; ++i) {
        if (SSL_write(ssl, r.answer.data() + i, 1) != 1) break;
        for (auto waited = std::chrono::milliseconds(0); waited < r.drip && !stopping_;
             waited += std::chrono::milliseconds(20))
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
    SSL_shutdown(ssl);
    SSL_free(ssl);
    ::close(fd);
    ERR_clear_error();
    --open_;
  }

  std::filesystem::path ca_, cert_, key_;
  SSL_CTX* ctx_ = nullptr;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> open_{0};
  std::thread acceptor_;
  std::mutex mutex_;
  std::map<std::string, Route> routes_;      // guarded by mutex_
  std::map<std::string, int> asked_;         // guarded by mutex_
  std::vector<std::thread> connections_;     // guarded by mutex_
};

}  // namespace corvalin::testing
