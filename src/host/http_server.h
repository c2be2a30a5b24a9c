// A small HTTP/1.1 server for the loopback bridge. One loop thread reads and
// writes every connection without blocking and bounds what a client costs
// before it has shown anything: the size of a request's head and the time it
// may take, the number of open connections (the longest-idle connections that
// never carried a trusted request give way first), and the size of a body,
// decided from the head before one byte of the body is read. The gate sees
// each head on the loop thread and answers refusals there; only requests it
// admits reach the worker threads, so clients that never finish a request,
// or that the gate refuses, never take a worker from the window. Every answer
// carries X-Frame-Options: DENY: nothing served here may be framed.
//
// The gate runs on the loop thread and must not block; the handler runs on a
// worker thread and may (a file dialog waits for the user). start and stop
// belong to one owning thread. A connection the gate lets upgrade becomes a
// WebSocket after its 101 answer: each message (text or binary, said to the
// handler) goes to the message handler on a worker, its answer is sent back
// as one text message (or one binary message, when the handler says so), and
// several messages of one socket may be at workers at once (answers in any
// order).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace corvalin {

struct HttpRequest {
  std::string method;   // as sent ("GET", "POST", ...)
  std::string target;   // as sent: path and query
  std::string path;     // the target's path, percent-decoded
  std::string version;  // "HTTP/1.1" or "HTTP/1.0"
  std::vector<std::pair<std::string, std::string>> headers;  // in order, names as sent
  std::vector<std::pair<std::string, std::string>> params;   // the query, decoded
  std::string body;

  // The first header of that name (any letter case); "" when absent.
  std::string header(std::string_view name) const;
  bool has_header(std::string_view name) const;
  bool has_param(std::string_view key) const;
  // The first value of key; "" when absent.
  std::string param(std::string_view key) const;
};

struct HttpResponse {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::shared_ptr<const std::string> body;  // null: no body; may share a cached asset

  void set_header(std::string name, std::string value);
  void set_body(std::shared_ptr<const std::string> bytes, std::string type);
  void set_body(std::string text, std::string type);
};

// What the gate decides from a request's head.
struct Admission {
  // Set: the answer, sent at once; the request's body is never read (a
  // connection whose request had a body is closed after the answer).
  std::optional<HttpResponse> answer;
  // Otherwise: the largest body let in; a longer declared body is answered
  // 413 without being read.
  std::size_t body_limit = 0;
  // The request showed it comes from the window: its connection is the last
  // to give way when connections run short.
  bool trusted = false;
  // The request asks for a WebSocket and may have one: answered 101, its
  // messages (each at most body_limit bytes) go to the message handler.
  bool upgrade = false;
};

// An answer given after the handler has returned, from any thread, so that a
// request that waits on something slow holds no worker. Made by
// HttpServer::defer() inside a handler or message handler; copies share one
// answer and the first send wins. One that is never sent answers 500 (for a
// socket message: nothing) when its last copy goes. Sends after the server
// has stopped go nowhere.
class LaterAnswer {
 public:
  void send(HttpResponse response);  // the answer to a request
  void send(std::string message);    // the answer to a socket message ("" sends nothing)

  struct State;

 private:
  friend class HttpServer;
  std::shared_ptr<State> state_;
};

struct HttpLimits {
  std::size_t head_bytes = 64 * 1024;          // request line and headers together
  std::chrono::milliseconds head_time{5000};   // from a request's first byte to its blank line
  std::chrono::milliseconds idle_time{5000};   // a kept-alive connection between requests
  std::chrono::milliseconds stall_time{10000};  // a body or an answer that makes no progress
  std::size_t connections = 256;               // open at once
  int workers = 8;
  int socket_in_flight = 64;                   // messages of one WebSocket at workers at once
};

// The answer to one socket message: a text message, or bytes sent as one
// binary message. An empty text sends nothing back.
struct SocketReply {
  std::string payload;
  bool binary = false;

  SocketReply() = default;
  SocketReply(std::string text) : payload(std::move(text)) {}
  SocketReply(const char* text) : payload(text) {}
  static SocketReply bytes(std::string data) {
    SocketReply reply(std::move(data));
    reply.binary = true;
    return reply;
  }
};

class HttpServer {
 public:
  using Gate = std::function<Admission(const HttpRequest& head)>;
  using Handler = std::function<void(const HttpRequest& request, HttpResponse& response)>;
  // One message of an upgraded connection in (binary: it came as a binary
  // message), its answer out (an empty text sends nothing back).
  using MessageHandler = std::function<SocketReply(const std::string& message, bool binary)>;

  HttpServer(Gate gate, Handler handler, HttpLimits limits = {});
  // Before start(); without one, upgrades are answered 404.
  void set_message_handler(MessageHandler handler);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Listens on 127.0.0.1:port (0: any free port) with a full backlog. The
  // port is held exclusively: no other socket may listen on it beside this
  // one. Answers the bound port.
  Result<int> listen_loopback(int port);
  // Starts the loop and the workers; requests are served from then on.
  Result<void> start();
  // Stops accepting, closes every connection and joins every thread. A
  // handler still running is waited for up to `grace`; when one runs longer
  // (a file dialog the user never answers) its worker is left running on a
  // loop that is never freed, and the answer is false: the caller should end
  // the process without destroying what the handlers use.
  bool stop(std::chrono::milliseconds grace = std::chrono::milliseconds::max());

  // Inside a handler or message handler: the worker's answer is left to the
  // returned LaterAnswer, and the worker is free as soon as the handler
  // returns (what it returns or writes is then ignored).
  static LaterAnswer defer();

 private:
  struct Loop;
  std::unique_ptr<Loop> loop_;
};

}  // namespace corvalin
