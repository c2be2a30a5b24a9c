// The updater's https client against a real TLS server (openssl s_server
// serving files), with a test authority made here: a trusted certificate
// for the right host passes, an untrusted one or one for another host does
// not, and the manifest's size limit holds over the wire.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "host/https_client.h"
#include "host/updater.h"

namespace corvalin {
namespace {

namespace fs = std::filesystem;

// The result is the wait status from std::system, so callers only compare it with 0. The
// redirection is appended to the text and keeps the tools' output out of the test log.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Binding with port 0 lets the kernel pick an unused port, and getsockname reads back which one it
// was. The socket is closed before returning so that the server can bind the same number.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t size = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
  ::close(fd);
  return ntohs(addr.sin_port);
}

// A plain TCP connect without a TLS handshake: it shows that something listens on the port, not
// that its certificate is in order.
bool accepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

// One server and one set of certificates serve the whole suite. A test chooses whom the client
// trusts by pointing SSL_CERT_FILE at one of the authorities before it fetches.
class UpdaterHttps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ASSERT_EQ(run("command -v openssl"), 0);
    char pattern[] = "/tmp/corvalin_https_XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    // The opening quote stands here and the closing one follows the file name at each use, as in d
    // + "ca.key'".
    std::string d = "'" + dir_.string() + "/";
    ASSERT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                  "-subj '/CN=test authority' -addext basicConstraints=critical,CA:TRUE "
                  "-addext keyUsage=critical,keyCertSign,cRLSign -keyout " + d + "ca.key' -out " + d + "ca.pem'"), 0);
    // Another authority, which the client never trusts.
    ASSERT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 "
                  "-subj '/CN=other authority' -keyout " + d + "other.key' -out " + d + "other.pem'"), 0);
    { std::ofstream(dir_ / "server.ext") << "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"; }
    ASSERT_EQ(run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=127.0.0.1 "
                  "-keyout " + d + "server.key' -out " + d + "server.csr'"), 0);
    ASSERT_EQ(run("openssl x509 -req -in " + d + "server.csr' -CA " + d + "ca.pem' -CAkey " + d +
                  "ca.key' -CAcreateserial -days 2 -extfile " + d + "server.ext' -out " + d + "server.pem'"), 0);
    fs::create_directories(dir_ / "www" / "releases");
    { std::ofstream(dir_ / "www" / "releases" / "latest.json") << R"({"version":"0.5.0"})"; }
    { std::ofstream(dir_ / "www" / "big.json") << std::string(70 * 1024, 'x'); }
    port_ = free_port();
    // The child moves into www because -WWW serves paths relative to the working directory:
    // /big.json is www/big.json. If exec fails, _exit ends the child before it can run the tests a
    // second time.
    server_ = ::fork();
    if (server_ == 0) {
      ::chdir((dir_ / "www").c_str());
      std::string port = std::to_string(port_);
      std::string cert = (dir_ / "server.pem").string(), key = (dir_ / "server.key").string();
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-accept", port.c_str(), "-cert", cert.c_str(),
               "-key", key.c_str(), "-WWW", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Waits up to 5 s (100 tries, 50 ms apart). If the child could not start, the tries run out
    // and the assertion below fails.
    for (int i = 0; i < 100 && !accepts(port_); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(accepts(port_));
  }

  static void TearDownTestSuite() {
    // server_ stays -1 when the setup stopped before the fork, and kill(-1) would signal every
    // process the user may signal.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    fs::remove_all(dir_);
  }

  // The variable belongs to the whole process, so it is cleared before another test can inherit
  // this one's trust.
  void TearDown() override { ::unsetenv("SSL_CERT_FILE"); }

  static std::string url(const std::string& host, const std::string& path) {
    return "https://" + host + ":" + std::to_string(port_) + path;
  }

  // Collects the pieces the sink receives into one string. On a failure the error is returned and
  // whatever had arrived is dropped.
  static Result<std::string> get(const std::string& address) {
    std::string body;
    auto got = https_get(address, [&](const char* data, std::size_t size) -> Result<void> {
      body.append(data, size);
      return {};
    });
    if (!got.ok()) return got.err();
    return body;
  }

  static inline fs::path dir_;
  static inline int port_ = 0;
  static inline pid_t server_ = -1;
};

TEST_F(UpdaterHttps, ATrustedCertificateForTheHostIsAccepted) {
  ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  auto body = get(url("127.0.0.1", "/releases/latest.json"));
  ASSERT_TRUE(body.ok()) << body.error();
  // The whole body is compared, so the response head must not have reached the sink.
  EXPECT_EQ(*body, R"({"version":"0.5.0"})");
}

// Each case changes one thing from the accepted request: first the authority, with the right host,
// then the host, with the right authority.
TEST_F(UpdaterHttps, AnUntrustedCertificateOrAnotherHostIsRefused) {
  struct Case {
    const char* what;
    const char* trust;  // the file name of the trusted authority
    const char* host;
    const char* error;
  };
  for (const Case& c : {Case{"an untrusted authority", "other.pem", "127.0.0.1", "is not trusted"},
                        Case{"a certificate for another host", "ca.pem", "localhost", "is not trusted"}}) {
    SCOPED_TRACE(c.what);
    ::setenv("SSL_CERT_FILE", (dir_ / c.trust).c_str(), 1);
    auto body = get(url(c.host, "/releases/latest.json"));
    ASSERT_FALSE(body.ok());
    EXPECT_NE(body.error().find(c.error), std::string::npos) << body.error();
  }
}

TEST_F(UpdaterHttps, TheSizeRuleHoldsOverTheWire) {
  ::setenv("SSL_CERT_FILE", (dir_ / "ca.pem").c_str(), 1);
  UpdaterSettings settings;
  // big.json has 70 * 1024 = 71680 bytes, above the limit of 65536.
  settings.endpoint = url("127.0.0.1", "/big.json");
  settings.current_version = "0.5.0";
  settings.platform = update_platform();
  settings.prefix = dir_;
  auto big = check_for_update(settings, https_get);
  ASSERT_FALSE(big.ok());
  EXPECT_EQ(big.error(), "the update manifest is larger than 64 KiB");

  settings.endpoint = url("127.0.0.1", "/releases/latest.json");
  auto same = check_for_update(settings, https_get);
  ASSERT_TRUE(same.ok()) << same.error();
  // Version 0.5.0 equals the current one, so the check succeeds with an empty offer. That manifest
  // has no platforms, and this is not an error when nothing newer is announced.
  EXPECT_FALSE(same->has_value());
}

TEST(UpdaterUrls, OnlyHttpsUrlsAreFetched) {
  struct Row {
    const char* url;
    const char* host;
    const char* port;
    const char* target;
  };
  // A missing port becomes 443 and a missing path "/". The query stays in the target, the fragment
  // is dropped, and an IPv6 host loses its brackets.
  for (const Row& row : {Row{"https://r.example/releases/latest.json", "r.example", "443", "/releases/latest.json"},
                         Row{"https://127.0.0.1:8443/x?y=1#z", "127.0.0.1", "8443", "/x?y=1"},
                         Row{"https://[::1]:9/", "::1", "9", "/"},
                         Row{"https://r.example", "r.example", "443", "/"}}) {
    auto parsed = parse_https_url(row.url);
    ASSERT_TRUE(parsed.ok()) << row.url;
    EXPECT_EQ(parsed->host, row.host);
    EXPECT_EQ(parsed->port, row.port);
    EXPECT_EQ(parsed->target, row.target);
  }
  // Besides other schemes, this refuses an upper-case scheme, an empty host, a user name, a port
  // above 65535, an empty port and blanks in the host or path.
  for (const char* bad : {"http://r.example/x", "HTTPS://r.example/", "ftp://r.example", "https://",
                          "https://user@r.example/", "https://r.example:99999/", "https://r.example:/",
                          "https://r ex/", "https://r.example/a b", "//r.example/x"}) {
    auto parsed = parse_https_url(bad);
    ASSERT_FALSE(parsed.ok()) << bad;
    EXPECT_EQ(parsed.error(), std::string("updates are fetched over https only: ") + bad);
  }
}

}  // namespace
}  // namespace corvalin
