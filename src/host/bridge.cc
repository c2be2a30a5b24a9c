#include "host/bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "host/assets.h"
#include "host/plugins.h"
#include "shell/command_args.h"
#include "shell/dispatcher.h"
#include "crypto/hex.h"
#include "crypto/random.h"

namespace corvalin {

namespace {

constexpr const char* kSessionCookie = "corvalin_session";
constexpr std::size_t kMaxPreviewBytes = 64u << 20;

// 32 bytes from the system's random source, as lower-case hex.
std::string random_hex32() { return hex_encode(random_array<32>()); }

bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i)
    diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

std::string cookie_value(const std::string& header, const std::string& name) {
  std::size_t i = 0;
  while (i < header.size()) {
    std::size_t end = header.find(';', i);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(i, end - i);
    std::size_t a = part.find_first_not_of(' ');
    if (a != std::string::npos) {
      part = part.substr(a);
      if (part.size() > name.size() && part.compare(0, name.size(), name) == 0 &&
          part[name.size()] == '=')
        return part.substr(name.size() + 1);
    }
    i = end + 1;
  }
  return "";
}

std::string realpath_text(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out = real;
  std::free(real);
  return out;
}

int read_port_file(const std::filesystem::path& file) {
  std::ifstream in(file);
  long port = 0;
  if (!(in >> port) || port < 1024 || port > 65535) return 0;
  return static_cast<int>(port);
}

void write_port_file(const std::filesystem::path& file, int port) {
  std::filesystem::path temp = file;
  temp += ".tmp";
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  std::string text = std::to_string(port) + "\n";
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ::close(fd);
  if (ok) ::rename(temp.c_str(), file.c_str());
  else ::unlink(temp.c_str());
}

// Text that JSON carries as it is: printable ASCII without quote or
// backslash (base64 chunks, paths, most answers).
bool plain_json_text(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c > 0x7e || c == '"' || c == '\\') return false;
  return true;
}

std::string answer_body(const Answer& answer) {
  if (!answer.ok()) {
    nlohmann::ordered_json body = {{"ok", false}, {"error", answer.error()}};
    return body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
  const nlohmann::ordered_json& value = *answer;
  // A read_file_chunk answer is 350 KB of base64; escaping it character by
  // character costs more than reading the file.
  if (value.is_string() && plain_json_text(value.get_ref<const std::string&>()))
    return R"({"ok":true,"value":")" + value.get_ref<const std::string&>() + "\"}";
  return R"({"ok":true,"value":)" +
         value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "}";
}

// Sends body as it is. A content provider of known length is never
// compressed again by the server, which would otherwise brotli-encode every
// text answer at full quality on each request.
void send_as_is(httplib::Response& res, std::shared_ptr<const std::string> body,
                const std::string& type) {
  std::size_t size = body->size();
  res.set_content_provider(size, type,
                           [body](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             return sink.write(body->data() + offset, length);
                           });
}

bool accepts_brotli(const httplib::Request& req) {
  const std::string accepted = req.get_header_value("Accept-Encoding");
  for (std::size_t at = accepted.find("br"); at != std::string::npos; at = accepted.find("br", at + 2)) {
    bool starts = at == 0 || accepted[at - 1] == ' ' || accepted[at - 1] == ',';
    bool ends = at + 2 == accepted.size() || accepted[at + 2] == ',' || accepted[at + 2] == ';' ||
                accepted[at + 2] == ' ';
    if (starts && ends) return true;
  }
  return false;
}

std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

}  // namespace

struct Bridge::Impl {
  ManagedState& state;
  const AppConfig& config;
  const HostSettings& settings;
  ExitEvent& exit;
  FileGrants grants;
  PluginContext plugins{config, settings, grants, exit};
  httplib::Server server;
  std::string boot_code = random_hex32();
  std::string session = random_hex32();  // never logged, never on a command line
  std::atomic<bool> boot_used{false};
  std::string csp;
  std::shared_ptr<const std::string> entry_document;
  std::shared_ptr<const std::string> entry_document_br;
  std::string host, origin;

  Impl(ManagedState& s, const AppConfig& c, const HostSettings& h, ExitEvent& e)
      : state(s), config(c), settings(h), exit(e) {
    csp = content_security_policy(config, settings);
    std::string document;
    if (const EmbeddedFile* index = find_asset(config.assets, "/index.html"))
      document = brotli_decompress(index->bytes()).value_or("");
    document = replace_all(document, "__CORVALIN_DISCOVERY_URL__",
                           html_attribute_escape(settings.discovery_url));
    document = replace_all(document, "__CORVALIN_GEO_URL__", html_attribute_escape(settings.geo_url));
    entry_document_br = std::make_shared<const std::string>(brotli_compress(document));
    entry_document = std::make_shared<const std::string>(std::move(document));
  }

  static void refuse(httplib::Response& res, int status = 403) {
    res.status = status;
    res.set_content(status == 404 ? "not found\n" : "forbidden\n", "text/plain; charset=utf-8");
  }

  bool has_session(const httplib::Request& req) const {
    return same_secret(cookie_value(req.get_header_value("Cookie"), kSessionCookie), session);
  }

  httplib::Server::HandlerResponse gate(const httplib::Request& req, httplib::Response& res) {
    using R = httplib::Server::HandlerResponse;
    if (req.get_header_value("Host") != host || req.method == "OPTIONS") {
      refuse(res);
      return R::Handled;
    }
    if (req.method == "GET" && req.path == "/" && req.has_param("boot") &&
        same_secret(req.get_param_value("boot"), boot_code) && !boot_used.exchange(true)) {
      res.status = 303;
      res.set_header("Location", "/");
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + session +
                                       "; HttpOnly; SameSite=Strict; Path=/");
      res.set_header("Cache-Control", "no-store");
      return R::Handled;
    }
    if (!has_session(req)) {
      refuse(res);
      return R::Handled;
    }
    return R::Unhandled;
  }

  Answer invoke(const std::string& name, const CommandArgs& args) {
    if (is_plugin_command(name)) return call_plugin(plugins, name, args.value);
    // Backups write wherever their path says; the interface never asks for one.
    if (name == "db_backup") return Err("command db_backup is not available in the window");
    // A path that is missing or not text is left to the dispatcher's own
    // argument errors.
    std::string path;
    bool has_path = args.value.is_object() && args.value.contains("path") &&
                    args.value["path"].is_string();
    if (has_path) path = args.value["path"].get<std::string>();
    bool listing = name == "list_directory";
    if (name == "read_file_chunk" && has_path && !grants.may_read(path))
      return Err("access denied: " + path + " was not picked in the file dialog");
    if (listing && has_path && !grants.may_list(path))
      return Err("access denied: " + path + " holds no file picked in the file dialog");
    Answer answer = answer_call(state, name, args);
    if (listing && answer.ok()) {
      nlohmann::ordered_json shown = nlohmann::ordered_json::array();
      for (auto& entry : *answer)
        if (grants.is_picked(entry["path"].get<std::string>())) shown.push_back(entry);
      return shown;
    }
    if (name == "save_file" && answer.ok())
      if (std::string real = realpath_text(path); !real.empty()) grants.add_saved(real);
    return answer;
  }

  void serve_invoke(const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Origin") != origin) return refuse(res);
    std::string type = req.get_header_value("Content-Type");
    if (type.rfind("application/json", 0) != 0) return refuse(res, 415);
    std::string name = req.matches[1];
    Answer answer = invoke(name, parse_command_args(req.body));
    send_as_is(res, std::make_shared<const std::string>(answer_body(answer)), "application/json");
    res.set_header("Cache-Control", "no-store");
  }

  void serve_preview(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.get_param_value("path");
    if (path.empty() || !grants.may_preview(path)) return refuse(res);
    std::ifstream in(path, std::ios::binary);
    if (!in) return refuse(res, 404);
    std::string data;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      data.append(buffer, static_cast<std::size_t>(in.gcount()));
      if (data.size() > kMaxPreviewBytes) return refuse(res, 404);
    }
    res.set_content(std::move(data), content_type_for(path));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", "sandbox");
    res.set_header("Cache-Control", "no-store");
  }

  void serve_asset(const httplib::Request& req, httplib::Response& res) {
    std::string path = req.path == "/" ? "/index.html" : req.path;
    const EmbeddedFile* asset = find_asset(config.assets, path);
    if (asset == nullptr && has_extension(path)) return refuse(res, 404);
    bool entry = asset == nullptr || path == "/index.html";
    if (entry) path = "/index.html";
    bool brotli = accepts_brotli(req);
    std::shared_ptr<const std::string> body;
    if (entry) {
      body = brotli ? entry_document_br : entry_document;
    } else if (brotli) {
      body = std::make_shared<const std::string>(asset->bytes());
    } else {
      auto plain = brotli_decompress(asset->bytes());
      if (!plain) return refuse(res, 404);
      body = std::make_shared<const std::string>(std::move(*plain));
    }
    send_as_is(res, std::move(body), content_type_for(path));
    if (brotli) res.set_header("Content-Encoding", "br");
    res.set_header("Vary", "Accept-Encoding");
    res.set_header("Content-Security-Policy", csp);
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", entry ? "no-store" : "no-cache");
  }
};

Bridge::Bridge(ManagedState& state, const AppConfig& config, const HostSettings& settings,
               ExitEvent& exit)
    : impl_(std::make_unique<Impl>(state, config, settings, exit)) {}

Bridge::~Bridge() { stop(); }

Result<void> Bridge::start(const std::filesystem::path& data_dir) {
  httplib::Server& server = impl_->server;
  // Linux hands TCP_NODELAY on from the listening socket to every accepted
  // one; without it each answer waits on delayed acknowledgements (~40 ms).
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(2);
  server.set_payload_max_length(std::size_t{1} << 31);
  server.set_pre_routing_handler(
      [this](const httplib::Request& req, httplib::Response& res) { return impl_->gate(req, res); });
  server.Post(R"(/invoke/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->serve_invoke(req, res);
  });
  server.Get("/asset", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->serve_preview(req, res);
  });
  server.Get(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    impl_->serve_asset(req, res);
  });

  std::filesystem::path webview = data_dir / "webview";
  ::mkdir(webview.c_str(), 0700);
  std::filesystem::path port_file = webview / "port";
  int wanted = read_port_file(port_file);
  if (wanted != 0 && server.bind_to_port("127.0.0.1", wanted)) {
    port_ = wanted;
  } else {
    port_ = server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return Err("failed to listen on 127.0.0.1");
    if (wanted != 0)
      std::fprintf(stderr,
                   "[shell] port %d is taken; the interface moves to port %d (its local storage "
                   "starts empty there)\n",
                   wanted, port_);
    write_port_file(port_file, port_);
  }
  impl_->host = "127.0.0.1:" + std::to_string(port_);
  impl_->origin = "http://" + impl_->host;
  serving_ = std::thread([&server] { server.listen_after_bind(); });
  // The server ignores stop() until its loop runs: an exit event that came
  // right after start-up would otherwise leave stop() waiting forever.
  for (int waited_ms = 0; !server.is_running(); ++waited_ms) {
    if (waited_ms >= 5000) return Err("failed to listen on 127.0.0.1");
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Ok();
}

void Bridge::stop() {
  if (!serving_.joinable()) return;
  impl_->server.stop();
  serving_.join();
}

std::string Bridge::boot_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?boot=" + impl_->boot_code;
}

}  // namespace corvalin
