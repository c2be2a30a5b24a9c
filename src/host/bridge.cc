#include "host/bridge.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>

#include "host/assets.h"
#include "host/http_server.h"
#include "host/plugins.h"
#include "shell/chunked_save.h"
#include "shell/command_args.h"
#include "shell/dispatcher.h"
#include "shell/files.h"
#include "shell/os_error.h"
#include "crypto/hex.h"
#include "crypto/random.h"

namespace corvalin {

namespace {

constexpr const char* kSessionCookie = "corvalin_session";
constexpr std::chrono::milliseconds kStopGrace{1000};
constexpr std::size_t kMaxPreviewBytes = 64u << 20;

// The largest body a command may carry. The largest real arguments are a
// change set (one data-channel message of at most 524,288 UTF-16 units, at
// most 1.5 MiB as UTF-8) and a 256 KiB chunk written as a JSON list of byte
// values (at most 1 MiB).
constexpr std::size_t kCommandBodyBytes = 4u << 20;
// save_file takes a whole received file as a JSON list of byte values, up
// to four characters a byte; the interface accepts files of up to 200 MiB.
constexpr std::size_t kSaveFileBodyBytes = 4 * (std::size_t{200} << 20) + (std::size_t{1} << 20);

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

// Writes text to file (0600) through a temporary beside it and a rename;
// the error code of the step that failed, or 0.
int write_private_file(const std::filesystem::path& file, const std::string& text) {
  std::filesystem::path temp = file;
  temp += ".tmp";
  ::unlink(temp.c_str());
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno;
  int code = 0;
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
    code = errno != 0 ? errno : EIO;
  if (code == 0 && ::fsync(fd) != 0) code = errno;
  ::close(fd);
  if (code == 0 && ::rename(temp.c_str(), file.c_str()) != 0) code = errno;
  if (code != 0) ::unlink(temp.c_str());
  return code;
}

std::string file_url(const std::filesystem::path& path) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : path.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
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

bool accepts_brotli(const HttpRequest& req) {
  const std::string accepted = req.header("Accept-Encoding");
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

bool picks_folder(const nlohmann::json& args) {
  if (!args.is_object() || !args.contains("options") || !args["options"].is_object()) return false;
  const auto& options = args["options"];
  return options.contains("directory") && options["directory"].is_boolean() &&
         options["directory"].get<bool>();
}

// The binary read route: read_file_chunk's arguments, checks and read, its
// bytes as they are. A sending page otherwise takes every chunk of a file as
// a JSON answer holding 87 KB of base64, and parses it, on its main thread.
constexpr std::string_view kReadBytes = "read_file_bytes";

std::span<const Command> byte_reads() {
  static const std::vector<Command> table = {
      make_command(kReadBytes, read_file_bytes, arg<std::string>("path"), arg<std::uint64_t>("offset"),
                   arg<std::uint64_t>("length")),
  };
  return table;
}

// Bytes over the socket come as one binary message: the request's id as 8
// bytes, little-endian, then the bytes read. The id must be one the page can
// hold exactly (0 to 2^53 - 1).
constexpr std::uint64_t kLargestByteId = (std::uint64_t{1} << 53) - 1;

std::string tagged_bytes(std::uint64_t id, const std::string& bytes) {
  std::string out(8, '\0');
  for (int i = 0; i < 8; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((id >> (8 * i)) & 0xFF);
  out += bytes;
  return out;
}

HttpResponse refusal(int status = 403) {
  HttpResponse res;
  res.status = status;
  res.set_body(std::string(status == 404 ? "not found\n" : "forbidden\n"),
               "text/plain; charset=utf-8");
  return res;
}

}  // namespace

struct Bridge::Impl {
  ManagedState& state;
  const AppConfig& config;
  const HostSettings& settings;
  ExitEvent& exit;
  FileGrants grants;
  ChunkedSaves saves;  // received files saved in pieces; what is open at stop is removed
  PluginContext plugins{config, settings, grants, exit};
  std::string boot_code = random_hex32();
  std::string session = random_hex32();  // never logged, never on a command line
  std::atomic<bool> boot_used{false};
  std::string csp;
  std::shared_ptr<const std::string> entry_document;
  std::shared_ptr<const std::string> entry_document_br;
  std::string host, origin;  // constant once serving
  std::filesystem::path webview_dir;
  std::mutex boot_page_mutex;
  std::filesystem::path boot_page;  // guarded by boot_page_mutex; empty when none is on disk
  // Last, so that it stops (and no request runs) before the members above go.
  HttpServer server{[this](const HttpRequest& req) { return gate(req); },
                    [this](const HttpRequest& req, HttpResponse& res) { handle(req, res); }};

  Impl(ManagedState& s, const AppConfig& c, const HostSettings& h, ExitEvent& e)
      : state(s), config(c), settings(h), exit(e) {
    csp = content_security_policy(config, settings);
    std::string document;
    if (const EmbeddedFile* index = find_asset(config.assets, "/index.html"))
      document = brotli_decompress(index->bytes()).value_or("");
    document = replace_all(document, "__CORVALIN_DISCOVERY_URL__",
                           html_attribute_escape(settings.discovery_url));
    document = replace_all(document, "__CORVALIN_GEO_URL__", html_attribute_escape(settings.geo_url));
    document = replace_all(document, "__CORVALIN_VOICE_STUN_URL__",
                           html_attribute_escape(settings.voice_stun_url));
    entry_document_br = std::make_shared<const std::string>(brotli_compress(document));
    entry_document = std::make_shared<const std::string>(std::move(document));
    server.set_message_handler([this](const std::string& message, bool binary) {
      return binary ? handle_bytes_message(message) : handle_message(message);
    });
  }

  void remove_boot_page() {
    std::lock_guard<std::mutex> held(boot_page_mutex);
    if (!boot_page.empty()) ::unlink(boot_page.c_str());
    boot_page.clear();
  }

  bool has_session(const HttpRequest& req) const {
    return same_secret(cookie_value(req.header("Cookie"), kSessionCookie), session);
  }

  // The door, on the server's loop thread, before any body is read: refusals
  // and the boot answer never reach a worker.
  Admission gate(const HttpRequest& req) {
    Admission admission;
    if (req.header("Host") != host || req.method == "OPTIONS") {
      admission.answer = refusal();
      return admission;
    }
    if (req.method == "GET" && req.path == "/" && req.has_param("boot") &&
        same_secret(req.param("boot"), boot_code) && !boot_used.exchange(true)) {
      remove_boot_page();
      HttpResponse res;
      if (req.header("Sec-Fetch-Site") == "cross-site") {
        // The window comes from its boot page, a file: a navigation begun on
        // another site never sends a SameSite=Strict cookie, not even after a
        // redirect. A refresh from this page begins a same-origin one that does.
        res.set_body(std::string("<!doctype html>\n<meta http-equiv=\"refresh\" content=\"0;url=/\">\n"),
                     "text/html; charset=utf-8");
        res.set_header("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
      } else {
        res.status = 303;
        res.set_header("Location", "/");
      }
      res.set_header("Set-Cookie", std::string(kSessionCookie) + "=" + session +
                                       "; HttpOnly; SameSite=Strict; Path=/");
      res.set_header("Cache-Control", "no-store");
      admission.answer = std::move(res);
      return admission;
    }
    if (!has_session(req)) {
      admission.answer = refusal();
      return admission;
    }
    admission.trusted = true;
    if (req.path == "/bridge") {
      // The kept-open channel: the same checks as a command's POST.
      if (req.method != "GET" || req.header("Origin") != origin) {
        admission.answer = refusal();
        return admission;
      }
      admission.upgrade = true;
      admission.body_limit = kCommandBodyBytes;
      return admission;
    }
    admission.body_limit = kCommandBodyBytes;
    if (req.method == "POST" && req.path == "/invoke/save_file") admission.body_limit = kSaveFileBodyBytes;
    if (req.method == "POST" && req.path == "/invoke/save_file_append")
      admission.body_limit = saves.limits().max_append_bytes;
    return admission;
  }

  void handle(const HttpRequest& req, HttpResponse& res) {
    constexpr std::string_view kInvoke = "/invoke/";
    if (req.method == "POST") {
      if (req.path.size() > kInvoke.size() && req.path.compare(0, kInvoke.size(), kInvoke) == 0)
        return serve_invoke(req, res, req.path.substr(kInvoke.size()));
      res = refusal(404);
      return;
    }
    if (req.method != "GET" && req.method != "HEAD") {
      res = refusal(404);
      return;
    }
    if (req.path == "/asset") return serve_preview(req, res);
    serve_asset(req, res);
  }

  // The pieced save's text commands; the piece itself only comes as the
  // body of a POST (serve_invoke).
  std::optional<Answer> pieced_save(const std::string& name, const CommandArgs& args) {
    if (name != "save_file_begin" && name != "save_file_commit" && name != "save_file_abort" &&
        name != "save_file_append")
      return std::nullopt;
    if (!args.refused.empty()) return Err(args.refused);
    if (name == "save_file_append") return Err("save_file_append takes its piece as the request body");
    const char* key = name == "save_file_begin" ? "path" : "token";
    if (!args.value.is_object() || !args.value.contains(key) || !args.value[key].is_string())
      return Err(std::string("invalid args `") + key + "` for command `" + name + "`: expected text");
    std::string text = args.value[key].get<std::string>();
    if (name == "save_file_begin") {
      auto token = saves.begin(text);
      if (!token.ok()) return token.err();
      return nlohmann::ordered_json(*token);
    }
    if (name == "save_file_abort") {
      auto aborted = saves.abort(text);
      if (!aborted.ok()) return aborted.err();
      return nlohmann::ordered_json(nullptr);
    }
    auto saved = saves.commit(text);
    if (!saved.ok()) return saved.err();
    grants.add_saved(*saved);
    return nlohmann::ordered_json(*saved);
  }

  Answer invoke(const std::string& name, const CommandArgs& args) {
    if (is_plugin_command(name)) {
      if (!args.refused.empty()) return Err(args.refused);
      Answer answer = call_plugin(plugins, name, args.value);
      if (name == "plugin:dialog|open" && answer.ok() && picks_folder(args.value)) {
        // A folder picked to share: listed, its direct plain files readable.
        const auto& value = *answer;
        if (value.is_string()) grants.add_shared_dir(value.get<std::string>());
        if (value.is_array())
          for (const auto& dir : value)
            if (dir.is_string()) grants.add_shared_dir(dir.get<std::string>());
      }
      return answer;
    }
    if (auto answer = pieced_save(name, args)) return std::move(*answer);
    // Backups write wherever their path says; the interface never asks for one.
    if (name == "db_backup") return Err("command db_backup is not available in the window");
    // A path that is missing or not text is left to the dispatcher's own
    // argument errors.
    std::string path;
    bool has_path = args.value.is_object() && args.value.contains("path") &&
                    args.value["path"].is_string();
    if (has_path) path = args.value["path"].get<std::string>();
    bool listing = name == "list_directory";
    bool reading = name == "read_file_chunk" || name == kReadBytes;
    if (reading && has_path && !grants.may_read(path))
      return Err("access denied: " + path + " was not picked in the file dialog");
    if (listing && has_path && !grants.may_list(path))
      return Err("access denied: " + path + " holds no file picked in the file dialog");
    if (name == kReadBytes) return answer_call(state, name, args, byte_reads());
    Answer answer = answer_call(state, name, args);
    if (listing && answer.ok()) {
      nlohmann::ordered_json shown = nlohmann::ordered_json::array();
      for (auto& entry : *answer)
        if (grants.may_show(entry["path"].get<std::string>())) shown.push_back(entry);
      return shown;
    }
    if (name == "save_file" && answer.ok())
      if (std::string real = realpath_text(path); !real.empty()) grants.add_saved(real);
    return answer;
  }

  // The commands that wait on the release server answer through a
  // LaterAnswer, so they never hold one of the workers the window's other
  // commands need. False for every other command.
  bool invoke_later(const std::string& name, const CommandArgs& args, std::function<void(Answer)> done) {
    if (!answers_later(name) || !args.refused.empty()) return false;
    call_plugin_later(plugins, name, args.value, std::move(done));
    return true;
  }

  // One command over the kept-open channel: {"id":n,"name":...,"args":...}
  // answered {"id":n,"ok":...} with the same answer a POST gets; the bytes
  // of a read_file_bytes that succeeds come as a binary message under the
  // id instead. A frame without a numeric id cannot be answered and is
  // dropped.
  SocketReply handle_message(const std::string& text) {
    using nlohmann::json;
    const bool deep = !nesting_within(text, kMaxArgumentDepth + 1);
    // Too deep: read only the frame's own members, so the refusal can name
    // its id without building the nested value.
    json::parser_callback_t shallow = [](int depth, json::parse_event_t, json&) { return depth <= 1; };
    json frame = json::parse(text, deep ? shallow : nullptr, false);
    if (frame.is_discarded() || !frame.is_object()) return "";
    auto id = frame.find("id");
    if (id == frame.end() || !id->is_number_integer()) return "";
    auto name = frame.find("name");
    Answer answer = Err(kTooDeepText);
    if (!deep) {
      if (name == frame.end() || !name->is_string()) {
        answer = Err("command name missing");
      } else {
        auto args = frame.find("args");
        try {
          CommandArgs decoded = args_from_json(args == frame.end() ? json() : std::move(*args));
          std::string prefix = "{\"id\":" + id->dump() + ",";
          LaterAnswer later;
          bool deferred = answers_later(name->get<std::string>()) && decoded.refused.empty();
          if (deferred) later = HttpServer::defer();
          if (deferred && invoke_later(name->get<std::string>(), decoded, [later, prefix](Answer a) mutable {
                later.send(prefix + answer_body(a).substr(1));
              }))
            return "";
          if (name->get<std::string>() == kReadBytes) {
            if (!id->is_number_unsigned() || id->get<std::uint64_t>() > kLargestByteId) {
              answer = Err("read_file_bytes needs an id from 0 to 2^53 - 1");
            } else {
              answer = invoke(std::string(kReadBytes), decoded);
              if (answer.ok()) return SocketReply::bytes(tagged_bytes(id->get<std::uint64_t>(), answer->get_ref<const std::string&>()));
            }
          } else {
            answer = invoke(name->get<std::string>(), decoded);
          }
        } catch (...) {
          answer = Err("internal error");
        }
      }
    }
    std::string body = answer_body(answer);
    return "{\"id\":" + id->dump() + "," + body.substr(1);
  }

  // A command that carries bytes, as one binary message: the request's id as
  // 8 bytes, little-endian, the length of its JSON head as 4 bytes,
  // little-endian, the head {"name":...,"args":{...}}, then the bytes. Only
  // save_file_append takes bytes (the piece that the POST route takes as its
  // body); it is answered {"id":n,...} as text like every command. A message
  // too short to hold an id cannot be answered and is dropped.
  SocketReply handle_bytes_message(const std::string& message) {
    using nlohmann::json;
    constexpr std::size_t kIdBytes = 8, kHeadLengthBytes = 4;
    if (message.size() < kIdBytes) return "";
    std::uint64_t id = 0;
    for (std::size_t i = kIdBytes; i-- > 0;) id = (id << 8) | static_cast<unsigned char>(message[i]);
    const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
    auto refuse = [&](const std::string& why) { return prefix + answer_body(Err(why)).substr(1); };
    if (id > kLargestByteId) return refuse("a message with bytes needs an id from 0 to 2^53 - 1");
    if (message.size() < kIdBytes + kHeadLengthBytes) return refuse("a message with bytes needs the length of its head");
    std::size_t head_length = 0;
    for (std::size_t i = kHeadLengthBytes; i-- > 0;)
      head_length = (head_length << 8) | static_cast<unsigned char>(message[kIdBytes + i]);
    const std::size_t body_at = kIdBytes + kHeadLengthBytes;
    if (head_length > message.size() - body_at) return refuse("the head of a message with bytes runs past its end");
    const std::string_view head_text(message.data() + body_at, head_length);
    if (!nesting_within(head_text, kMaxArgumentDepth + 1)) return refuse(kTooDeepText);
    json head = json::parse(head_text, nullptr, false);
    if (head.is_discarded() || !head.is_object()) return refuse("the head of a message with bytes is not a JSON object");
    auto name = head.find("name");
    if (name == head.end() || !name->is_string()) return refuse("command name missing");
    if (name->get<std::string>() != "save_file_append")
      return refuse("command " + name->get<std::string>() + " takes no bytes");
    auto args = head.find("args");
    if (args == head.end() || !args->is_object() || !args->contains("token") || !(*args)["token"].is_string())
      return refuse("invalid args `token` for command `save_file_append`: expected text");
    const std::string_view bytes(message.data() + body_at + head_length, message.size() - body_at - head_length);
    auto appended = saves.append((*args)["token"].get<std::string>(), bytes);
    Answer answer = appended.ok() ? Answer(nlohmann::ordered_json(nullptr)) : Answer(appended.err());
    return prefix + answer_body(answer).substr(1);
  }

  void serve_invoke(const HttpRequest& req, HttpResponse& res, const std::string& name) {
    if (req.header("Origin") != origin) {
      res = refusal();
      return;
    }
    std::string type = req.header("Content-Type");
    if (name == "save_file_append") {
      if (type.rfind("application/octet-stream", 0) != 0) {
        res = refusal(415);
        return;
      }
      auto appended = saves.append(req.param("token"), req.body);
      Answer answer = appended.ok() ? Answer(nlohmann::ordered_json(nullptr)) : Answer(appended.err());
      res.set_body(answer_body(answer), "application/json");
      res.set_header("Cache-Control", "no-store");
      return;
    }
    if (type.rfind("application/json", 0) != 0) {
      res = refusal(415);
      return;
    }
    CommandArgs args = parse_command_args(req.body);
    if (answers_later(name) && args.refused.empty()) {
      LaterAnswer later = HttpServer::defer();
      invoke_later(name, args, [later](Answer a) mutable {
        HttpResponse answered;
        answered.set_body(answer_body(a), "application/json");
        answered.set_header("Cache-Control", "no-store");
        later.send(std::move(answered));
      });
      return;
    }
    Answer answer = invoke(name, args);
    if (name == kReadBytes && answer.ok())
      res.set_body(std::string(answer->get_ref<const std::string&>()), "application/octet-stream");
    else
      res.set_body(answer_body(answer), "application/json");
    res.set_header("Cache-Control", "no-store");
  }

  void serve_preview(const HttpRequest& req, HttpResponse& res) {
    std::string path = req.param("path");
    if (path.empty() || !grants.may_preview(path)) {
      res = refusal();
      return;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      res = refusal(404);
      return;
    }
    std::string data;
    char buffer[65536];
    while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
      data.append(buffer, static_cast<std::size_t>(in.gcount()));
      if (data.size() > kMaxPreviewBytes) {
        res = refusal(404);
        return;
      }
    }
    res.set_body(std::move(data), content_type_for(path));
    res.set_header("X-Content-Type-Options", "nosniff");
    res.set_header("Content-Security-Policy", "sandbox; frame-ancestors 'none'");
    res.set_header("Cache-Control", "no-store");
  }

  void serve_asset(const HttpRequest& req, HttpResponse& res) {
    std::string path = req.path == "/" ? "/index.html" : req.path;
    const EmbeddedFile* asset = find_asset(config.assets, path);
    if (asset == nullptr && has_extension(path)) {
      res = refusal(404);
      return;
    }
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
      if (!plain) {
        res = refusal(404);
        return;
      }
      body = std::make_shared<const std::string>(std::move(*plain));
    }
    res.set_body(std::move(body), content_type_for(path));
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
  HttpServer& server = impl_->server;
  impl_->webview_dir = data_dir / "webview";
  ::mkdir(impl_->webview_dir.c_str(), 0700);
  std::filesystem::path port_file = impl_->webview_dir / "port";
  int wanted = read_port_file(port_file);
  Result<int> bound = wanted != 0 ? server.listen_loopback(wanted) : Result<int>(Err("no saved port"));
  if (!bound.ok()) {
    bound = server.listen_loopback(0);
    if (!bound.ok()) return Err("failed to listen on 127.0.0.1: " + bound.error());
    if (wanted != 0)
      std::fprintf(stderr,
                   "[shell] port %d is taken; the interface moves to port %d (its local storage "
                   "starts empty there)\n",
                   wanted, *bound);
    write_private_file(port_file, std::to_string(*bound) + "\n");
  }
  port_ = *bound;
  impl_->host = "127.0.0.1:" + std::to_string(port_);
  impl_->origin = "http://" + impl_->host;
  if (auto started = server.start(); !started.ok())
    return Err("failed to listen on 127.0.0.1: " + started.error());
  started_ = true;
  return Ok();
}

bool Bridge::stop() {
  if (!started_) return true;
  started_ = false;
  // A command that waits on the user (a file dialog left open) must not keep
  // the program from ending.
  bool clean = impl_->server.stop(kStopGrace);
  if (!clean)
    std::fputs("[shell] a command was still running at exit; the program ends without it\n", stderr);
  impl_->saves.abort_all();
  impl_->remove_boot_page();
  return clean;
}

std::string Bridge::boot_url() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/?boot=" + impl_->boot_code;
}

Result<std::string> Bridge::write_boot_page() {
  std::filesystem::path page = impl_->webview_dir / "boot.html";
  std::string target = boot_url();
  // Only the browser of this user reads the page; it forwards once, without
  // leaving itself in the window's history, and is removed when the code is
  // spent.
  std::string html =
      "<!doctype html>\n<meta charset=\"utf-8\">\n<meta name=\"referrer\" content=\"no-referrer\">\n"
      "<meta http-equiv=\"refresh\" content=\"0;url=" + target + "\">\n"
      "<title>Corvalin</title>\n<script>location.replace(\"" + target + "\")</script>\n";
  std::lock_guard<std::mutex> held(impl_->boot_page_mutex);
  if (int code = write_private_file(page, html); code != 0)
    return Err("cannot write " + page.string() + ": " + os_error(code));
  impl_->boot_page = page;
  return file_url(page);
}

}  // namespace corvalin
